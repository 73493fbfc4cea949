// sing-box's geo rule sets fetched and kept by the client, with the real sing-box: a converted
// profile whose only node is down (so that sing-box could not fetch a remote set through the
// group itself) and GEOIP and GEOSITE rules, their sets compiled by sing-box and served by
// loopback servers; mirrors that stall, drip, refuse or answer with damaged bodies.

#include "engine/geo_rule_sets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "../../../../libs/korvalen-platform/tests/support/real_engines.h"
#include "../support/recording_shell.h"
#include "app/app_state.h"
#include "app/command_dispatcher.h"
#include "commands/engine/engine_commands.h"
#include "engine/start_chain.h"
#include "engine/stop_core.h"
#include "engine_test_support.h"
#include "korvalen/convert/route_rule_sets.h"
#include "korvalen/convert/singbox_convert.h"
#include "korvalen/platform/process.h"
#include "korvalen/store/message_language.h"
#include "notifications/redaction.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using platform::testing::LoopbackServer;
using platform::testing::Request;
using platform::testing::Response;
using testing::read_text;

using Clock = std::chrono::steady_clock;

// Rule sets from below each of `bases` in turn, as the mirror lays them out.
class LoopbackRuleSetSource final : public GeoDataSource {
 public:
  explicit LoopbackRuleSetSource(std::vector<std::string> bases) : bases_(std::move(bases)) {}
  std::vector<std::string> addresses(std::string_view) const override { return {}; }
  std::vector<std::string> rule_set_addresses(std::string_view file) const override {
    std::vector<std::string> addresses;
    for (const std::string& base : bases_) addresses.push_back(base + std::string(file));
    return addresses;
  }

 private:
  std::vector<std::string> bases_;
};

std::string compile_rule_set(const fs::path& dir, const std::string& name,
                             const std::string& source) {
  testing::write_file(dir / (name + ".json"), source);
  platform::SpawnRequest compile;
  compile.executable = korvalen::testing::real_sing_box();
  compile.arguments = {"rule-set", "compile", "-o", (dir / (name + ".srs")).string(),
                       (dir / (name + ".json")).string()};
  auto compiler = platform::spawn_process(compile);
  if (!compiler || !compiler->wait().value().exited_with(0)) return {};
  return read_text(dir / (name + ".srs"));
}

