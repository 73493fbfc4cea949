// Engine installs against a loopback HTTP server that serves release archives made in the test,
// with a digest table given to the test; the version probe against small scripts.

#include "commands/engine/core_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "../../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "../../engine/engine_test_support.h"
#include "../../support/recording_shell.h"
#include "../../support/shell_test_support.h"
#include "app/app_state.h"
#include "commands/engine/core_archive.h"
#include "commands/engine/engine_commands.h"
#include "core_archive_fixtures.h"
#include "engine/ensure_core_running.h"
#include "engine/stop_core.h"
#include "korvalen/store/message_language.h"
#include "notifications/notice_store.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using platform::testing::LoopbackServer;
using platform::testing::Request;
using platform::testing::Response;
using store::EngineKind;
using testing::call;
using testing::quoted;

// The asset name depends on the processor of the machine that runs the test, so routes and digests
// must be built with these helpers and not with a fixed name.
std::string asset_of(EngineKind engine) {
  return core_asset_name(engine, "linux", host_processor_word());
}
std::string path_of(EngineKind engine) {
  return core_download_path(engine, "linux", host_processor_word());
}

// Archives are made once, of an engine of the smallest size that installs (or its own size when
// larger).
const std::string& engine_bytes() {
  // Built at the first call and kept until the process ends, so the returned reference stays valid
  // and the tests share the cost of padding and compressing.
  static const std::string bytes = testing::runnable_engine_image(kMinCoreBinaryBytes);
  return bytes;
}
const std::string& mihomo_archive() {
  static const std::string bytes = testing::gzip_bytes(engine_bytes());
  return bytes;
}
const std::string& sing_box_archive() {
  // The folder says amd64 on every machine. That does no harm, because the entry is matched by a
  // folder name starting with "sing-box-", whatever follows.
  static const std::string bytes = testing::tar_gz_bytes({
      {"sing-box-1.14.1-linux-amd64/", "", true},
      {"sing-box-1.14.1-linux-amd64/LICENSE", "license text"},
      {"sing-box-1.14.1-linux-amd64/sing-box", engine_bytes()},
  });
  return bytes;
}

// Temporary attempt directories left in `binaries`.
std::vector<std::string> leftovers(const fs::path& binaries) {
  std::vector<std::string> names;
  std::error_code ignored;
  // With the error_code overload a missing directory yields an empty range instead of an
  // exception, so an install that created nothing counts as having no leftovers.
  for (const auto& entry : fs::directory_iterator(binaries, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".core-install-", 0) == 0) names.push_back(name);
  }
  return names;
}

// Serves release archives from a table of targets on a loopback server. Sources are told apart by
// the first part of the path: /mirror stands for a mirror and /direct for the release host. A
// target without a route answers 404, which is how most tests make the mirror fail.
class CoreInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::set_message_language("en");
    server_.set_handler([this](const Request& request) {
      // A unique_lock, because the handler must let go of the mutex before it waits below. Waiting
      // with it held would block other requests and any test code that changes the routes.
      std::unique_lock lock(mutex_);
      const auto found = routes_.find(request.target);
      if (found == routes_.end()) return Response::text(404, "not found");
      Response response = found->second;
      // Only the direct source is held. The mirror's 404 still comes at once, so the install moves
      // on to the direct one and stops there.
      const bool hold = hold_ && request.target.rfind("/direct/", 0) == 0;
      lock.unlock();
      // A promise gives out its future once; a second get_future throws. A test that sets hold_
      // may therefore let only one request reach /direct/.
      if (hold) release_.get_future().wait();
      return response;
    });
  }
  void TearDown() override { store::set_message_language(""); }

  void serve(const std::string& target, std::string body) {
    std::lock_guard lock(mutex_);
    routes_[target] = Response::text(200, std::move(body));
  }
  void serve_status(const std::string& target, int status) {
    std::lock_guard lock(mutex_);
    routes_[target] = Response::text(status, "");
  }
  std::string mirror() const { return server_.url("/mirror"); }
  std::string direct() const { return server_.url("/direct"); }
  fs::path binaries() const { return dir_.path() / "binaries"; }

  // Sources are tried in the order given. No release API is set here; a test that needs one adds
  // its address to the result.
  CoreInstallSetup setup(std::vector<std::string> sources, CoreDigestTable digests) {
    CoreInstallSetup result;
    result.data_dir = dir_.path();
    result.system = "linux";
    result.sources = std::move(sources);
    result.digests = std::move(digests);
    return result;
  }

  testing::TempDir dir_;
  LoopbackServer server_;
  std::mutex mutex_;
  std::map<std::string, Response> routes_;  // guarded by mutex_
  bool hold_ = false;                       // guarded by mutex_
  std::promise<void> release_;
};

