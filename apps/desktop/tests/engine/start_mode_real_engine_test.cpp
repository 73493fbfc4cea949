// A sing-box start ends in the routing mode the program picked, though sing-box's cache file
// keeps the mode of its last run and starts in that one whatever the configuration's default
// mode says.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../../../../libs/korvalen-platform/tests/support/real_engines.h"
#include "controller/controller_client.h"
#include "engine/controller_endpoint.h"
#include "engine/start_chain.h"
#include "engine/stop_core.h"
#include "engine_test_support.h"
#include "korvalen/store/message_language.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using render::RoutingMode;
using testing::eventually;

// What the program renders for sing-box, as far as the mode goes: a mixed inbound, a direct
// outbound and the cache file.
constexpr const char* kSingBoxConfig = R"({
  "log": {"level": "info"},
  "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 1}],
  "outbounds": [{"type": "direct", "tag": "DIRECT"}],
  "route": {"final": "DIRECT"},
  "experimental": {"cache_file": {"enabled": true, "store_fakeip": false}}
})";

class SingBoxStartMode : public ::testing::Test {
 protected:
  void SetUp() override { store::set_message_language("en"); }
  void TearDown() override {
    (void)stop_core_locked(*manager_);
    // The readiness thread holds the manager until it ends.
    EXPECT_TRUE(eventually([&] { return manager_.use_count() == 1; }));
    store::set_message_language("");
  }

  // Starts sing-box for `mode` and waits until it runs; the mode its controller then reports.
  std::string start_in(RoutingMode mode) {
    render::RuntimeSettings settings;
    settings.engine = store::EngineKind::SingBox;
    settings.mixed_port = mixed_port_;
    settings.mode = mode;
    const auto started = start_core(manager_, std::string(kSingBoxConfig), settings, std::nullopt);
    if (!started) return "start failed: " + started.error().message;
    if (!eventually([&] { return core_state(*manager_).phase != CoreState::Phase::Starting; })) {
      return "still starting";
    }
    const CoreState reached = core_state(*manager_);
    if (reached.phase != CoreState::Phase::Running) return "not running: " + reached.message;
    return reported_mode();
  }

  std::string reported_mode() {
    const auto configs = controller_get_json(*controller_endpoint(*manager_), "/configs");
    if (!configs) return "GET /configs failed: " + configs.error();
    const json::Value* mode = configs->is_object() ? configs->find("mode") : nullptr;
    return mode != nullptr && mode->is_string() ? mode->string : "no mode in GET /configs";
  }

  testing::TempDir dir_;
  std::uint16_t mixed_port_ = testing::fresh_port();
  std::shared_ptr<EngineManager> manager_ =
      new_engine_manager(::korvalen::testing::real_sing_box(), dir_.path() / "runtime",
                         testing::test_start_settings(dir_.path()));
};

TEST_F(SingBoxStartMode, ASecondStartComesUpInThePickedModeNotTheOneTheCacheFileKept) {
  KV_REAL_ENGINE(::korvalen::testing::real_sing_box());
  struct Case {
    const char* set_while_running;  // what the user picked during the first run
    RoutingMode picked_at_restart;  // the program's mode at the next start
    const char* reported;           // sing-box's name of that mode
  };
  for (const Case& step : {Case{"global", RoutingMode::Rule, "Rule"},
                           Case{"direct", RoutingMode::Global, "Global"}}) {
    SCOPED_TRACE(step.set_while_running);
    ASSERT_EQ(start_in(RoutingMode::Rule), "Rule");
    const LoopbackControllerClient client(*controller_endpoint(*manager_));
    const auto patched = client.send(
        "PATCH", "/configs", std::string(R"({"mode":")") + step.set_while_running + "\"}");
    ASSERT_TRUE(patched && patched->status == 204);
    ASSERT_NE(reported_mode(), "Rule");
    ASSERT_TRUE(stop_core_locked(*manager_));

    EXPECT_EQ(start_in(step.picked_at_restart), step.reported);
    ASSERT_TRUE(stop_core_locked(*manager_));
  }
}

}  // namespace
}  // namespace korvalen::desktop