// "SRS", version 2 and a zlib stream of one rule holding 64 Mi empty keywords, then zeros to
// `size` (a multiple of 1 MiB): a body of a few MiB that decodes to `size`. Made without
// compressing all of it: each MiB of zeros is flushed as a block of its own, and every such
// block after the first is the same, so it is written once and repeated.
std::string rule_set_bomb(std::uint64_t size) {
  const std::string head("\x01\x00\x03\x80\x80\x80\x20", 7);
  const std::string tail("\xFF\x00", 2);
  const std::string zeros(1024 * 1024, '\0');
  z_stream stream{};
  EXPECT_EQ(deflateInit(&stream, 9), Z_OK);
  std::string out = "SRS\x02";
  const auto deflate_part = [&](std::string_view data, int flush) {
    std::string block(deflateBound(&stream, static_cast<uLong>(data.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(block.data());
    stream.avail_out = static_cast<uInt>(block.size());
    EXPECT_NE(deflate(&stream, flush), Z_STREAM_ERROR);
    block.resize(block.size() - stream.avail_out);
    return block;
  };
  out += deflate_part(head, Z_NO_FLUSH);
  out += deflate_part(zeros, Z_FULL_FLUSH);
  const std::string repeated = deflate_part(zeros, Z_FULL_FLUSH);
  EXPECT_EQ(deflate_part(zeros, Z_FULL_FLUSH), repeated);
  // Deflate has seen three MiB; the body holds the first so far.
  for (std::uint64_t written = zeros.size(); written < size; written += zeros.size()) {
    out += repeated;
  }
  std::string last = deflate_part(tail, Z_FINISH);
  deflateEnd(&stream);
  // The trailer holds the checksum of what deflate saw; the stream holds more.
  uLong adler = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(head.data()),
                        static_cast<uInt>(head.size()));
  const uLong zero_adler =
      adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(zeros.data()),
              static_cast<uInt>(zeros.size()));
  for (std::uint64_t written = 0; written < size; written += zeros.size()) {
    adler = adler32_combine(adler, zero_adler, static_cast<z_off_t>(zeros.size()));
  }
  adler =
      adler32(adler, reinterpret_cast<const Bytef*>(tail.data()), static_cast<uInt>(tail.size()));
  for (int i = 0; i < 4; ++i) {
    last[last.size() - 4 + i] = static_cast<char>((adler >> (24 - 8 * i)) & 0xFF);
  }
  return out + last;
}

class GeoRuleSets : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REAL_ENGINE(korvalen::testing::real_sing_box());
    store::set_message_language("en");
    rule_set_ = compile_rule_set(dir_.path(), "cn",
                                 R"({"version":3,"rules":[{"ip_cidr":["203.0.113.0/24"]}]})");
    ASSERT_TRUE(rule_set_.starts_with("SRS"));
    site_set_ = compile_rule_set(dir_.path(), "cn-site",
                                 R"({"version":3,"rules":[{"domain_suffix":["cn.example"]}]})");
    ASSERT_TRUE(site_set_.starts_with("SRS"));
    server_.emplace();
    base_ = server_->url("/");
    serve(rule_set_);

    fs::create_directories(dir_.path() / "binaries");
    binary_ = dir_.path() / "binaries" / "sing-box";
    std::error_code linked;
    fs::create_hard_link(korvalen::testing::real_sing_box(), binary_, linked);
    if (linked) fs::copy_file(korvalen::testing::real_sing_box(), binary_);
  }
  void TearDown() override {
    if (manager_) (void)stop_core_locked(*manager_);
    store::set_message_language("");
  }

  // The geoip set's body is `body`; the geosite set is served as compiled.
  void serve(std::string body) {
    server_->set_handler([this, body = std::move(body)](const Request& request) {
      ++requests_;
      if (request.target == "/geo/geosite/cn.srs") return Response::text(200, site_set_);
      if (request.target != "/geo/geoip/cn.srs") return Response::text(404, "");
      return Response::text(200, body);
    });
  }
  void serve(Response response) {
    server_->set_handler([this, response = std::move(response)](const Request&) {
      ++requests_;
      return response;
    });
  }

  // A manager whose sets come from each of `bases` in turn (the fixture's server when none).
  std::shared_ptr<EngineManager> make_manager(std::vector<std::string> bases = {}) {
    if (bases.empty()) bases.push_back(base_);
    StartSettings start = testing::test_start_settings(dir_.path());
    start.geo_source = std::make_shared<LoopbackRuleSetSource>(std::move(bases));
    manager_ = new_engine_manager(binary_, runtime_, std::move(start));
    return manager_;
  }

  // The profile: GEOIP,CN,DIRECT (and GEOSITE,CN,DIRECT when asked for), everything else through
  // a node nothing listens for.
  std::string profile_yaml(bool with_geosite = false) const {
    return "proxies:\n  - {name: down, type: ss, server: 127.0.0.1, port: " +
           std::to_string(dead_port_) +
           ", cipher: aes-128-gcm, password: pw}\n"
           "proxy-groups:\n  - {name: Proxy, type: select, proxies: [down]}\n"
           "rules:\n  - GEOIP,CN,DIRECT\n" +
           (with_geosite ? "  - GEOSITE,CN,DIRECT\n" : "") + "  - MATCH,Proxy\n";
  }

  // The converted profile.
  render::ConfigDocument profile(bool with_geosite = false) const {
    auto converted = convert::convert_to_singbox(profile_yaml(with_geosite), mixed_port_, false,
                                                 store::DnsSettings{});
    EXPECT_TRUE(converted.has_value());
    render::ConfigDocument document;
    document.engine = store::EngineKind::SingBox;
    document.singbox = Json::parse(converted.value_or("{}"));
    document.indented = true;
    return document;
  }

  Result<void, StartError> start(bool with_geosite = false) {
    render::RuntimeSettings settings;
    settings.engine = store::EngineKind::SingBox;
    settings.mixed_port = mixed_port_;
    return start_core(manager_, profile(with_geosite), settings, std::nullopt);
  }

  // The phase the start ends in: Running or Crashed, or Starting when neither came in time.
  CoreState::Phase settled(std::chrono::seconds limit = std::chrono::seconds(60)) {
    (void)testing::eventually(
        [&] {
          const CoreState state = core_state(*manager_);
          return state.phase == CoreState::Phase::Running ||
                 state.phase == CoreState::Phase::Crashed;
        },
        limit);
    return core_state(*manager_).phase;
  }

  void expect_running() {
    EXPECT_EQ(settled(), CoreState::Phase::Running) << core_state(*manager_).message << "\n"
                                                    << read_text(runtime_ / "core-stdio.log");
  }

  Json written_rule_sets() const {
    return Json::parse(read_text(runtime_ / "config.yaml")).at("route").at("rule_set");
  }

  fs::path cached() const { return fs::absolute(runtime_) / "rule-sets" / "geoip-cn.srs"; }
  fs::path site_cached() const { return fs::absolute(runtime_) / "rule-sets" / "geosite-cn.srs"; }
  std::string decisions() const { return read_text(runtime_ / "core-decision.log"); }
  bool decided(const std::string& line) const {
    return decisions().find(line) != std::string::npos;
  }

  // The names in the rule-set folder other than the sets themselves: what a download left.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(cached().parent_path(), error)) {
      const std::string name = entry.path().filename().string();
      if (name != "geoip-cn.srs" && name != "geosite-cn.srs" && !name.ends_with(".json")) {
        names.push_back(name);
      }
    }
    return names;
  }

  // Both sets kept, written `age` ago.
  void keep_copies(std::chrono::hours age) {
    fs::create_directories(cached().parent_path());
    testing::write_file(cached(), rule_set_);
    testing::write_file(site_cached(), site_set_);
    for (const fs::path& path : {cached(), site_cached()}) {
      fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    }
  }

  testing::TempDir dir_;
  fs::path runtime_ = dir_.path() / "runtime";
  fs::path binary_;
  std::string rule_set_;
  std::string site_set_;
  std::optional<LoopbackServer> server_;
  std::string base_;
  std::atomic<int> requests_ = 0;
  std::uint16_t mixed_port_ = testing::fresh_port();
  std::uint16_t dead_port_ = testing::fresh_port();
  std::shared_ptr<EngineManager> manager_;
};