// The command with its notices and events, on a real dispatcher and a recording window shell.
class CoreInstallCommandTest : public CoreInstallTest {
 protected:
  // The base class comes first, since the sources below need its server. Everything the command
  // looks up in the App is managed before a test can call it.
  void SetUp() override {
    CoreInstallTest::SetUp();
    app_->manage(std::make_shared<Notifications>());
    app_->manage(shell_.channel());
    AppStateParts parts;
    parts.data_dir = dir_.path();
    parts.store.handle.path = dir_.path() / "store.json";
    parts.store.handle.store = store::default_store();
    app_->manage(std::make_shared<AppState>(*app_, std::move(parts)));
    auto origin = std::make_shared<CoreInstallOrigin>();
    origin->mihomo_sources = {mirror(), direct()};
    origin->sing_box_sources = {mirror(), direct()};
    // Pins the digests of the archives made here, so a download that arrives whole passes the
    // check. Tests that want a refusal change this table.
    origin->digests = {{asset_of(EngineKind::Mihomo), testing::sha256_hex(mihomo_archive())},
                       {asset_of(EngineKind::SingBox), testing::sha256_hex(sing_box_archive())}};
    app_->manage(origin);
    register_engine_commands(dispatcher_);
  }

  // Returns a copy of the records. The temporary from lock() lives until that copy is made, so a
  // running install can't change the list halfway through.
  std::deque<Notice> notices() { return app_->state<Notifications>()->store.lock()->records; }
  std::vector<std::string> progress_events() {
    // Runs what is still queued on the main context, so that events an install has posted but not
    // yet delivered are seen too.
    testing::drain_main_context();
    return shell_.payloads("main", "core://install-progress");
  }

  std::shared_ptr<App> app_ = std::make_shared<App>();
  testing::RecordingShell shell_;
  CommandDispatcher dispatcher_{*app_};
};

// Builds the JSON text of one progress event, stage before detail, because recorded payloads are
// compared as strings.
std::string progress(std::string_view stage, std::string_view detail) {
  nlohmann::ordered_json payload;
  payload["stage"] = stage;
  payload["detail"] = detail;
  return payload.dump();
}

TEST_F(CoreInstallCommandTest, MirrorNotFoundThenDirectInstallsWithProgressInOrder) {
  // Only the direct source has a route. The mirror answers 404, which must cost one more
  // "downloading" event and nothing else.
  serve("/direct/" + path_of(EngineKind::Mihomo), mihomo_archive());

  const CommandReply reply = call(dispatcher_, "core_install", R"({"engine":null})");
  ASSERT_TRUE(reply.ok) << reply.json;
  const fs::path target = binaries() / "mihomo";
  const auto answer = nlohmann::ordered_json::parse(reply.json);
  EXPECT_EQ(answer["path"], target.string());
  EXPECT_EQ(answer["source"], "data");
  // The version comes from running the installed file, so this shows that unpacking gave a program
  // that works and not only one of the right size.
  EXPECT_NE(answer["version"].get<std::string>().find("Mihomo"), std::string::npos)
      << "the installed file runs: " << reply.json;

  // The word struct is required, as the function stat hides the type of the same name.
  struct stat file {}, folder {};
  ASSERT_EQ(::stat(target.c_str(), &file), 0);
  ASSERT_EQ(::stat(binaries().c_str(), &folder), 0);
  // The mask 07777 also covers the set-id and sticky bits, so the comparison fails if any of them
  // is set. The executable is open to all for reading and running, but its folder only to the
  // owner.
  EXPECT_EQ(file.st_mode & 07777, 0755u);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(file.st_size, static_cast<off_t>(engine_bytes().size()));
  EXPECT_TRUE(leftovers(binaries()).empty());

  const std::string mirror_url = mirror() + "/" + path_of(EngineKind::Mihomo);
  const std::string direct_url = direct() + "/" + path_of(EngineKind::Mihomo);
  // There is one "downloading" event per source tried, but "verifying" comes just once, because
  // the mirror delivered no file to verify.
  EXPECT_EQ(progress_events(),
            (std::vector<std::string>{progress("downloading", mirror_url),
                                      progress("downloading", direct_url),
                                      progress("verifying", direct_url),
                                      progress("done", target.string())}));
  // The second window receives the same four events as the main one.
  EXPECT_EQ(shell_.payloads("notifications", "core://install-progress").size(), 4u);
  const auto records = notices();
  ASSERT_EQ(records.size(), 1u) << "every notice of the operation replaced the one before";
  EXPECT_EQ(records.front().code, "core.installReady");
  EXPECT_EQ(records.front().operation_id, "core-download");
  EXPECT_EQ(records.front().actions, std::vector<NoticeAction>{NoticeAction::ContinueSetup})
      << "mihomo is the selected engine and no core runs";
  // The permit must be back after the install, or each later one would be refused as already in
  // progress.
  EXPECT_EQ(app_->state<AppState>()->core_download_permit.available(), 1u);
}

