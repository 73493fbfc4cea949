// sing-box's geo rule sets fetched and kept by the client before a start, with the real sing-box:
// a converted profile whose only node is down (so that sing-box could not fetch a remote set
// through the group itself) and a GEOIP rule, its set compiled by sing-box and served by a
// loopback server.

#include "engine/geo_rule_sets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "../../../../libs/korvalen-platform/tests/support/real_engines.h"
#include "engine/start_chain.h"
#include "engine/stop_core.h"
#include "engine_test_support.h"
#include "korvalen/convert/route_rule_sets.h"
#include "korvalen/convert/singbox_convert.h"
#include "korvalen/platform/process.h"
#include "korvalen/store/message_language.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using platform::testing::LoopbackServer;
using platform::testing::Request;
using platform::testing::Response;
using testing::read_text;

// Rule sets from below `base`, as the mirror lays them out.
class LoopbackRuleSetSource final : public GeoDataSource {
 public:
  explicit LoopbackRuleSetSource(std::string base) : base_(std::move(base)) {}
  std::vector<std::string> addresses(std::string_view) const override { return {}; }
  std::vector<std::string> rule_set_addresses(std::string_view file) const override {
    return {base_ + std::string(file)};
  }

 private:
  std::string base_;
};

class GeoRuleSets : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REAL_ENGINE(korvalen::testing::real_sing_box());
    store::set_message_language("en");
    testing::write_file(dir_.path() / "cn.json",
                        R"({"version":3,"rules":[{"ip_cidr":["203.0.113.0/24"]}]})");
    platform::SpawnRequest compile;
    compile.executable = korvalen::testing::real_sing_box();
    compile.arguments = {"rule-set", "compile", "-o", (dir_.path() / "cn.srs").string(),
                         (dir_.path() / "cn.json").string()};
    auto compiler = platform::spawn_process(compile);
    ASSERT_TRUE(compiler.has_value());
    ASSERT_TRUE(compiler->wait().value().exited_with(0));
    rule_set_ = read_text(dir_.path() / "cn.srs");
    ASSERT_TRUE(rule_set_.starts_with("SRS"));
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

  void serve(std::string body) {
    server_->set_handler([this, body = std::move(body)](const Request& request) {
      ++requests_;
      if (request.target != "/geo/geoip/cn.srs") return Response::text(404, "");
      return Response::text(200, body);
    });
  }

  std::shared_ptr<EngineManager> make_manager() {
    StartSettings start = testing::test_start_settings(dir_.path());
    start.geo_source = std::make_shared<LoopbackRuleSetSource>(base_);
    manager_ = new_engine_manager(binary_, runtime_, std::move(start));
    return manager_;
  }

  // The converted profile: GEOIP,CN,DIRECT, everything else through a node nothing listens for.
  render::ConfigDocument profile() const {
    const std::string yaml =
        "proxies:\n  - {name: down, type: ss, server: 127.0.0.1, port: " +
        std::to_string(dead_port_) +
        ", cipher: aes-128-gcm, password: pw}\n"
        "proxy-groups:\n  - {name: Proxy, type: select, proxies: [down]}\n"
        "rules:\n  - GEOIP,CN,DIRECT\n  - MATCH,Proxy\n";
    auto converted = convert::convert_to_singbox(yaml, mixed_port_, false, store::DnsSettings{});
    EXPECT_TRUE(converted.has_value());
    render::ConfigDocument document;
    document.engine = store::EngineKind::SingBox;
    document.singbox = Json::parse(converted.value_or("{}"));
    document.indented = true;
    return document;
  }

  Result<void, StartError> start() {
    render::RuntimeSettings settings;
    settings.engine = store::EngineKind::SingBox;
    settings.mixed_port = mixed_port_;
    return start_core(manager_, profile(), settings, std::nullopt);
  }

  void expect_running() {
    EXPECT_TRUE(testing::eventually([&] {
      const CoreState state = core_state(*manager_);
      return state.phase == CoreState::Phase::Running || state.phase == CoreState::Phase::Crashed;
    }));
    EXPECT_EQ(core_state(*manager_).phase, CoreState::Phase::Running)
        << core_state(*manager_).message << "\n"
        << read_text(runtime_ / "core-stdio.log");
  }

  Json written_rule_sets() const {
    return Json::parse(read_text(runtime_ / "config.yaml")).at("route").at("rule_set");
  }

  fs::path cached() const { return fs::absolute(runtime_) / "rule-sets" / "geoip-cn.srs"; }

  testing::TempDir dir_;
  fs::path runtime_ = dir_.path() / "runtime";
  fs::path binary_;
  std::string rule_set_;
  std::optional<LoopbackServer> server_;
  std::string base_;
  std::atomic<int> requests_ = 0;
  std::uint16_t mixed_port_ = testing::fresh_port();
  std::uint16_t dead_port_ = testing::fresh_port();
  std::shared_ptr<EngineManager> manager_;
};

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

  // A copy past the refresh interval is fetched again; when that fails it is still used.
  fs::last_write_time(cached(), fs::file_time_type::clock::now() - std::chrono::hours(25));
  ASSERT_TRUE(start());
  expect_running();
  EXPECT_EQ(read_text(cached()), rule_set_);
  const std::string decisions = read_text(runtime_ / "core-decision.log");
  EXPECT_NE(decisions.find("rule set geoip-cn: refresh failed, starting with the copy of 25 h "
                           "ago: All sources failed: " +
                           base_ + "geo/geoip/cn.srs: ConnectionFailed"),
            std::string::npos)
      << decisions;
}

TEST_F(GeoRuleSets, AStaleCopyIsReplacedByAFreshOne) {
  make_manager();
  fs::create_directories(cached().parent_path());
  std::string older = rule_set_;
  older += "old";  // still a rule set by its head
  testing::write_file(cached(), older);
  fs::last_write_time(cached(), fs::file_time_type::clock::now() - std::chrono::hours(25));
  ASSERT_TRUE(start());
  expect_running();
  EXPECT_EQ(requests_.load(), 1);
  EXPECT_EQ(read_text(cached()), rule_set_);
}

TEST_F(GeoRuleSets, WithoutACopyOrAServerTheStartFailsAtOnceNamingTheSet) {
  make_manager();
  server_.reset();
  for (const bool english : {true, false}) {
    store::set_message_language(english ? "en" : "zh");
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
  ASSERT_TRUE(use_cached_geo_rule_sets(*manager_, config));
  EXPECT_EQ(config, converted);
  EXPECT_NE(read_text(runtime_ / "core-decision.log")
                .find("rule set geoip-cn: download failed, sing-box's cache file holds a copy, "
                      "the set stays remote: All sources failed: "),
            std::string::npos);

  // With the cache file off, or without the record, there is nothing to start from.
  config["experimental"]["cache_file"]["enabled"] = false;
  EXPECT_FALSE(use_cached_geo_rule_sets(*manager_, config));
  testing::write_file(runtime_ / "cache.db", std::string(1024 * 1024, 'b'));
  config = converted;
  EXPECT_FALSE(use_cached_geo_rule_sets(*manager_, config));
}

// Only the sets the converter made for geo tags are the client's to fetch: a profile's own
// remote sets, and a geo tag from another address, stay remote.
TEST_F(GeoRuleSets, OnlyTheConvertersGeoSetsBecomeLocal) {
  make_manager();
  const std::string mirror = std::string(convert::kGeoRuleSetBaseUrl);
  Json config = {{"route",
                  {{"rule_set",
                    Json::array({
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

}  // namespace
}  // namespace korvalen::desktop