// How long something took, for the run's output (figures, not assertions).
void report_time(const std::string& what, Clock::duration took) {
  std::cout << "[ measured ] " << what << ": "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

TEST_F(GeoRuleSets, AFirstStartFetchesTheSetAndLaterStartsNeedNoServer) {
  make_manager();
  ASSERT_TRUE(start());
  expect_running();
  EXPECT_EQ(requests_.load(), 1);
  EXPECT_EQ(written_rule_sets(), Json::array({{{"type", "local"},
                                               {"tag", "geoip-cn"},
                                               {"format", "binary"},
                                               {"path", cached().string()}}}));
  EXPECT_EQ(read_text(cached()), rule_set_);
  ASSERT_TRUE(stop_core_locked(*manager_));

  // The server is gone and the node is down: the kept copy is enough.
  server_.reset();
  ASSERT_TRUE(start());
  expect_running();
  EXPECT_EQ(written_rule_sets()[0].at("path"), cached().string());
  ASSERT_TRUE(stop_core_locked(*manager_));

  // A copy past the refresh interval is fetched again after the start; when that fails it is
  // still used.
  fs::last_write_time(cached(), fs::file_time_type::clock::now() - std::chrono::hours(25));
  ASSERT_TRUE(start());
  expect_running();
  EXPECT_TRUE(
      decided("rule set geoip-cn: starting with the copy of 25 h ago; it is fetched again "
              "after the start"))
      << decisions();
  EXPECT_TRUE(testing::eventually([&] {
    return decided(
        "rule set geoip-cn: refresh failed (1 in a row), next try in 30 s: All sources "
        "failed: " +
        base_ + "geo/geoip/cn.srs: ConnectionFailed");
  })) << decisions();
  EXPECT_EQ(read_text(cached()), rule_set_);
  EXPECT_EQ(core_state(*manager_).phase, CoreState::Phase::Running);
}

TEST_F(GeoRuleSets, AStaleCopyIsReplacedByAFreshOne) {
  make_manager();
  fs::create_directories(cached().parent_path());
  testing::write_file(cached(), site_set_);  // a rule set, not the one served now
  fs::last_write_time(cached(), fs::file_time_type::clock::now() - std::chrono::hours(25));
  ASSERT_TRUE(start());
  expect_running();
  EXPECT_TRUE(testing::eventually([&] { return read_text(cached()) == rule_set_; }));
  EXPECT_EQ(requests_.load(), 1);
  EXPECT_TRUE(decided("rule set geoip-cn: fetched again after the start (" +
                      std::to_string(rule_set_.size()) + " bytes)"))
      << decisions();
}

TEST_F(GeoRuleSets, WithoutACopyOrAServerTheStartFailsAtOnceNamingTheSet) {
  make_manager();
  server_.reset();
  for (const bool english : {true, false}) {
    store::set_message_language(english ? "en" : "zh");
    fs::remove(runtime_ / "rule-set-failures.json");  // each language's start tries the mirror
    const auto began = std::chrono::steady_clock::now();
    auto started = start();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    ASSERT_FALSE(started);
    // The download's own reason follows the address: curl's words for the refused connection.
    const std::string address = base_ + "geo/geoip/cn.srs: ConnectionFailed: ";
    const std::string& message = started.error().message;
    if (english) {
      EXPECT_TRUE(message.starts_with("Failed to prepare rule set geoip-cn: All sources failed: " +
                                      address))
          << message;
      EXPECT_TRUE(message.ends_with(
          ". If downloads keep failing, temporarily use a mobile hotspot for the first download, "
          "or copy geoip-cn.srs from another device into " +
          cached().parent_path().string()))
          << message;
    } else {
      EXPECT_TRUE(message.starts_with("规则集 geoip-cn 准备失败：所有源均失败：" + address))
          << message;
      EXPECT_TRUE(message.ends_with(
          "。若多次失败：可临时用手机热点完成首次下载，或从其他可用设备复制 geoip-cn.srs 到 " +
          cached().parent_path().string()))
          << message;
    }
    EXPECT_EQ(core_state(*manager_).phase, CoreState::Phase::Crashed);
    EXPECT_EQ(core_state(*manager_).message, started.error().message);
  }
  EXPECT_FALSE(fs::exists(runtime_ / "config.yaml"));
  EXPECT_FALSE(running_core_pid(*manager_).has_value());
}

// Every set the start lacks is named in one failure, each with its own reason, and the public
// addresses stay readable where the failure is shown (only secrets are redacted there).
TEST_F(GeoRuleSets, EverySetTheStartLacksIsNamedAtOnce) {
  make_manager();
  serve(Response::text(404, ""));
  const std::string directory = cached().parent_path().string();
  const std::string ip = base_ + "geo/geoip/cn.srs";
  const std::string site = base_ + "geo/geosite/cn.srs";
  for (const bool english : {true, false}) {
    store::set_message_language(english ? "en" : "zh");
    fs::remove(runtime_ / "rule-set-failures.json");
    auto started = start(true);
    ASSERT_FALSE(started);
    const std::string& message = started.error().message;
    EXPECT_EQ(message,
              english ? "Failed to prepare rule sets geoip-cn, geosite-cn: geoip-cn: All sources "
                        "failed: " +
                            ip + ": HTTP 404; geosite-cn: All sources failed: " + site +
                            ": HTTP 404. If downloads keep failing, temporarily use a mobile "
                            "hotspot for the first download, or copy geoip-cn.srs, geosite-cn.srs "
                            "from another device into " +
                            directory
                      : "规则集 geoip-cn、geosite-cn 准备失败：geoip-cn：所有源均失败：" + ip +
                            ": HTTP 404；geosite-cn：所有源均失败：" + site +
                            ": HTTP 404。若多次失败：可临时用手机热点完成首次下载，或从其他可用"
                            "设备复制 geoip-cn.srs、geosite-cn.srs 到 " +
                            directory);
    EXPECT_EQ(redact_secrets(message), message);
    EXPECT_EQ(core_state(*manager_).phase, CoreState::Phase::Crashed);
  }
  // Both failures are remembered: the next start names both again, without a download.
  const int asked = requests_.load();
  store::set_message_language("en");
  auto again = start(true);
  ASSERT_FALSE(again);
  EXPECT_EQ(requests_.load(), asked);
  EXPECT_NE(again.error().message.find("Failed to prepare rule sets geoip-cn, geosite-cn: "
                                       "geoip-cn: the last download failed "),
            std::string::npos)
      << again.error().message;
  EXPECT_NE(again.error().message.find("; geosite-cn: the last download failed "),
            std::string::npos)
      << again.error().message;
}

TEST_F(GeoRuleSets, ABodyThatIsNoRuleSetIsRefusedAndNotStored) {
  struct Case {
    std::string name;
    std::string body;
    std::string reason;
  };
  std::string newer_version = rule_set_;
  newer_version[3] = 6;
  std::string oversized = rule_set_;
  oversized.resize(kMaxGeoRuleSetBytes + 1, 'x');
  const std::vector<Case> cases = {
      {"html", "<html>blocked</html>", "downloaded file failed sanity check"},
      {"no zlib stream", "SRS\x03" + std::string(40, '\0'), "downloaded file failed sanity check"},
      {"unknown version", newer_version, "downloaded file failed sanity check"},
      {"over the cap", oversized, "downloaded file is too large"},
  };
  make_manager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(runtime_ / "rule-set-failures.json");  // each body is asked for
    serve(c.body);
    auto started = start();
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().message.find("All sources failed: " + base_ +
                                           "geo/geoip/cn.srs: " + c.reason),
              std::string::npos)
        << started.error().message;
    EXPECT_FALSE(fs::exists(cached()));
    EXPECT_TRUE(fs::is_empty(cached().parent_path()));
  }
}