TEST_F(CoreInstallCommandTest, OnlySingboxInstallsSingBox) {
  serve("/direct/" + path_of(EngineKind::Mihomo), mihomo_archive());
  serve("/direct/" + path_of(EngineKind::SingBox), sing_box_archive());
  // Just the exact word "singbox" selects sing-box. The spelling with a hyphen, upper case and a
  // missing argument all install mihomo, so a caller can't rely on the looser reading of
  // core_binary_info_for.
  const struct {
    std::string arguments;
    std::string installed;
  } cases[] = {
      {R"({"engine":"singbox"})", "sing-box"}, {R"({"engine":"sing-box"})", "mihomo"},
      {R"({"engine":"mihomo"})", "mihomo"},    {R"({"engine":"SINGBOX"})", "mihomo"},
      {R"({})", "mihomo"},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    // Clears the folder, since an executable left by the case before would satisfy the exists
    // check below.
    fs::remove_all(binaries(), ignored);
    const CommandReply reply = call(dispatcher_, "core_install", c.arguments);
    ASSERT_TRUE(reply.ok) << c.arguments << ": " << reply.json;
    const auto answer = nlohmann::ordered_json::parse(reply.json);
    EXPECT_EQ(answer["path"], (binaries() / c.installed).string()) << c.arguments;
    EXPECT_TRUE(fs::exists(binaries() / c.installed)) << c.arguments;
  }
  const auto sing_box = nlohmann::ordered_json::parse(
      call(dispatcher_, "core_install", R"({"engine":"singbox"})").json);
  EXPECT_NE(sing_box["version"].get<std::string>().find("sing-box version"), std::string::npos);
  EXPECT_NE(notices().front().actions, std::vector<NoticeAction>{NoticeAction::ContinueSetup})
      << "sing-box is not the selected engine";

  const CommandReply wrong = call(dispatcher_, "core_install", R"({"engine":5})");
  // A number is rejected as an invalid argument, while an unknown text falls back to mihomo.
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.json.rfind("\"invalid args `engine` for command `core_install`", 0), 0u)
      << wrong.json;
}

TEST_F(CoreInstallCommandTest, BothSourcesFailingNamesOnlyTheDirectSource) {
  serve_status("/direct/" + path_of(EngineKind::Mihomo), 500);
  const std::string direct_url = direct() + "/" + path_of(EngineKind::Mihomo);
  // The address appears twice on purpose: first as the label of the source that failed, then at
  // the start of the HTTP client's own message. The mirror's 404 is left out.
  const std::string text = "All download mirrors failed: " + direct_url + ": " + direct_url +
                           ": status code 500";
  const CommandReply reply = call(dispatcher_, "core_install");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.json, quoted(text));
  EXPECT_TRUE(leftovers(binaries()).empty());
  EXPECT_FALSE(fs::exists(binaries() / "mihomo"));
  const auto records = notices();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.front().code, "core.installFailed");
  // Notice texts are stored with URLs redacted.
  EXPECT_EQ(records.front().details.rfind("All download mirrors failed: http://127.0.0.1:", 0), 0u)
      << records.front().details;
  // A failed install offers the settings as its action, not the continuation of the setup.
  EXPECT_EQ(records.front().actions, std::vector<NoticeAction>{NoticeAction::Settings});
  // The failure path has to give the permit back as well.
  EXPECT_EQ(app_->state<AppState>()->core_download_permit.available(), 1u);
}

