// The commands that reach the running core, against the test engine: a switch hot-reloads and
// the engine serves the new profile's groups; a switch whose rendering fails leaves the store
// file and the running configuration as they were; removing the active profile switches or,
// for the last one, stops the core; a looping script override costs its budget and nothing else.

#include <gtest/gtest.h>

#include "../../engine/engine_test_support.h"
#include "../../support/recording_shell.h"
#include "../../support/shell_test_support.h"
#include "commands/profiles/profile_commands.h"
#include "controller/controller_client.h"
#include "engine/controller_endpoint.h"
#include "engine/core_status_callback.h"
#include "engine/engine_manager.h"
#include "engine/ensure_core_running.h"
#include "engine/stop_core.h"
#include "korvalen/json/json_to_nlohmann.h"
#include "korvalen/store/message_language.h"
#include "korvalen/store/store_persistence.h"
#include "transaction/transaction_steps.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Its only group is named Other, while the test profile serves Proxy, so the group names the
// engine answers with tell which profile it is running.
constexpr const char* kOtherProfile =
    "proxies:\n"
    "  - {name: JP-01, type: ss, server: 127.0.0.1, port: 8389, cipher: aes-128-gcm, "
    "password: pw}\n"
    "proxy-groups:\n"
    "  - {name: Other, type: select, proxies: [JP-01]}\n"
    "rules:\n"
    "  - MATCH,Other\n";

// The id also serves as the name, which is why the switching announcements checked below carry the
// same text in both fields.
store::Profile profile_record(std::string id, std::string content,
                              std::vector<std::string> overrides = {}) {
  store::Profile profile;
  profile.id = id;
  profile.name = id;
  profile.content = std::move(content);
  profile.override_ids = std::move(overrides);
  return profile;
}

// The name is copied from the member just filled, because the id parameter has already been moved
// from at that point.
store::OverrideDef override_record(std::string id, store::OverrideKind kind, std::string content) {
  store::OverrideDef override_def;
  override_def.id = std::move(id);
  override_def.name = override_def.id;
  override_def.kind = kind;
  override_def.enabled = true;
  override_def.content = std::move(content);
  return override_def;
}

// Runs the profile commands through a real dispatcher against a started test engine, with a
// recording shell in place of the windows. The app state exists only once start() has registered
// it, so state() and the helpers built on it must not be used before that.
class ProfileSwitchTest : public ::testing::Test {
 protected:
  // The language is fixed because the tests compare whole message texts.
  void SetUp() override {
    store::set_message_language("en");
    app_->manage(shell_.channel());
    register_profile_commands(dispatcher_);
  }
  void TearDown() override {
    // The state is missing when a test ended before start() registered it; then there is no core
    // to stop.
    if (const auto state = app_->state<AppState>()) {
      if (const auto manager = state->engine_manager_handle()) (void)stop_core_locked(*manager);
    }
    store::set_message_language("");
  }

  // p1 (the test profile, active), p2 (another group), broken (a merge override that is no
  // mapping), then the core started from it.
  void start() {
    store::StoreSchema schema = testing::store_with_test_profile(testing::fresh_port());
    schema.profiles.push_back(profile_record("p2", kOtherProfile));
    // Only the broken profile refers to this override, so p1 and p2 render without it, while
    // validating all overrides still reports it.
    schema.overrides.push_back(override_record("list", store::OverrideKind::Merge, "- a\n- b\n"));
    // The content is the same as that of p2, so the override is the one thing that can make this
    // profile fail.
    schema.profiles.push_back(profile_record("broken", kOtherProfile, {"list"}));
    testing::write_valid_geo_data(data_dir_ / "runtime");
    const fs::path mihomo = testing::install_test_engine(data_dir_ / "binaries", "mihomo", {});
    auto manager = new_engine_manager(mihomo, data_dir_ / "runtime",
                                      testing::test_start_settings(dir_.path()));
    // Attached before the core starts, so that the listener is in place for the status changes of
    // the start as well.
    set_engine_event_sink(*manager, make_core_status_listener(app_));
    AppStateParts parts;
    parts.data_dir = data_dir_;
    parts.store.handle.path = data_dir_ / "store.json";
    parts.store.handle.store = std::move(schema);
    parts.engine_manager = std::move(manager);
    app_->manage(std::make_shared<AppState>(*app_, std::move(parts)));
    // The file has to exist before the tests run, since they compare it before and after a
    // command. The store lock lasts for this statement alone and is released before the core is
    // started.
    ASSERT_TRUE(store::save_store(state().store.lock()->handle));
    ASSERT_TRUE(ensure_core_running(*app_));
    ASSERT_TRUE(wait_core_running(*app_));
  }

