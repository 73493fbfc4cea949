// A configuration the real mihomo refuses on a hot reload: it answers PUT /configs with 400 and
// its parse error as {"message": …}, and goes on running what it ran. The change fails with that
// reason and leaves the core alone: the same process, the same configuration, still carrying
// traffic, and no restart.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "../../../../libs/korvalen-platform/tests/support/real_engines.h"
#include "../engine/engine_test_support.h"
#include "app/app_state.h"
#include "engine/engine_manager.h"
#include "engine/ensure_core_running.h"
#include "engine/stop_core.h"
#include "korvalen/store/message_language.h"
#include "korvalen/store/store_persistence.h"
#include "real_mihomo_support.h"
#include "transaction/config_change.h"
#include "transaction/transaction_steps.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using platform::testing::LoopbackServer;
using platform::testing::Request;
using platform::testing::Response;

// Runs one refused profile switch against a live core and judges it by comparison. It builds a
// store with a working profile and a second one the engine cannot load, starts the core through
// the app state, and records the manager handle, process id and applied configuration text. One
// configuration change then activates the second profile, and its error, the decision log, the
// recorded values, the file on disk, the store and a proxied request are checked in turn.
TEST(RealMihomoReload, ARefusedConfigurationKeepsTheRunningCoreAndGivesTheEnginesReason) {
  KV_REAL_ENGINE(korvalen::testing::real_mihomo());
  // The error text is compared word for word below, so the message language has to be fixed first.
  store::set_message_language("en");
  testing::TempDir dir;
  const fs::path data_dir = dir.path() / "data";
  LoopbackServer site;
  site.set_handler([](const Request&) { return Response::text(200, "the loopback site"); });
  const std::string site_url = "http://127.0.0.1:" + std::to_string(site.port()) + "/";
  const std::uint16_t mixed_port = testing::fresh_port();

  store::StoreSchema schema = testing::store_with_test_profile(mixed_port);
  schema.profiles.front().content = testing::kDirectProfile;
  store::Profile refused;
  refused.id = "p2";
  refused.name = "Names a group nobody defined";
  // The direct profile ends inside its rules list, so the appended line becomes one more rule of
  // that list.
  refused.content = std::string(testing::kDirectProfile) + "  - MATCH,Nowhere\n";
  schema.profiles.push_back(refused);
  StartSettings start = testing::test_start_settings(dir.path());
  start.fetch_geo_data = false;
  const fs::path binary =
      testing::install_real_mihomo(korvalen::testing::real_mihomo(), data_dir / "binaries");
  auto app = std::make_shared<App>();
  AppStateParts parts;
  parts.data_dir = data_dir;
  parts.store.handle.path = data_dir / "store.json";
  parts.store.handle.store = std::move(schema);
  parts.engine_manager = new_engine_manager(binary, data_dir / "runtime", start);
  app->manage(std::make_shared<AppState>(*app, std::move(parts)));
  AppState& state = *app->state<AppState>();
  ASSERT_TRUE(store::save_store(state.store.lock()->handle));
  ASSERT_TRUE(ensure_core_running(*app));
  ASSERT_TRUE(wait_core_running(*app));
  const auto manager = state.engine_manager_handle();
  const auto pid = running_core_pid(*manager);
  const auto running = applied_config_text(*manager);

  // The mutation itself always succeeds, so a failed change comes from a later step.
  const ConfigMutation activate = [](store::StoreSchema& store) -> Result<void, std::string> {
    store.active_profile = "p2";
    return {};
  };
  const auto changed = run_config_change(*app, state, ConfigChange{activate, activate});
  ASSERT_FALSE(changed);
  // The reason is built in layers: the outcome of the switch, the failed step with its HTTP
  // status, then the engine's own message. The profile's second rule would be index 1 by itself;
  // index 5 counts four more rules ahead of it in the configuration sent.
  EXPECT_EQ(changed.error(),
            "Switch failed; restored previous state: reload config: HTTP 400: rules[5] "
            "[MATCH,Nowhere] error: proxy [Nowhere] not found");

  const std::string decisions = testing::read_text(data_dir / "runtime" / "core-decision.log");
  EXPECT_NE(decisions.find("config change: HotReload"), std::string::npos) << decisions;
  // The search begins at the change's entry, so a spawn logged before it does not count.
  EXPECT_EQ(decisions.find("spawned: ", decisions.find("config change")), std::string::npos)
      << "no core was started for the change: " << decisions;
  EXPECT_EQ(state.engine_manager_handle(), manager);
  EXPECT_EQ(running_core_pid(*manager), pid);
  EXPECT_EQ(manager->core_state().phase, CoreState::Phase::Running);
  EXPECT_EQ(applied_config_text(*manager), running);
  // A refused text must not stay in this file either, because a respawned core starts from it.
  EXPECT_EQ(testing::read_text(data_dir / "runtime" / "config.yaml"), running.value_or(""));
  EXPECT_EQ(state.store.lock()->handle.store.active_profile, "p1");
  // A failed fetch returns its cause as text, so a mismatch here prints why.
  EXPECT_EQ(testing::fetch_through_mixed_port(mixed_port, site_url), "the loopback site");

  EXPECT_TRUE(stop_core_locked(*manager));
  store::set_message_language("");
}

}  // namespace
}  // namespace korvalen::desktop