TEST_F(CoreInstallCommandTest, ASecondInstallWhileOneRunsIsRefusedAtOnce) {
  serve("/direct/" + path_of(EngineKind::Mihomo), mihomo_archive());
  {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  // Runs on its own thread because the call doesn't return until the held request is released
  // further down.
  auto first = std::async(std::launch::async, [&] { return call(dispatcher_, "core_install"); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The first request is the mirror's 404 and the second is the held one. Once both have been
  // counted, the first install is certain to be in the middle of its download.
  while (server_.request_count() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(server_.request_count(), 2u) << "the first install reached the direct source";

  // Asks for the other engine, which shows that one permit covers both and not one for each.
  const CommandReply second = call(dispatcher_, "core_install", R"({"engine":"singbox"})");
  EXPECT_EQ(second.json, quoted("Core download is already in progress"));
  const auto running = notices();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running.front().code, "core.install") << "the refusal posted nothing";

  // Must come before first.get(), which would otherwise wait for a download that the server is
  // still holding back.
  release_.set_value();
  EXPECT_TRUE(first.get().ok);
  EXPECT_EQ(notices().front().code, "core.installReady");
}

TEST_F(CoreInstallCommandTest, WithoutAPinnedDigestNothingIsDownloaded) {
  // Changes the managed object in place, so the calls below work with an empty table.
  app_->state<CoreInstallOrigin>()->digests.clear();
  const std::string asset = asset_of(EngineKind::Mihomo);
  const struct {
    const char* language;
    std::string text;
  } cases[] = {
      {"en", "Refusing download: asset " + asset + " has no pinned SHA-256"},
      {"zh", "资产 " + asset + " 缺少固定 SHA-256，拒绝下载"},
  };
  for (const auto& c : cases) {
    store::set_message_language(c.language);
    EXPECT_EQ(call(dispatcher_, "core_install").json, quoted(c.text));
  }
  // The refusal comes before any work: neither source is contacted and the binaries folder isn't
  // even created.
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(binaries()));
}

// The release host over TLS (a test CA that only these requests trust): its release API publishes
// the assets' digests; its mirror and its direct download serve archives.
class PublishedDigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::set_message_language("en");
    server_.set_handler([this](const Request& request) {
      std::lock_guard lock(mutex_);
      const auto found = routes_.find(request.target);
      return found == routes_.end() ? Response::text(404, "not found") : found->second;
    });
    // Starts from a state in which everything succeeds, with the right digest published and both
    // sources serving the right archive. Each test then overrides the route it wants to spoil.
    serve(kApi, release_answer(asset_of(EngineKind::Mihomo),
                               "\"sha256:" + testing::sha256_hex(mihomo_archive()) + "\""));
    serve("/mirror/" + path_of(EngineKind::Mihomo), mihomo_archive());
    serve("/direct/" + path_of(EngineKind::Mihomo), mihomo_archive());
  }
  void TearDown() override { store::set_message_language(""); }

  // The target of the release API. downloads() leaves it out of its count, so the address given to
  // the install must end in exactly this path.
  static constexpr const char* kApi = "/repos/MetaCubeX/mihomo/releases/tags/v1.19.30";

  // A release answer listing another asset and `asset` with `digest` (JSON text, or empty for
  // no digest key).
  static std::string release_answer(const std::string& asset, const std::string& digest) {
    // The digest is inserted as raw JSON, so a case can pass a quoted string as well as the bare
    // word null.
    std::string entry = R"({"name":")" + asset + R"(","size":1)";
    if (!digest.empty()) entry += R"(,"digest":)" + digest;
    // The foreign asset is listed first. Taking the first digest in the answer, instead of the one
    // beside the wanted name, would make the installs fail.
    return R"({"tag_name":"v1.19.30","assets":[{"name":"mihomo-linux-386-v1.19.30.gz",)"
           R"("digest":"sha256:)" + std::string(64, '0') + R"("},)" + entry + "}]}";
  }
  void serve(const std::string& target, std::string body) {
    std::lock_guard lock(mutex_);
    routes_[target] = Response::text(200, std::move(body));
  }
  CoreInstallSetup setup(CoreDigestTable digests) const {
    CoreInstallSetup result;
    result.data_dir = dir_.path();
    result.sources = {server_.url("/mirror"), server_.url("/direct")};
    result.digests = std::move(digests);
    result.release_api_url = server_.url(kApi);
    // Lets the client accept the certificate of this server. The case "untrusted certificate"
    // clears it to see the request fail.
    result.extra_ca_file = server_.ca_file();
    return result;
  }
  std::size_t downloads() const {
    std::size_t count = 0;
    // The comparison adds 1 for each request to a target other than the API, so failed downloads
    // count as well as successful ones.
    for (const Request& request : server_.requests()) count += request.target != kApi;
    return count;
  }

  testing::TempDir dir_;
  LoopbackServer server_{LoopbackServer::Tls::On};
  std::mutex mutex_;
  std::map<std::string, Response> routes_;  // guarded by mutex_
};

// A default build pins no digest: the published one lets first-connection setup install the
// engine, which then starts. The mirror's tampered archive is refused by that same digest.
TEST_F(PublishedDigestTest, ADefaultBuildInstallsTheEngineAndStartsIt) {
  // This is a proper gzip stream, so it is the digest that rejects it and not the unpacking.
  serve("/mirror/" + path_of(EngineKind::Mihomo), testing::gzip_bytes("tampered by the mirror"));
  testing::RecordingShell shell;
  auto app = std::make_shared<App>();
  app->manage(std::make_shared<Notifications>());
  app->manage(shell.channel());
  const fs::path binary = dir_.path() / "binaries" / "mihomo";
  AppStateParts parts;
  parts.data_dir = dir_.path();
  parts.store.handle.path = dir_.path() / "store.json";
  parts.store.handle.store = testing::store_with_test_profile(testing::fresh_port());
  // The manager is given the path at which the install will put the executable. Nothing exists
  // there yet.
  parts.engine_manager = new_engine_manager(binary, dir_.path() / "runtime",
                                            testing::test_start_settings(dir_.path()));
  app->manage(std::make_shared<AppState>(*app, std::move(parts)));
  auto origin = std::make_shared<CoreInstallOrigin>();
  // The error is read only when the assertion fails, since the streamed part isn't evaluated
  // otherwise.
  ASSERT_TRUE(pinned_core_digests()) << describe_core_digest_error(pinned_core_digests().error());
  // Used only to collect sources, API address and CA file, which are then copied one by one into
  // the origin that the command reads.
  const CoreInstallSetup plan = setup(pinned_core_digests().value());
  origin->mihomo_sources = plan.sources;
  origin->digests = plan.digests.value();
  origin->mihomo_release_api = plan.release_api_url;
  origin->extra_ca_file = plan.extra_ca_file;
  app->manage(origin);
  CommandDispatcher dispatcher(*app);
  register_engine_commands(dispatcher);

  const CommandReply reply = call(dispatcher, "core_install");
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(nlohmann::json::parse(reply.json)["path"], binary.string());
  // The request for the digest isn't part of this number.
  EXPECT_EQ(downloads(), 2u) << "the mirror's archive was refused, the direct one installed";

  // Placed in the runtime folder before the start, so that the engine finds it there.
  testing::write_valid_geo_data(dir_.path() / "runtime");
  const auto started = ensure_core_running(*app);
  ASSERT_TRUE(started) << started.error().message;
  const auto running = wait_core_running(*app);
  EXPECT_TRUE(running) << running.error();
  // Ends the engine while the temporary directory with its executable and runtime files still
  // exists.
  stop_core(*app->state<AppState>()->engine_manager_handle());
}