// A set sing-box downloaded itself before the client kept its own copies is in sing-box's cache
// file, recorded with the SHA-256 of its URL: with no copy of the client's and no download, the
// set stays remote so that sing-box starts from that record.
TEST_F(GeoRuleSets, WithoutACopyASetInSingBoxsCacheFileStaysRemote) {
  make_manager();
  server_.reset();
  const std::string url = std::string(convert::kGeoRuleSetBaseUrl) + "geo/geoip/cn.srs";
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  ASSERT_EQ(EVP_Digest(url.data(), url.size(), reinterpret_cast<unsigned char*>(digest.data()),
                       nullptr, EVP_sha256(), nullptr),
            1);
  fs::create_directories(runtime_);
  // The record straddles the first MiB of the file.
  testing::write_file(runtime_ / "cache.db",
                      std::string(1024 * 1024 - 10, 'b') + digest + std::string(100, 'a'));
  const Json converted = profile().singbox;
  ASSERT_EQ(converted.at("experimental").at("cache_file").at("enabled"), true);
  Json config = converted;
  // sing-box starts from its record at once; a copy of the client's is fetched after the start.
  auto kept = use_cached_geo_rule_sets(*manager_, config);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front().tag, "geoip-cn");
  EXPECT_EQ(config, converted);
  EXPECT_TRUE(
      decided("rule set geoip-cn: no copy, sing-box's cache file holds one, the set stays "
              "remote; a copy is fetched after the start"))
      << decisions();
  EXPECT_EQ(requests_.load(), 0);

  // With the cache file off, or without the record, there is nothing to start from.
  config["experimental"]["cache_file"]["enabled"] = false;
  EXPECT_FALSE(use_cached_geo_rule_sets(*manager_, config));
  testing::write_file(runtime_ / "cache.db", std::string(1024 * 1024, 'b'));
  config = converted;
  EXPECT_FALSE(use_cached_geo_rule_sets(*manager_, config));
}

