// A subscription update while the core is stopped, judged by the real mihomo and the real
// sing-box at the pinned versions: content the engine refuses (a group that names a node nobody
// defined) never replaces the stored content, and the profile shows the engine's reason, by the
// update now and by the scheduler's automatic update alike, as a refused update of a running core
// does; content it takes is saved; without any engine installed the update is saved as before.
// The subscription is served on loopback.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "../../../../libs/korvalen-platform/tests/support/real_engines.h"
#include "../../../../libs/korvalen-platform/tests/support/scoped_env.h"
#include "../engine/engine_test_support.h"
#include "../updates/updates_test_support.h"
#include "engine/engine_manager.h"
#include "engine/ensure_core_running.h"
#include "korvalen/time/clock.h"
#include "real_mihomo_support.h"
#include "updates/profile_update.h"
#include "updates/update_scheduler.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using platform::testing::LoopbackServer;
using platform::testing::Response;
using testing::EngineCase;

constexpr const char* kStored =
    "proxies: []\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [DIRECT]}\n"
    "rules:\n"
    "  - MATCH,Proxy\n";
constexpr const char* kTaken =
    "proxies: []\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [DIRECT]}\n"
    "  - {name: Second, type: select, proxies: [DIRECT]}\n"
    "rules:\n"
    "  - MATCH,Second\n";
// Content that reads as a subscription and that the engine refuses to run.
constexpr const char* kMissingNode =
    "proxies: []\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [Gone]}\n"
    "rules:\n"
    "  - MATCH,Proxy\n";
constexpr const char* kShortKey =
    "proxies:\n"
    "  - {name: S, type: ss, server: 127.0.0.1, port: 1, cipher: 2022-blake3-aes-128-gcm, "
    "password: short}\n"
    "rules:\n"
    "  - MATCH,S\n";

struct RefusedCase {
  const char* name;
  const char* content;
  std::string reason;  // what the profile shows
  bool by_engine;      // false: the conversion the start runs refuses it before the engine
};

std::vector<RefusedCase> refused_cases(store::EngineKind engine) {
  const std::string failed = "Switch failed; restored previous state: ";
  if (engine == store::EngineKind::Mihomo) {
    return {{"a group names a node nobody defined", kMissingNode,
             failed + "mihomo refused the new configuration: proxy group[0]: Proxy: 'Gone' not "
                      "found",
             true},
            {"a 2022 cipher whose key is no key", kShortKey,
             failed + "mihomo refused the new configuration: proxy 0: ss 127.0.0.1:1 cipher: "
                      "2022-blake3-aes-128-gcm initialize error: decode key: illegal base64 data "
                      "at input byte 4",
             true}};
  }
  return {
      {"a group names a node nobody defined", kMissingNode,
       failed + "invalid yaml: Policy group \"Proxy\" references unknown member \"Gone\"", false},
      {"a 2022 cipher whose key is no key", kShortKey,
       failed + "sing-box refused the new configuration: initialize outbound[0]: decode key: "
                "illegal base64 data at input byte 4",
       true}};
}

class StoppedCoreUpdateRealEngine : public ::testing::TestWithParam<EngineCase> {
 protected:
  StoppedCoreUpdateRealEngine() : app_(make_store()) {
    fs::create_directories(runtime_dir());
    app_.save();
  }
  void SetUp() override { KV_REAL_ENGINE(GetParam().binary()); }