TEST_F(PublishedDigestTest, APinnedDigestWinsAndNoneFromEitherIsRefused) {
  const std::string asset = asset_of(EngineKind::Mihomo);
  const std::string good = testing::sha256_hex(mihomo_archive());
  const std::string wrong = std::string(64, 'a');
  // Also the beginning of the longer text below, so a prefix check against it covers both kinds of
  // refusal.
  const std::string refused = "Refusing download: asset " + asset + " has no pinned SHA-256";
  // The release API not reached or not answering: the refusal, then the client's own text.
  const std::string unasked = refused + "; the release API could not be asked for its digest: ";
  const std::string api_url = server_.url(kApi);
  const std::string direct_url = server_.url("/direct/" + path_of(EngineKind::Mihomo));
  // Names only the direct source, because each case sets that as its single one.
  const auto mismatch = [&](const std::string& want) {
    return "All download mirrors failed: " + direct_url + ": SHA-256 mismatch (got " + good +
           ", want " + want + ")";
  };
  // The cases fix three rules. A pinned digest decides alone, even if it is the wrong one and the
  // published one would fit. A published digest counts only as SHA-256 listed under the asset's
  // own name, and 64 times "A" is folded to lower case, as the "want" part of the message shows.
  // An API that can't be asked adds its reason to the refusal, while an answer without a usable
  // digest gives the plain refusal.
  const struct {
    const char* name;
    std::string answer;  // the release API's answer; empty: not found
    CoreDigestTable pinned;
    std::string api;  // empty: the server's release API over TLS
    std::string text;  // empty: installed
  } cases[] = {
      {"published", release_answer(asset, "\"sha256:" + good + "\""), {}, "", ""},
      {"published in upper case", release_answer(asset, "\"sha256:" + std::string(64, 'A') + "\""),
       {}, "", mismatch(wrong)},
      {"published mismatch", release_answer(asset, "\"sha256:" + wrong + "\""), {}, "",
       mismatch(wrong)},
      {"pinned beats published", release_answer(asset, "\"sha256:" + wrong + "\""),
       {{asset, good}}, "", ""},
      {"pinned mismatch beats published", release_answer(asset, "\"sha256:" + good + "\""),
       {{asset, wrong}}, "", mismatch(wrong)},
      {"no digest key", release_answer(asset, ""), {}, "", refused},
      {"null digest", release_answer(asset, "null"), {}, "", refused},
      {"another algorithm", release_answer(asset, "\"sha512:" + good + "\""), {}, "", refused},
      {"asset not listed", release_answer("mihomo-linux-arm64-v1.19.30.gz", "\"sha256:" + good + "\""),
       {}, "", refused},
      {"not found", "", {}, "", unasked + api_url + ": status code 404"},
      {"rate limit 403", "403", {}, "", unasked + api_url + ": status code 403"},
      {"rate limit 429", "429", {}, "", unasked + api_url + ": status code 429"},
      {"not JSON", "<html>", {}, "", refused},
      {"untrusted certificate", release_answer(asset, "\"sha256:" + good + "\""), {}, "untrusted",
       unasked + "*"},
      {"plain http", release_answer(asset, "\"sha256:" + good + "\""), {}, "http",
       unasked + "*"},
      {"connection refused", release_answer(asset, "\"sha256:" + good + "\""), {}, "closed",
       unasked + "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(dir_.path() / "binaries", ignored);
    {
      std::lock_guard lock(mutex_);
      // The answer column has three forms: empty removes the route and so gives 404, "403" and
      // "429" stand for a status, and everything else is the body of a 200.
      if (c.answer.empty()) {
        routes_.erase(kApi);
      } else if (c.answer == "403" || c.answer == "429") {
        routes_[kApi] = Response::text(std::stoi(c.answer), R"({"message":"API rate limit exceeded"})");
      } else {
        routes_[kApi] = Response::text(200, c.answer);
      }
    }
    CoreInstallSetup plan = setup(c.pinned);
    // With the mirror left out, a case makes one download or none.
    plan.sources = {server_.url("/direct")};
    if (c.api == "untrusted") plan.extra_ca_file.clear();
    if (c.api == "http") plan.release_api_url = "http" + plan.release_api_url.substr(5);
    // Points at a fresh port on which this test starts no server, so the connection can't be made.
    if (c.api == "closed") plan.release_api_url = "https://127.0.0.1:" + std::to_string(testing::fresh_port()) + kApi;
    // The server's list of requests grows over all cases, so only the difference within one case
    // says something.
    const std::size_t before = downloads();
    const auto installed = install_core_binary(EngineKind::Mihomo, plan);
    if (c.text.empty()) {
      EXPECT_TRUE(installed) << installed.error();
      EXPECT_TRUE(fs::exists(dir_.path() / "binaries" / "mihomo"));
    } else {
      ASSERT_FALSE(installed);
      // A final star in the table means that only the text before it is fixed, because the rest is
      // worded by the HTTP client.
      if (c.text.ends_with("*")) {
        // The client's own words for a transport failure are its own; that there are some counts.
        const std::string prefix = c.text.substr(0, c.text.size() - 1);
        EXPECT_EQ(installed.error().rfind(prefix, 0), 0u) << installed.error();
        // Asks for at least six more characters, so that an empty or cut-off reason doesn't pass.
        EXPECT_GT(installed.error().size(), prefix.size() + 5) << installed.error();
      } else {
        EXPECT_EQ(installed.error(), c.text);
      }
      EXPECT_FALSE(fs::exists(dir_.path() / "binaries" / "mihomo"));
      // Leaves out the mismatch cases, which have to download the archive before they can reject
      // it.
      if (c.text.rfind(refused, 0) == 0) {
        EXPECT_EQ(downloads(), before) << "nothing was downloaded";
      }
    }
  }
}

TEST_F(CoreInstallTest, AFailedAttemptLeavesNoTraceAndTheTextOfItsStep) {
  const std::string good = testing::sha256_hex(mihomo_archive());
  // One byte below the limit of 10000000, hence the 9999999 in the expected text. The next test
  // installs a file of exactly the limit.
  const std::string small = testing::gzip_bytes(testing::engine_image(kMinCoreBinaryBytes - 1));
  // The second entry has the right file name but sits in a folder that doesn't start with
  // "sing-box-", so it must not be taken for the executable.
  const std::string no_binary = testing::tar_gz_bytes({
      {"sing-box-1.14.1-linux-amd64/LICENSE", "license text"},
      {"x/sing-box", testing::engine_image(4096)},
  });
  const std::string wrong = std::string(64, 'a');
  // Each case fails at a different step, and the digest fits in all but the first, so that the
  // later steps are reached. In the last one the archive and digest are good, and only the cap of
  // 1000 bytes stops the download.
  const struct {
    std::string name;
    EngineKind engine;
    std::string body;
    std::string digest;
    std::uint64_t cap;
    std::string text;  // after "<url>: "
  } cases[] = {
      {"mismatch", EngineKind::Mihomo, mihomo_archive(), wrong, kMaxCoreDownloadBytes,
       "SHA-256 mismatch (got " + good + ", want " + wrong + ")"},
      {"no binary", EngineKind::SingBox, no_binary, testing::sha256_hex(no_binary),
       kMaxCoreDownloadBytes, "Core executable not found inside archive"},
      {"too small", EngineKind::Mihomo, small, testing::sha256_hex(small), kMaxCoreDownloadBytes,
       "unpacked binary too small (9999999 bytes)"},
      {"over the cap", EngineKind::Mihomo, mihomo_archive(), good, 1000,
       "Write download file: response body exceeds 1000 bytes"},
  };
  for (const auto& c : cases) {
    serve("/direct/" + path_of(c.engine), c.body);
    // With a single source the whole message is known: the common beginning, the address, then the
    // text of the step that failed.
    CoreInstallSetup plan = setup({direct()}, {{asset_of(c.engine), c.digest}});
    plan.max_download_bytes = c.cap;
    const auto installed = install_core_binary(c.engine, plan);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error(), "All download mirrors failed: " + direct() + "/" +
                                     path_of(c.engine) + ": " + c.text)
        << c.name;
    // A failed attempt must remove its temporary directory and leave nothing under the final name.
    EXPECT_TRUE(leftovers(binaries()).empty()) << c.name;
    EXPECT_FALSE(fs::exists(binaries() / core_executable_name(c.engine))) << c.name;
  }
}