// The cache file as the real sing-box writes it: started as the client starts a core, with a
// remote set of the profile's own (which stays sing-box's to fetch) served by the loopback
// server, sing-box keeps the set in its cache file, and the client's check finds that set in
// that very file, and no set sing-box did not fetch.
TEST_F(GeoRuleSets, TheClientsCheckFindsTheSetInTheCacheFileSingBoxWrote) {
  make_manager();
  const std::string own_url = base_ + "geo/geoip/cn.srs";
  render::ConfigDocument document = profile();
  document.singbox["route"]["rule_set"].push_back(
      {{"type", "remote"},
       {"tag", "own-cn"},
       {"format", "binary"},
       {"url", own_url},
       {"http_client", {{"domain_resolver", "local-dns"}}}});
  auto& rules = document.singbox["route"]["rules"];
  rules.insert(rules.begin(), Json{{"rule_set", "own-cn"}, {"outbound", "DIRECT"}});
  render::RuntimeSettings settings;
  settings.engine = store::EngineKind::SingBox;
  settings.mixed_port = mixed_port_;
  ASSERT_TRUE(start_core(manager_, document, settings, std::nullopt));
  expect_running();
  // The client fetched the converter's set, sing-box its own one.
  EXPECT_EQ(requests_.load(), 2);
  ASSERT_TRUE(stop_core_locked(*manager_));

  const Json written = Json::parse(read_text(runtime_ / "config.yaml"));
  ASSERT_EQ(written.at("experimental").at("cache_file").at("enabled"), true);
  ASSERT_TRUE(fs::exists(runtime_ / "cache.db"));
  EXPECT_TRUE(singbox_cache_file_holds(runtime_, written, own_url))
      << "sing-box " << read_text(runtime_ / "core-stdio.log");
  EXPECT_FALSE(singbox_cache_file_holds(runtime_, written, base_ + "geo/geosite/cn.srs"));
  EXPECT_FALSE(singbox_cache_file_holds(
      runtime_, written, std::string(convert::kGeoRuleSetBaseUrl) + "geo/geoip/cn.srs"));
}

// Only the sets the converter made for geo tags are the client's to fetch: a profile's own
// remote sets, and a geo tag from another address, stay remote.
TEST_F(GeoRuleSets, OnlyTheConvertersGeoSetsBecomeLocal) {
  make_manager();
  const std::string mirror = std::string(convert::kGeoRuleSetBaseUrl);
  Json config = {{"route",
                  {{"rule_set", Json::array({
                                    {{"type", "remote"},
                                     {"tag", "geoip-cn"},
                                     {"format", "binary"},
                                     {"url", mirror + "geo/geoip/cn.srs"}},
                                    {{"type", "remote"},
                                     {"tag", "geoip-US"},
                                     {"format", "binary"},
                                     {"url", "https://example.invalid/us.srs"}},
                                    {{"type", "remote"},
                                     {"tag", "mine"},
                                     {"format", "binary"},
                                     {"url", mirror + "geo/geoip/cn.srs"}},
                                    {{"type", "remote"},
                                     {"tag", "geoip-cn-source"},
                                     {"format", "source"},
                                     {"url", mirror + "geo/geoip/cn-source.srs"}},
                                })}}}};
  Json expected = config;
  expected["route"]["rule_set"][0] =
      convert::local_rule_set_definition("geoip-cn", cached().string());
  ASSERT_TRUE(use_cached_geo_rule_sets(*manager_, config));
  EXPECT_EQ(config, expected);
  EXPECT_EQ(requests_.load(), 1);
}