  AppState& state() { return *app_->state<AppState>(); }
  std::string store_file() { return testing::read_text(data_dir_ / "store.json"); }
  std::optional<std::string> applied() {
    return applied_config_text(*state().engine_manager_handle());
  }
  CoreState::Phase phase() { return state().engine_manager_handle()->core_state().phase; }
  std::string decisions() { return testing::read_text(data_dir_ / "runtime" / "core-decision.log"); }
  // The group names the running engine serves.
  std::vector<std::string> served_groups() {
    // A failure comes back as a single made-up group name, so the comparison in the test fails and
    // prints the reason.
    const auto endpoint = controller_endpoint(*state().engine_manager_handle());
    if (!endpoint) return {"no controller"};
    auto answer = controller_get_json(*endpoint, "/proxies");
    if (!answer) return {answer.error()};
    std::vector<std::string> names;
    // This JSON type keeps object keys sorted, so the names come back in alphabetical order and
    // not in that of the profile.
    const nlohmann::json proxies = json::to_nlohmann(*answer)["proxies"];
    for (const auto& [name, proxy] : proxies.items()) {
      // GLOBAL is a selector the engine adds by itself; it says nothing about which profile is
      // loaded.
      if (proxy.value("type", "") == "Selector" && name != "GLOBAL") names.push_back(name);
    }
    return names;
  }
  CommandReply call(const std::string& name, const Json& args) {
    return testing::call(dispatcher_, name, args.dump());
  }

  // The order of the members matters: data_dir_ is computed from dir_, the dispatcher refers to
  // the app, and destruction in reverse order removes the directory last.
  testing::TempDir dir_;
  fs::path data_dir_ = dir_.path() / "data";
  testing::RecordingShell shell_;
  std::shared_ptr<App> app_ = std::make_shared<App>();
  CommandDispatcher dispatcher_{*app_};
};

// The good switch comes first, so the failing one has to return to p2 and not merely to the state
// the core was started in.
TEST_F(ProfileSwitchTest, ASwitchHotReloadsAndABrokenProfileIsRolledBack) {
  start();
  ASSERT_EQ(served_groups(), std::vector<std::string>{"Proxy"});
  const CommandReply switched = call("set_active_profile", {{"id", "p2"}});
  ASSERT_TRUE(switched.ok) << switched.json;
  // The group names alone would look the same after a full restart; the decision log shows that
  // the change was a hot reload.
  EXPECT_NE(decisions().find("config change: HotReload"), std::string::npos) << decisions();
  EXPECT_EQ(served_groups(), std::vector<std::string>{"Other"});
  EXPECT_EQ(state().store.lock()->handle.store.active_profile, "p2");

  // Both snapshots are taken after the switch to p2. The text of the file is compared, so even a
  // rewrite with different formatting would be noticed.
  const std::string file_before = store_file();
  const auto config_before = applied();
  const CommandReply refused = call("set_active_profile", {{"id", "broken"}});
  ASSERT_FALSE(refused.ok);
  const std::string text = Json::parse(refused.json);
  EXPECT_TRUE(text.starts_with("Switch failed; restored previous state: ")) << text;
  EXPECT_NE(text.find("Top level of a merge override must be a YAML mapping"), std::string::npos)
      << text;
  EXPECT_EQ(store_file(), file_before);
  EXPECT_EQ(applied(), config_before);
  EXPECT_EQ(state().store.lock()->handle.store.active_profile, "p2");
  EXPECT_EQ(phase(), CoreState::Phase::Running);
  EXPECT_EQ(served_groups(), std::vector<std::string>{"Other"});
  // Work waiting on the main context has to run before the recorder is read, or events still
  // queued there would be missing.
  testing::drain_main_context();
  // One payload for two calls: the refused switch begins and ends, but never reports a switched
  // profile.
  EXPECT_EQ(shell_.payloads("main", "profile://switched"),
            std::vector<std::string>{testing::quoted("p2")});
  // Both switches are announced to the windows when they begin and when they end.
  std::vector<nlohmann::json> announced;
  // Parsing the payloads makes the comparison independent of key order and spacing.
  for (const std::string& payload : shell_.payloads("main", "profile://switching")) {
    announced.push_back(nlohmann::json::parse(payload));
  }
  using Announced = std::vector<nlohmann::json>;
  // The ok field appears only once a switch has ended. The extra parentheses keep the macro from
  // splitting the list at its commas.
  EXPECT_EQ(announced, (Announced{
                           {{"id", "p2"}, {"name", "p2"}, {"ended", false}},
                           {{"id", "p2"}, {"name", "p2"}, {"ended", true}, {"ok", true}},
                           {{"id", "broken"}, {"name", "broken"}, {"ended", false}},
                           {{"id", "broken"}, {"name", "broken"}, {"ended", true}, {"ok", false}},
                       }));
}