TEST_F(CoreInstallTest, TheSmallestSizeInstallsAndAnExecutableThatCannotRunHasNoVersion) {
  // These bytes form no program that the system can run. The install checks digest and size but
  // not whether the file starts, so it succeeds and only the version stays empty.
  const std::string cut = testing::gzip_bytes(std::string(kMinCoreBinaryBytes, 'x'));
  serve("/direct/" + path_of(EngineKind::Mihomo), cut);
  const auto installed = install_core_binary(
      EngineKind::Mihomo, setup({direct()}, {{asset_of(EngineKind::Mihomo), testing::sha256_hex(cut)}}));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->path, (binaries() / "mihomo").string());
  EXPECT_EQ(installed->version, "");
  EXPECT_EQ(fs::file_size(binaries() / "mihomo"), kMinCoreBinaryBytes);
}

TEST_F(CoreInstallTest, AFailedInstallKeepsThePreviousExecutable) {
  fs::create_directories(binaries());
  std::ofstream(binaries() / "mihomo") << "previous";
  serve("/direct/" + path_of(EngineKind::Mihomo), "not a gzip stream");
  // The digest given is that of the served text, so the download passes its check and the failure
  // comes from unpacking.
  const auto installed = install_core_binary(
      EngineKind::Mihomo,
      setup({direct()}, {{asset_of(EngineKind::Mihomo), testing::sha256_hex("not a gzip stream")}}));
  EXPECT_FALSE(installed);
  // The old file must keep its content, so the new one may take its name only after every step has
  // succeeded.
  EXPECT_EQ(testing::read_text(binaries() / "mihomo"), "previous");
  EXPECT_TRUE(leftovers(binaries()).empty());
}