// A mirror that fails as mirrors do; each of the three addresses of both sets leads to it. With a
// copy the start never waits for it and the copy is fetched again after the start; without one,
// one deadline holds for all sets and sources together, and a failure is remembered so that the
// next start does not wait for it again at once.
TEST_F(GeoRuleSets, AFailingMirrorNeverHoldsTheStart) {
  enum class Fault { Stalled, Dripping, Refused, ServerError };
  struct Case {
    const char* name;
    Fault fault;
    bool copy;
  };
  const std::vector<Case> cases = {
      {"stalled, with a copy", Fault::Stalled, true},
      {"dripping, with a copy", Fault::Dripping, true},
      {"refused, with a copy", Fault::Refused, true},
      {"HTTP 500, with a copy", Fault::ServerError, true},
      {"stalled, without a copy", Fault::Stalled, false},
      {"dripping, without a copy", Fault::Dripping, false},
      {"refused, without a copy", Fault::Refused, false},
      {"HTTP 500, without a copy", Fault::ServerError, false},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (manager_) {
      ASSERT_TRUE(stop_core_locked(*manager_));
    }
    runtime_ = dir_.path() / ("runtime-" + std::to_string(++row));
    LoopbackServer mirror;
    std::atomic<int> asked = 0;
    mirror.set_handler([&](const Request&) {
      ++asked;
      switch (c.fault) {
        case Fault::Stalled:
          return Response::never_answer();
        case Fault::Dripping:
          return Response::dripping("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n",
                                    rule_set_ + std::string(100'000, 'x'));
        case Fault::Refused:
        case Fault::ServerError:
          break;
      }
      return Response::text(500, "");
    });
    const std::string base = c.fault == Fault::Refused
                                 ? "http://127.0.0.1:" + std::to_string(testing::fresh_port()) + "/"
                                 : mirror.url("/");
    const std::string address = base + "geo/geoip/cn.srs";
    const bool slow = c.fault == Fault::Stalled || c.fault == Fault::Dripping;
    make_manager({base, base, base});
    if (c.copy) keep_copies(std::chrono::hours(25));

    const auto began = Clock::now();
    auto started = std::async(std::launch::async, [&] { return start(true); });
    if (c.copy) {
      EXPECT_EQ(settled(std::chrono::seconds(90)), CoreState::Phase::Running)
          << core_state(*manager_).message;
      report_time(std::string(c.name) + ": start to Running", Clock::now() - began);
      ASSERT_TRUE(started.get());
      for (const char* tag : {"geoip-cn", "geosite-cn"}) {
        EXPECT_TRUE(decided(std::string("rule set ") + tag +
                            ": starting with the copy of 25 h ago; it is fetched again after "
                            "the start"))
            << decisions();
      }
      if (slow) {
        // The refresh is under way after the start; a stop ends it and leaves the copies.
        ASSERT_TRUE(testing::eventually([&] { return asked.load() > 0; }));
        const auto stopping = Clock::now();
        ASSERT_TRUE(stop_core_locked(*manager_));
        EXPECT_TRUE(testing::eventually([&] {
          return decided("rule set geoip-cn: refresh ended by a stop");
        })) << decisions();
        report_time(std::string(c.name) + ": stop to the refresh's end", Clock::now() - stopping);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        EXPECT_EQ(read_text(cached()), rule_set_);
        EXPECT_EQ(read_text(site_cached()), site_set_);
        continue;
      }
      const std::string failed =
          "rule set geoip-cn: refresh failed (1 in a row), next try in 30 s: All sources failed: " +
          address + (c.fault == Fault::Refused ? ": ConnectionFailed" : ": HTTP 500");
      EXPECT_TRUE(testing::eventually([&] { return decided(failed); })) << decisions();
      // The next start does not try again at once; it starts with the copy all the same.
      ASSERT_TRUE(stop_core_locked(*manager_));
      const int asked_before = asked.load();
      ASSERT_TRUE(start(true));
      expect_running();
      EXPECT_TRUE(
          decided("rule set geoip-cn: starting with the copy of 25 h ago; its refresh is "
                  "put off: the last one failed "))
          << decisions();
      EXPECT_EQ(asked.load(), asked_before);
      EXPECT_EQ(read_text(cached()), rule_set_);
      continue;
    }

    if (slow) {
      // The wait is shown as the start's state.
      EXPECT_TRUE(testing::eventually([&] {
        const CoreState state = core_state(*manager_);
        return state.phase == CoreState::Phase::Starting &&
               state.message.starts_with("Downloading rule set geoip-cn from " + address);
      })) << core_state(*manager_).message;
    }
    ASSERT_EQ(started.wait_for(std::chrono::seconds(90)), std::future_status::ready);
    report_time(std::string(c.name) + ": start to Crashed", Clock::now() - began);
    const auto first = started.get();
    ASSERT_FALSE(first);
    const std::string reason =
        slow ? "the 30 s for the rule-set downloads ran out: " + address + ": Io: "
             : "All sources failed: " + address +
                   (c.fault == Fault::Refused ? ": ConnectionFailed" : ": HTTP 500");
    // Both sets are named; the one that ran out of time is the only one tried.
    EXPECT_TRUE(first.error().message.starts_with(
        "Failed to prepare rule sets geoip-cn, geosite-cn: geoip-cn: " + reason))
        << first.error().message;
    EXPECT_NE(first.error().message.find(
                  slow ? "; geosite-cn: not tried: the 30 s for the rule-set downloads ran out. "
                       : "; geosite-cn: All sources failed: "),
              std::string::npos)
        << first.error().message;
    EXPECT_EQ(core_state(*manager_),
              (CoreState{CoreState::Phase::Crashed, first.error().message, true}));
    EXPECT_TRUE(
        decided("rule set geoip-cn: download failed (1 in a row), next try in 30 s: " + reason))
        << decisions();
    EXPECT_FALSE(fs::exists(cached()));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    // The next start fails at once with the remembered failure, asking nobody.
    const int asked_before = asked.load();
    const auto again = Clock::now();
    const auto second = start(true);
    report_time(std::string(c.name) + ": the next start to its failure", Clock::now() - again);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().message.starts_with(
        "Failed to prepare rule sets geoip-cn, geosite-cn: geoip-cn: the last download failed "))
        << second.error().message;
    EXPECT_NE(second.error().message.find("; the next try is due in "), std::string::npos)
        << second.error().message;
    EXPECT_TRUE(decided("rule set geoip-cn: no copy, and the last download failed "))
        << decisions();
    EXPECT_EQ(asked.load(), asked_before);
  }
}

// core_stop while a start waits for a set no mirror answers for: the download ends, the start
// ends, the stop returns at once, and nothing half-made is left. The stop is not held by the
// start's locks, and the failure is not remembered against the set: the next start asks again.
TEST_F(GeoRuleSets, CoreStopDuringTheDownloadEndsItAtOnce) {
  LoopbackServer stalled;
  stalled.set_handler([](const Request&) { return Response::never_answer(); });
  const fs::path data_dir = dir_.path() / "data";
  runtime_ = data_dir / "runtime";
  make_manager({stalled.url("/"), stalled.url("/"), stalled.url("/")});
  auto app = std::make_shared<App>();
  testing::RecordingShell shell;
  app->manage(shell.channel());
  AppStateParts parts;
  parts.data_dir = data_dir;
  parts.store.handle.path = data_dir / "store.json";
  parts.store.handle.store = testing::store_with_test_profile(mixed_port_);
  parts.store.handle.store.engine.engine = store::EngineKind::SingBox;
  parts.store.handle.store.profiles[0].content = profile_yaml();
  parts.engine_manager = manager_;
  app->manage(std::make_shared<AppState>(*app, std::move(parts)));
  CommandDispatcher dispatcher(*app);
  register_engine_commands(dispatcher);

  auto started =
      std::async(std::launch::async, [&] { return testing::call(dispatcher, "core_start"); });
  ASSERT_TRUE(testing::eventually([&] { return stalled.request_count() > 0; }));
  const auto stopping = Clock::now();
  auto stopped =
      std::async(std::launch::async, [&] { return testing::call(dispatcher, "core_stop"); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  report_time("core_stop during a download: stop to its return", Clock::now() - stopping);
  const CommandReply stop_reply = stopped.get();
  EXPECT_TRUE(stop_reply.ok) << stop_reply.json;
  ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const CommandReply start_reply = started.get();
  EXPECT_FALSE(start_reply.ok) << start_reply.json;
  EXPECT_EQ(core_state(*manager_).phase, CoreState::Phase::Stopped)
      << core_state(*manager_).message;
  EXPECT_TRUE(decided("rule set geoip-cn: download ended by a stop")) << decisions();
  EXPECT_FALSE(fs::exists(cached()));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(running_core_pid(*manager_).has_value());

  stalled.set_handler([this](const Request& request) {
    return Response::text(200, request.target == "/geo/geoip/cn.srs" ? rule_set_ : "");
  });
  const std::size_t asked = stalled.request_count();
  const CommandReply restarted = testing::call(dispatcher, "core_start");
  EXPECT_TRUE(restarted.ok) << restarted.json;
  EXPECT_GT(stalled.request_count(), asked);
  EXPECT_EQ(read_text(cached()), rule_set_);
  (void)stop_core_locked(*manager_);
}

// Bodies whose first bytes are those of a rule set but whose rest is not: none is kept, none
// leaves a file behind, and the start names the set and why.
TEST_F(GeoRuleSets, ADamagedBodyIsNeverKept) {
  const std::string stream = rule_set_.substr(4);
  ASSERT_GT(stream.size(), 12u);
  struct Case {
    std::string name;
    Response response;
    std::string reason;  // what the message says after the address
  };
  std::string garbage = rule_set_.substr(0, 6);
  garbage += std::string(200, '\xFF');  // a deflate block of the reserved type
  const std::vector<Case> cases = {
      {"cut, without Content-Length",
       Response::raw_bytes("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                           rule_set_.substr(0, rule_set_.size() - 6)),
       "downloaded file failed sanity check (the compressed data ends before its end)"},
      {"garbage after a right head", Response::text(200, garbage),
       "downloaded file failed sanity check (the compressed data is damaged (invalid block "
       "type))"},
      {"a zlib stream that ends early",
       Response::text(200, rule_set_.substr(0, rule_set_.size() - 5)),
       "downloaded file failed sanity check (the compressed data ends before its end)"},
      {"a bomb of 4 GiB", Response::text(200, rule_set_bomb(std::uint64_t{4} << 30)),
       "downloaded file failed sanity check (the rules decode to more than 67108864 bytes)"},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_ = dir_.path() / ("runtime-" + std::to_string(++row));
    make_manager();
    serve(c.response);
    const auto began = Clock::now();
    auto started = start();
    report_time("damaged body, " + c.name + ": start to its failure", Clock::now() - began);
    EXPECT_FALSE(fs::exists(cached()));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_FALSE(started);
    if (started) {
      (void)stop_core_locked(*manager_);
      continue;
    }
    EXPECT_NE(started.error().message.find("Failed to prepare rule set geoip-cn: All sources "
                                           "failed: " +
                                           base_ + "geo/geoip/cn.srs: " + c.reason),
              std::string::npos)
        << started.error().message;
  }
}

// A kept copy sing-box refuses at its start (a regex it cannot compile: the client's check reads
// only the layout) is set aside beside itself, the user is told which set and file and what was
// done, and the next start fetches the set again.
TEST_F(GeoRuleSets, ACopyTheEngineRefusesIsSetAsideNamedAndFetchedAgain) {
  std::string refused("SRS\x02", 4);
  const std::string rules("\x01\x00\x04\x01\x01(\xFF\x00", 8);  // domain_regex "("
  std::string compressed(compressBound(rules.size()), '\0');
  uLongf length = compressed.size();
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(compressed.data()), &length,
                     reinterpret_cast<const Bytef*>(rules.data()), rules.size()),
            Z_OK);
  refused += compressed.substr(0, length);
  make_manager();
  fs::create_directories(cached().parent_path());
  testing::write_file(cached(), refused);

  ASSERT_TRUE(start());
  ASSERT_EQ(settled(), CoreState::Phase::Crashed);
  const std::string message = core_state(*manager_).message;
  EXPECT_EQ(requests_.load(), 0);
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(cached().parent_path())) {
    if (entry.path().filename().string().starts_with("geoip-cn.srs.refused-")) {
      aside.push_back(entry.path());
    }
  }
  ASSERT_EQ(aside.size(), 1u) << message;
  EXPECT_EQ(read_text(aside[0]), refused);
  EXPECT_FALSE(fs::exists(cached()));
  EXPECT_NE(message.find("parse rule-set[0]"), std::string::npos) << message;
  EXPECT_NE(message.find("sing-box refused the rule set geoip-cn (" + cached().string() +
                         "); it was set aside as " + aside[0].string() +
                         " and is downloaded again at the next start"),
            std::string::npos)
      << message;

  ASSERT_TRUE(start());
  expect_running();
  EXPECT_EQ(requests_.load(), 1);
  EXPECT_EQ(read_text(cached()), rule_set_);
}

}  // namespace
}  // namespace korvalen::desktop