TEST_F(ProfileSwitchTest, RemovingTheActiveProfileSwitchesAndTheLastStopsTheCore) {
  start();
  // The profiles stand in the order p1, p2, broken; with p1 gone, p2 becomes the active one.
  ASSERT_TRUE(call("remove_profile", {{"id", "p1"}}).ok);
  EXPECT_EQ(state().store.lock()->handle.store.active_profile, "p2");
  EXPECT_EQ(served_groups(), std::vector<std::string>{"Other"});
  // This has to go before p2: otherwise p2 would not be the last profile, and the removal below
  // would not be the one that stops the core.
  ASSERT_TRUE(call("remove_profile", {{"id", "broken"}}).ok) << "not active: store only";
  // Read while the child is still there; after the removal only the number remains to check the
  // process by.
  const auto pid = state().engine_manager_handle()->state.lock()->child->pid();
  ASSERT_TRUE(call("remove_profile", {{"id", "p2"}}).ok);
  EXPECT_EQ(phase(), CoreState::Phase::Stopped);
  EXPECT_TRUE(pid_has_exited(static_cast<std::uint32_t>(pid)));
  EXPECT_FALSE(state().change_in_progress.load());
  // A copy, so the lock is not held during the checks that follow.
  const store::StoreSchema left = state().store.lock()->handle.store;
  EXPECT_TRUE(left.profiles.empty());
  EXPECT_FALSE(left.active_profile);
  EXPECT_EQ(left, store::parse_store(store_file()).value());
  testing::drain_main_context();
  // The second payload is an empty JSON string: no profile is active any more. Removing the
  // inactive one sent nothing.
  EXPECT_EQ(shell_.payloads("main", "profile://switched"),
            (std::vector<std::string>{testing::quoted("p2"), "\"\""}));
  // Only the removal that switched to another profile is announced as a switch.
  std::vector<nlohmann::json> announced;
  for (const std::string& payload : shell_.payloads("main", "profile://switching")) {
    announced.push_back(nlohmann::json::parse(payload));
  }
  EXPECT_EQ(announced, (std::vector<nlohmann::json>{
                           {{"id", "p2"}, {"name", "p2"}, {"ended", false}},
                           {{"id", "p2"}, {"name", "p2"}, {"ended", true}, {"ok", true}},
                       }));
  // Only the last status is checked, because how many were sent on the way there is not fixed.
  const auto statuses = shell_.payloads("main", "core://status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(Json::parse(statuses.back())["state"], "Stopped");
}

TEST_F(ProfileSwitchTest, ALoopingScriptCostsTheBudgetAndNothingElse) {
  start();
  {
    // The scope releases the store before the commands below need it. The two overrides are added
    // in memory only; nothing is written to the file here.
    auto live = state().store.lock();
    live->handle.store.overrides.push_back(override_record(
        "loop", store::OverrideKind::Script, "function main(config) { for (;;) {} }"));
    // A valid override behind the looping one, whose result shows whether validation went on after
    // the script was stopped.
    live->handle.store.overrides.push_back(
        override_record("after", store::OverrideKind::Merge, "mode: rule\n"));
  }
  const CommandReply validated = call("validate_overrides", Json::object());
  ASSERT_FALSE(validated.ok);
  const CommandReply listed = call("list_overrides", Json::object());
  ASSERT_TRUE(listed.ok);
  const Json overrides = Json::parse(listed.json);
  // One override from start() and the two added above, in that order.
  ASSERT_EQ(overrides.size(), 3u);
  EXPECT_EQ(overrides[0]["last_error"], "Top level of a merge override must be a YAML mapping");
  // The worker's own loop watchdog usually stops the script first, and the next override still
  // runs; on a loaded machine the run's deadline may come first, and then the next override is
  // not tried at all.
  const std::string loop_error = overrides[1].value("last_error", "");
  // Here the count is three: the list, the loop, and the override behind it that was never tried.
  // In the other branch it is two, because the last one was validated and passed.
  if (loop_error == "Execution timed out (5s); script terminated") {
    EXPECT_EQ(Json::parse(validated.json), "3 override(s) failed validation");
    EXPECT_EQ(overrides[2]["last_error"],
              "Not validated: override processing budget exhausted; reduce scripts or disable "
              "slow ones and retry");
  } else {
    EXPECT_EQ(loop_error,
              "Script exceeded execution budget (input/loop/recursion/memory/output limit) and "
              "was terminated");
    EXPECT_EQ(Json::parse(validated.json), "2 override(s) failed validation");
    EXPECT_FALSE(overrides[2].contains("last_error"));
  }
  // The overrides were added to memory alone, so this equality also shows that the commands wrote
  // the store to disk.
  EXPECT_EQ(state().store.lock()->handle.store, store::parse_store(store_file()).value());
  EXPECT_EQ(state().store.lock()->handle.store.profiles.size(), 3u);
  EXPECT_EQ(phase(), CoreState::Phase::Running);
}

}  // namespace
}  // namespace korvalen::desktop