TEST(CoreDigestsTest, TheDigestFileFormat) {
  using Problem = CoreDigestLineError::Problem;
  const std::string digest(64, 'b');
  const std::string other(64, 'c');
  const std::string asset = "mihomo-linux-amd64-v1.19.30.gz";
  const std::string arm = "sing-box-1.14.1-linux-arm64.tar.gz";
  const struct {
    const char* name;
    std::string text;
    CoreDigestTable table;  // when it parses
    std::optional<CoreDigestLineError> error;
  } cases[] = {
      {"empty", "", {}, std::nullopt},
      {"comments and blank lines", "# comment\n\n  \t\r\n   # indented comment\n", {}, std::nullopt},
      {"as sha256sum writes, text and binary mode, CRLF",
       "# comment\n\n" + digest + "  " + asset + "\n" + other + " *" + arm + "\r\n",
       {{asset, digest}, {arm, other}}, std::nullopt},
      {"a tab and no final line feed", digest + "\t" + asset, {{asset, digest}}, std::nullopt},
      {"upper-case digest", "# c\n" + std::string(64, 'B') + "  " + asset, {},
       CoreDigestLineError{2, Problem::Malformed, ""}},
      {"short digest", digest.substr(1) + "  " + asset, {}, CoreDigestLineError{1, Problem::Malformed, ""}},
      {"digest alone", "\n" + digest, {}, CoreDigestLineError{2, Problem::Malformed, ""}},
      {"star alone", digest + "  *", {}, CoreDigestLineError{1, Problem::Malformed, ""}},
      {"name alone", asset, {}, CoreDigestLineError{1, Problem::Malformed, ""}},
      {"unknown asset", digest + "  other.gz", {}, CoreDigestLineError{1, Problem::UnknownAsset, "other.gz"}},
      {"another version", digest + "  mihomo-linux-amd64-v1.19.31.gz", {},
       CoreDigestLineError{1, Problem::UnknownAsset, "mihomo-linux-amd64-v1.19.31.gz"}},
      {"repeated asset, even with the same digest",
       digest + "  " + asset + "\n" + other + "  " + arm + "\n" + digest + " *" + asset, {},
       CoreDigestLineError{3, Problem::Repeated, asset}},
      {"a bad line after good ones", digest + "  " + asset + "\n\nnot a digest\n", {},
       CoreDigestLineError{3, Problem::Malformed, ""}},
      {"a byte-order mark", "\xEF\xBB\xBF" + digest + "  " + asset + "\n", {},
       CoreDigestLineError{1, Problem::ByteOrderMark, ""}},
      {"a byte-order mark before a comment", "\xEF\xBB\xBF# digests\n", {},
       CoreDigestLineError{1, Problem::ByteOrderMark, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PinnedCoreDigests parsed = parse_core_digests(c.text);
    if (c.error) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), *c.error);
    } else {
      ASSERT_TRUE(parsed) << describe_core_digest_error(parsed.error());
      EXPECT_EQ(*parsed, c.table);
    }
  }
  ASSERT_TRUE(pinned_core_digests());
  // Adding a digest to the shipped file makes this fail. If it is the one for this machine's
  // mihomo asset, ADefaultBuildInstallsTheEngineAndStartsIt fails too, because a pinned digest
  // wins over the published one and the test archive doesn't match it.
  EXPECT_TRUE(pinned_core_digests()->empty()) << "the source tree ships no digests";
  EXPECT_TRUE(parse_core_digests(core_digest_file_text())) << "the shipped file is well-formed";
}