  store::StoreSchema make_store() {
    store::StoreSchema store = store::default_store();
    store.engine.engine = GetParam().engine;
    store::Profile profile;
    profile.id = "sub";
    profile.name = "Subscription";
    profile.kind = store::ProfileKind::Remote;
    profile.url = server_.url("/sub");
    profile.content = kStored;
    profile.update_interval_min = 60;
    store.profiles.push_back(profile);
    store.active_profile = "sub";
    return store;
  }
  fs::path runtime_dir() { return app_.dir.path() / "runtime"; }
  // The engine in the data directory's binaries/ and a manager for it, its core stopped.
  void install_engine() {
    const fs::path binary = testing::install_real_engine(
        GetParam().binary(), app_.dir.path() / "binaries", GetParam().executable);
    *app_.state().engine_manager.lock() =
        new_engine_manager(binary, runtime_dir(), testing::test_start_settings(app_.dir.path()));
  }
  void serve(std::string content) {
    server_.set_handler([content](const auto&) { return Response::text(200, content); });
  }
  Result<store::Profile, std::string> update_now() {
    return update_profile_and_apply(*app_.app, app_.state(), "sub");
  }
  const store::Profile& stored() {
    live_ = app_.live();
    return live_.profiles.front();
  }
  std::string decisions() { return testing::read_text(runtime_dir() / "core-decision.log"); }

  LoopbackServer server_;
  testing::UpdatesApp app_;
  store::StoreSchema live_;
};

TEST_P(StoppedCoreUpdateRealEngine, ContentTheEngineRefusesIsNotStoredAndTheProfileSaysWhy) {
  install_engine();
  for (const RefusedCase& c : refused_cases(GetParam().engine)) {
    SCOPED_TRACE(c.name);
    serve(c.content);
    const auto updated = update_now();
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), c.reason);
    EXPECT_EQ(stored().content, kStored);
    ASSERT_TRUE(stored().last_update);
    EXPECT_FALSE(stored().last_update->ok);
    EXPECT_EQ(stored().last_update->detail, c.reason);
    EXPECT_EQ(app_.on_disk(), app_.live());
    if (c.by_engine) {
      EXPECT_NE(decisions().find("config check: refused by " +
                                 (app_.dir.path() / "binaries" / GetParam().executable).string()),
                std::string::npos)
          << decisions();
    }
  }
  // The scheduler's automatic update takes the same road, and its notice carries the reason.
  serve(kShortKey);
  UpdateSchedulerDeps deps = default_update_scheduler_deps(*app_.app, app_.state());
  run_update_pass(*app_.app, app_.state(), deps);
  EXPECT_EQ(stored().content, kStored);
  const std::string reason = refused_cases(GetParam().engine).back().reason;
  EXPECT_EQ(stored().last_update->detail, reason);
  std::vector<std::string> details;
  for (const Notice& notice : app_.notices()) {
    if (notice.code == "profile.updateFailed") details.push_back(notice.details);
  }
  EXPECT_EQ(details, std::vector<std::string>{reason});
  EXPECT_FALSE(fs::exists(runtime_dir() / "config.yaml")) << "the live file is never written";
}

TEST_P(StoppedCoreUpdateRealEngine, ContentTheEngineTakesIsStored) {
  install_engine();
  serve(kTaken);
  const auto updated = update_now();
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(stored().content, kTaken);
  EXPECT_TRUE(stored().last_update->ok);
  EXPECT_EQ(app_.on_disk(), app_.live());
  EXPECT_NE(decisions().find("config check: accepted by " +
                             (app_.dir.path() / "binaries" / GetParam().executable).string()),
            std::string::npos)
      << decisions();
}

// Nothing can judge the content: it is stored as it always was, and the decision log says that
// it went unchecked.
TEST_P(StoppedCoreUpdateRealEngine, WithoutAnEngineInstalledTheUpdateIsStoredUnchecked) {
  const platform::testing::ScopedEnv path("PATH", (app_.dir.path() / "no-engines").string());
  const platform::testing::ScopedEnv named(kMihomoBinaryVariable, nullptr);
  ASSERT_FALSE(locate_core_binary(app_.dir.path(), GetParam().executable));
  serve(kShortKey);
  const auto updated = update_now();
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(stored().content, kShortKey);
  EXPECT_NE(decisions().find("config check: no engine installed; saved unchecked"),
            std::string::npos)
      << decisions();
}

INSTANTIATE_TEST_SUITE_P(Engines, StoppedCoreUpdateRealEngine,
                         ::testing::ValuesIn(testing::kRealEngines),
                         [](const auto& engine) { return std::string(engine.param.label); });

}  // namespace
}  // namespace korvalen::desktop