TEST(CoreDigestsTest, ErrorsNameTheLineInBothLanguages) {
  using Problem = CoreDigestLineError::Problem;
  // The second case has the byte 0xFF in its name, which never occurs in UTF-8. The message must
  // show U+FFFD in its place, so that the text itself is valid.
  const struct {
    CoreDigestLineError error;
    const char* english;
    const char* chinese;
  } cases[] = {
      {{4, Problem::Malformed, ""},
       "core digests line 4: expected 64 lowercase hexadecimal digits, white space and an asset name",
       "内核摘要文件第 4 行：应为 64 位小写十六进制摘要、空白和资产名"},
      {{2, Problem::UnknownAsset, "x\xff.gz"},
       "core digests line 2: x\uFFFD.gz is not one of the pinned assets",
       "内核摘要文件第 2 行：x\uFFFD.gz 不是固定版本的资产"},
      {{7, Problem::Repeated, "mihomo-linux-amd64-v1.19.30.gz"},
       "core digests line 7: a second digest for mihomo-linux-amd64-v1.19.30.gz",
       "内核摘要文件第 7 行：mihomo-linux-amd64-v1.19.30.gz 的摘要重复"},
      {{1, Problem::ByteOrderMark, ""},
       "core digests line 1: the file starts with a byte-order mark (U+FEFF); save it without one",
       "内核摘要文件第 1 行：文件以字节顺序标记（U+FEFF）开头；请去掉后保存"},
  };
  for (const auto& c : cases) {
    // The text is made when it is asked for, so the same error value gives both languages.
    store::set_message_language("en");
    EXPECT_EQ(describe_core_digest_error(c.error), c.english);
    store::set_message_language("zh");
    EXPECT_EQ(describe_core_digest_error(c.error), c.chinese);
  }
  store::set_message_language("");
}

// A digest file that does not parse refuses every download, even of an asset it would pin and
// one whose digest the release API publishes, and asks no server.
TEST_F(CoreInstallTest, AnUnparsableDigestFileRefusesEveryDownload) {
  const std::string good = testing::sha256_hex(mihomo_archive());
  serve("/direct/" + path_of(EngineKind::Mihomo), mihomo_archive());
  // Publishes the right digest, so that only the broken file can be the reason for the refusal.
  serve("/api", R"({"assets":[{"name":")" + asset_of(EngineKind::Mihomo) +
                    R"(","digest":"sha256:)" + good + R"("}]})");
  const PinnedCoreDigests broken =
      parse_core_digests(good + "  " + asset_of(EngineKind::Mihomo) + "\n" + good + "  " +
                         asset_of(EngineKind::Mihomo) + "\n");
  ASSERT_FALSE(broken);
  const struct {
    const char* language;
    std::string text;
  } cases[] = {
      {"en", "Refusing download: the build's core digest file does not parse (core digests line "
             "2: a second digest for " + asset_of(EngineKind::Mihomo) + ")"},
      {"zh", "内核摘要文件无法解析，拒绝下载（内核摘要文件第 2 行：" + asset_of(EngineKind::Mihomo) +
             " 的摘要重复）"},
  };
  for (const auto& c : cases) {
    store::set_message_language(c.language);
    // The file speaks only of mihomo, yet sing-box is refused with the same text, because the
    // problem lies in the file and not in one asset.
    for (const EngineKind engine : {EngineKind::Mihomo, EngineKind::SingBox}) {
      CoreInstallSetup plan = setup({direct()}, {});
      // Stores the error itself in the plan in place of a table. An empty table would instead lead
      // the install to the release API.
      plan.digests = broken;
      plan.release_api_url = server_.url("/api");
      const auto installed = install_core_binary(engine, plan);
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error(), c.text);
    }
  }
  // Covers the API as well as the direct source, since both are on this server.
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(binaries()));
}

TEST(CoreArchiveEntryTest, OnlyTheReleaseFolderOrTheBareName) {
  // A name matches if it is "sing-box" alone or lies directly in a folder whose name starts with
  // "sing-box-". So "sing-box/sing-box" fails for want of the hyphen, "Sing-box-1/sing-box"
  // because case counts, and the ".sig" entry because the file name must match to its end.
  const struct {
    std::string name;
    bool matches;
  } cases[] = {
      {"sing-box", true},          {"sing-box-1.14.1-linux-amd64/sing-box", true},
      {"sing-box-x/sing-box", true}, {"x/sing-box", false},
      {"sing-box/sing-box", false},  {"sing-box-1.14.1-linux-amd64/sing-box.sig", false},
      {"Sing-box-1/sing-box", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_core_archive_entry(c.name, EngineKind::SingBox), c.matches) << c.name;
  }
}

}  // namespace
}  // namespace korvalen::desktop
