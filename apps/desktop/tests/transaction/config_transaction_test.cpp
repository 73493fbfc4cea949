// The configuration change against the real test engine: the apply modes, the hot reload and its
// fall-backs, the outbound check, the failed saves and the restore road. Every fault ends with
// nothing lost: the store file and the live store agree, the core runs the previous
// configuration or was restarted from the old store, the change flag is down, both status
// events went out, and a following change works.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <latch>
#include <regex>
#include <thread>

#include "../engine/engine_test_support.h"
#include "../support/recording_shell.h"
#include "../support/shell_test_support.h"
#include "app/app_state.h"
#include "commands/proxies/node_delay.h"
#include "engine/core_descriptor.h"
#include "engine/core_status_callback.h"
#include "engine/engine_manager.h"
#include "engine/ensure_core_running.h"
#include "engine/stop_core.h"
#include "korvalen/platform/files.h"
#include "korvalen/platform/proxy_settings.h"
#include "korvalen/platform/unique_fd.h"
#include "korvalen/store/message_language.h"
#include "korvalen/store/store_persistence.h"
#include "sysproxy/sysproxy_manager.h"
#include "sysproxy/takeover.h"
#include "sysproxy/takeover_steps.h"
#include "transaction/config_change.h"
#include "transaction/transaction_steps.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs configuration changes against a mihomo test engine in a process of its own, whose answers
// and failures a behaviour file scripts. A test calls start() to install the engine, save the
// store and bring the core up, then makes one change and compares the error text, the decision
// log, the core's pid, the applied configuration and the store with what they were before. The
// behaviour file is read when an engine starts, so it must be rewritten before the restart it is
// meant for. The second fixture adds a system proxy takeover on a private KDE settings file, to
// check that settings and core move, or stay, together. Most tests end with the common checks and
// one more change, which shows that the failure left nothing blocked.
Result<void, std::string> toggle_unified_delay(store::StoreSchema& store) {
  store.engine.unified_delay = !store.engine.unified_delay;
  return {};
}

// `text` with every time a failure text measured ("480 ms", "2.5 s") written as "T".
std::string without_times(const std::string& text) {
  // The space before "ms" is required: "480 ms" becomes "T", while the engine's own "total time:
  // 1ms" stays as it is and can be compared literally.
  static const std::regex measured(R"(\d+ ms|\d+\.\d s)");
  return std::regex_replace(text, measured, "T");
}

// The port of "the controller 127.0.0.1:<port>" in `text`, 0 when it names none.
std::uint16_t controller_port_of(const std::string& text) {
  static const std::regex named(R"(the controller 127\.0\.0\.1:(\d+))");
  std::smatch found;
  if (!std::regex_search(text, found, named)) return 0;
  return static_cast<std::uint16_t>(std::stoul(found[1].str()));
}

// SetUp only prepares the app; the AppState and the core come from start(), so a test can choose
// the engine's behaviour, and a derived fixture can set sysproxy_, before they exist.
class ConfigTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::set_message_language("en");
    app_->manage(shell_.channel());
    auto hooks = std::make_shared<CoreStatusHooks>();
    // Counts the system proxy's status events; expect_settled compares the count with the number
    // of changes made.
    hooks->emit_sysproxy_status = [this](App&) { ++sysproxy_events_; };
    app_->manage(hooks);
  }
  // A test that was skipped before start() has no AppState. Otherwise the core is stopped here,
  // while its folder still exists: dir_ is removed only when the fixture is destroyed, after
  // TearDown.
  void TearDown() override {
    if (const auto state = app_->state<AppState>()) {
      if (const auto manager = state->engine_manager_handle()) (void)stop_core_locked(*manager);
    }
    store::set_message_language("");
  }

  // Installs the mihomo test engine with `behaviour`, saves the store once and starts the core.
  void start(const nlohmann::json& behaviour = {}) {
    // Written before the engine is started for the first time, into the runtime folder that the
    // manager is given below.
    testing::write_valid_geo_data(data_dir_ / "runtime");
    const fs::path mihomo =
        testing::install_test_engine(data_dir_ / "binaries", "mihomo", behaviour);
    auto manager = new_engine_manager(mihomo, data_dir_ / "runtime",
                                      testing::test_start_settings(dir_.path()));
    // Connected before the core starts, so the events of the first start are recorded too.
    set_engine_event_sink(*manager, make_core_status_listener(app_));
    AppStateParts parts;
    parts.data_dir = data_dir_;
    parts.store.handle.path = data_dir_ / "store.json";
    parts.store.handle.store = testing::store_with_test_profile(mixed_port_);
    parts.engine_manager = std::move(manager);
    parts.sysproxy = sysproxy_;
    app_->manage(std::make_shared<AppState>(*app_, std::move(parts)));
    {
      // The lock ends with this block, before the core is started. As the file exists from here
      // on, the first change already has an old store to keep in a snapshot.
      auto live = state().store.lock();
      ASSERT_TRUE(store::save_store(live->handle));
    }
    // The start is requested first and then waited for, so a test begins with a core that is ready
    // to take a reload.
    ASSERT_TRUE(ensure_core_running(*app_));
    ASSERT_TRUE(wait_core_running(*app_));
  }
  // What a start whose core ends with the engine's `error` line says, times as without_times
  // writes them.
  std::string ended_with(const std::string& how, const std::string& error) const {
    return "Core failed to start: the core ended T after it was started (" + how + "): " + error +
           " (see " + (fs::absolute(data_dir_) / "runtime" / "core-stdio.log").string() + ")";
  }
  // Rewrites the behaviour file the next engine start reads.
  void behave(const nlohmann::json& behaviour) {
    // A running engine keeps the behaviour it started with; only a later start sees this text.
    testing::write_file(data_dir_ / "binaries" / "test-engine.json", behaviour.dump());
  }

  // Valid only after start(), which creates the AppState.
  AppState& state() { return *app_->state<AppState>(); }
  // Returns a copy, so a test can keep it across a change and compare without holding the store's
  // lock.
  store::StoreSchema live() { return state().store.lock()->handle.store; }
  store::StoreSchema on_disk() {
    return store::parse_store(testing::read_text(data_dir_ / "store.json")).value();
  }
  // The configuration text that the manager holds as applied; it is compared with config.yaml and
  // with the text from before a change.
  std::optional<std::string> applied() {
    return applied_config_text(*state().engine_manager_handle());
  }
  CoreState core() { return state().engine_manager_handle()->core_state(); }
  std::optional<std::uint32_t> core_pid() {
    const auto manager = state().engine_manager_handle();
    const auto record = manager->state.lock();
    // The child handle comes first; without one the recorded pid counts, as in the test that drops
    // the handle. With neither there is no value.
    if (record->child) return static_cast<std::uint32_t>(record->child->pid());
    return record->core_pid;
  }
  std::string decisions() {
    return testing::read_text(data_dir_ / "runtime" / "core-decision.log");
  }
  // How often the tray's proxy cache was emptied: its revision starts at 0 and only that counts
  // it up.
  std::uint64_t tray_resets() { return state().tray_node_context.lock()->revision; }
  std::vector<std::string> core_events() {
    // Events wait in the main context until it is run, so it is emptied before the recorded
    // payloads are read.
    testing::drain_main_context();
    return shell_.payloads("main", "core://status");
  }

  // The same mutation serves as candidate and commit. The generous default keeps a slow machine
  // from turning a reload into a restart; only the test of a late answer passes a short limit.
  Result<void, std::string> change(const ConfigMutation& mutation,
                                   std::chrono::milliseconds reload_timeout = 60s) {
    ConfigChange request{mutation, mutation};
    request.reload_timeout = reload_timeout;
    return run_config_change(*app_, state(), request);
  }

  // What every change leaves, whatever its outcome.
  // The files a change writes beside the store and the core's configuration before putting
  // them in place (".{name}.{pid}.{nanos}.{seq}.tmp") that are still there.
  std::vector<std::string> staged_leftovers() const {
    std::vector<std::string> names;
    for (const fs::path& dir : {data_dir_, data_dir_ / "runtime"}) {
      for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().native();
        // A finished change has renamed or removed its staged files, so a name of this shape means
        // that one was left behind.
        if (name.starts_with(".") && name.ends_with(".tmp")) names.push_back(name);
      }
    }
    return names;
  }
  // `changes` is the number of changes since start(), failed ones included, as each sends one
  // system proxy event. It must be called before expect_next_change_works, which makes one more
  // change.
  void expect_settled(int changes) {
    EXPECT_FALSE(state().change_in_progress.load());
    EXPECT_EQ(staged_leftovers(), std::vector<std::string>());
    EXPECT_EQ(sysproxy_events_.load(), changes);
    const auto events = core_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(live(), on_disk()) << "the live store is what the file holds";
  }
  // A following change succeeds and lands in the store.
  void expect_next_change_works() {
    // Read afresh, because the change before may have been kept or rolled back; the toggle must
    // flip whichever value is there now.
    const bool before = live().engine.unified_delay;
    const auto next = change(toggle_unified_delay);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(live().engine.unified_delay, !before);
    EXPECT_EQ(on_disk().engine.unified_delay, !before);
  }

  // `primary` lists the answers of the first probe URL in the order it is asked; the other URL
  // always fails, so the list alone decides whether the outbound counts as reachable.
  void outbound_case(const nlohmann::json& primary, const std::string& expected) {
    // The rendered configuration names the node with its region flag.
    start({{"delays",
            {{"\U0001F1ED\U0001F1F0|HK-01",
              {{"https://www.gstatic.com/generate_204", primary}, {"*", "error"}}}}}});
    const auto previous = applied();
    const store::StoreSchema before = live();
    // A DNS change is among those after which the outbound is checked. The toggle of the following
    // change is not, so that one succeeds even where the node still fails.
    const ConfigMutation custom_dns = [](store::StoreSchema& store) -> Result<void, std::string> {
      store.dns.mode = store::DnsMode::Custom;
      store.dns.direct_nameservers = {"1.1.1.1"};
      return {};
    };
    const auto changed = change(custom_dns);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), expected);
    EXPECT_NE(decisions().find("config change: HotReload"), std::string::npos);
    // The log line above shows that the new text was reloaded, so equality here means that a
    // second reload brought the old one back.
    EXPECT_EQ(applied(), previous) << "the previous configuration was reloaded";
    EXPECT_EQ(live(), before);
    expect_settled(1);
    expect_next_change_works();
  }

  testing::TempDir dir_;
  fs::path data_dir_ = dir_.path() / "data";
  std::uint16_t mixed_port_ = testing::fresh_port();
  // Empty here, so these changes run without a takeover; the derived fixture sets it before
  // start() hands it to the AppState.
  std::shared_ptr<SysProxyManager> sysproxy_;
  testing::RecordingShell shell_;
  std::shared_ptr<App> app_ = std::make_shared<App>();
  // Atomic because some tests run their changes on threads of their own, from which the hook may
  // be called.
  std::atomic<int> sysproxy_events_{0};
};

// The same pid together with another applied text proves a reload: a restart would have changed
// both.
TEST_F(ConfigTransactionTest, ARunningMihomoTakesARuleLevelChangeByHotReload) {
  start();
  const auto pid = core_pid();
  const auto previous = applied();
  const bool unified = live().engine.unified_delay;
  *state().delay_batch.lock() = std::make_shared<NodeDelayBatch>();       // a delay test is open
  *state().tray_node_context.lock() = TrayNodeContext{"Proxy", true, 0};  // the tray's cache
  ASSERT_TRUE(change(toggle_unified_delay));
  EXPECT_EQ(*state().delay_batch.lock(), nullptr) << "the open delay-test batch is closed";
  EXPECT_NE(decisions().find("config change: HotReload"), std::string::npos);
  EXPECT_EQ(core_pid(), pid) << "reloaded, not restarted";
  EXPECT_NE(applied(), previous);
  // The file must follow the reload, or a later start from it would bring back the old
  // configuration.
  EXPECT_EQ(testing::read_text(data_dir_ / "runtime" / "config.yaml"), *applied());
  EXPECT_NE(live().engine.unified_delay, unified);
  // The cache was seeded with revision 0, so 1 means that it was emptied exactly once.
  EXPECT_EQ(tray_resets(), 1u);
  {
    const auto cache = state().tray_node_context.lock();
    EXPECT_EQ(cache->group, "") << "the tray's proxy cache is emptied";
    EXPECT_FALSE(cache->filled);
  }
  EXPECT_EQ(state().config_revision.load(), 1u);
  expect_settled(1);
}

// The files are compared byte for byte with what the ordinary writers produce, so a shorter way of
// writing them during a reload cannot drift from the format. Both ways of committing are covered,
// the candidate taken as it is and the mutation replayed.
TEST_F(ConfigTransactionTest, AReloadedChangeLeavesTheFilesASaveAndADescriptorWriteWouldLeave) {
  struct Case {
    const char* name;
    bool write_meanwhile;  // another writer changes the live store before the commit
  };
  start();
  for (const Case& c : {Case{"candidate taken", false}, Case{"mutation replayed", true}}) {
    SCOPED_TRACE(c.name);
    // Put into the live store before the change starts, so it belongs to the copy and does not
    // count as a write made meanwhile.
    state().store.lock()->handle.store.overrides.push_back(
        {"o" + std::string(c.name), "stale", store::OverrideKind::Merge, false, "", "old error"});
    int runs = 0;
    const ConfigMutation add_rule = [&](store::StoreSchema& store) -> Result<void, std::string> {
      // The write falls between the copy and the commit; the replay, run 2, must keep "dark" and
      // add the rule on top.
      if (++runs == 1 && c.write_meanwhile) state().store.lock()->handle.store.ui.theme = "dark";
      store.user_rules.push_back({std::to_string(store.user_rules.size()),
                                  store::UserRuleKind::Domain, "a.example", "DIRECT", true});
      return {};
    };
    ConfigChange request{add_rule, add_rule};
    request.commit_takes_candidate = true;
    ASSERT_TRUE(run_config_change(*app_, state(), request));
    EXPECT_EQ(runs, c.write_meanwhile ? 2 : 1);
    EXPECT_NE(decisions().find("config change: HotReload"), std::string::npos);
    const store::StoreSchema now = live();
    EXPECT_EQ(now.ui.theme, c.write_meanwhile ? "dark" : store::default_store().ui.theme);
    // The cleared errors must reach the live store on both ways, also when the candidate that was
    // rendered is thrown away for a replay.
    for (const store::OverrideDef& override_def : now.overrides) {
      EXPECT_FALSE(override_def.last_error) << "a rendered change clears the override errors";
    }
    EXPECT_EQ(testing::read_text(data_dir_ / "store.json"), store::serialize_store(now).value());
    const fs::path runtime = data_dir_ / "runtime";
    const auto descriptor = read_core_descriptor(runtime);
    ASSERT_TRUE(descriptor);
    // The descriptor must name the running process and the text it runs; the comparisons below tie
    // that text to the applied one and to config.yaml.
    EXPECT_EQ(descriptor->pid, core_pid());
    EXPECT_EQ(descriptor->config, applied());
    EXPECT_EQ(descriptor->config, testing::read_text(runtime / "config.yaml"));
    EXPECT_EQ(testing::read_text(runtime / "core-descriptor.json"),
              format_core_descriptor(*descriptor));
    EXPECT_EQ(staged_leftovers(), std::vector<std::string>());
  }
  EXPECT_EQ(live().user_rules.size(), 2u);
  // Each of the two changes kept the store file it replaced.
  EXPECT_EQ(store::list_snapshots(data_dir_ / "store.json").value().size(), 2u);
}

// A core that refuses the text (400) still runs the previous configuration: nothing is restarted
// or reloaded back, and the engine's own reason reaches the user.
TEST_F(ConfigTransactionTest, ARefusedReloadKeepsTheRunningCoreAndGivesTheEnginesReason) {
  // The script refuses one reload only, so the change at the end is accepted by the same process.
  start(
      {{"reloads", {{{"reject", "rules[4] [MATCH,Nowhere] error:\n proxy [Nowhere] not found"}}}}});
  const auto pid = core_pid();
  const auto previous = applied();
  const store::StoreSchema before = live();
  const auto changed = change(toggle_unified_delay);
  ASSERT_FALSE(changed);
  // The engine's reason has a line break and a space after "error:"; in the message they become a
  // single space, so the text stays on one line.
  EXPECT_EQ(changed.error(),
            "Switch failed; restored previous state: reload config: HTTP 400: rules[4] "
            "[MATCH,Nowhere] error: proxy [Nowhere] not found");
  EXPECT_NE(decisions().find("hot reload refused: reload config: HTTP 400: rules[4]"),
            std::string::npos);
  EXPECT_EQ(decisions().find("restarting"), std::string::npos);
  EXPECT_EQ(core_pid(), pid) << "the core was left alone";
  EXPECT_EQ(core().phase, CoreState::Phase::Running);
  EXPECT_EQ(applied(), previous);
  EXPECT_EQ(testing::read_text(data_dir_ / "runtime" / "config.yaml"), *previous);
  EXPECT_EQ(live(), before);
  // The core still runs the old configuration, so the tray's cache is still right and is not
  // emptied.
  EXPECT_EQ(tray_resets(), 0u);
  expect_settled(1);
  expect_next_change_works();
  EXPECT_EQ(core_pid(), pid) << "the next reload is taken by the same core";
}

// Follows the whole chain of failures: the reload gets no answer, the restart with the new
// configuration fails, and so does the start from the old store. The message must name all three.
TEST_F(ConfigTransactionTest, AReloadWithoutAnswerAndAFailedRestartStopTheCoreAndKeepTheOldStore) {
  start({{"reloads", {{{"crash", true}}}}});
  const store::StoreSchema before = live();
  // The running engine is not affected; both later starts, with the new and with the old
  // configuration, read this and end with code 1.
  behave({{"fatal", "Parse config error: broken"}, {"exit_code", 1}});
  const auto changed = change(toggle_unified_delay);
  ASSERT_FALSE(changed);
  const std::string start_error = ended_with("exit code 1", "Parse config error: broken");
  // Only the beginning and the end are compared, since the words for the broken connection between
  // them are not fixed here.
  EXPECT_EQ(changed.error().rfind("Switch failed: Hot reload failed: reload config: ", 0), 0u)
      << changed.error();
  EXPECT_TRUE(
      without_times(changed.error())
          .ends_with("; restart failed: " + start_error +
                     "; recovery incomplete: Failed to restore previous core: " + start_error))
      << changed.error();
  EXPECT_NE(core().phase, CoreState::Phase::Running);
  EXPECT_EQ(live(), before);
  EXPECT_EQ(tray_resets(), 0u);
  expect_settled(1);
  // Engines may start again. The following change begins without a running core and must still be
  // saved.
  behave({});
  expect_next_change_works();
}

// The answer would take 20 s and the limit is 300 ms. Finishing in under 15 s shows that the
// change gave up on the reload instead of waiting for it.
TEST_F(ConfigTransactionTest, AReloadAnsweredTooLateFallsBackToARestart) {
  start({{"reloads", {{{"delay_ms", 20000}}}}});
  const auto pid = core_pid();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(change(toggle_unified_delay, 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  const std::string log = decisions();
  EXPECT_NE(log.find("hot reload failed, restarting: reload config: "), std::string::npos) << log;
  // An engine that was too slow to answer may still apply the text later; a new process leaves no
  // doubt about which configuration runs.
  EXPECT_NE(core_pid(), pid);
  EXPECT_EQ(core().phase, CoreState::Phase::Running);
  EXPECT_EQ(tray_resets(), 1u) << "a change that restarted the core empties the tray's cache";
  expect_settled(1);
}

// Unlike a refusal, a crash leaves no core to keep, so the change goes through by a restart and
// counts as a success.
TEST_F(ConfigTransactionTest, ACoreCrashingDuringTheReloadIsRestartedWithTheChange) {
  start({{"reloads", {{{"crash", true}}}}});
  const auto pid = core_pid();
  const bool unified = live().engine.unified_delay;
  ASSERT_TRUE(change(toggle_unified_delay));
  EXPECT_NE(decisions().find("hot reload failed, restarting: reload config: "), std::string::npos);
  EXPECT_NE(core_pid(), pid);
  EXPECT_EQ(core().phase, CoreState::Phase::Running);
  EXPECT_NE(live().engine.unified_delay, unified);
  expect_settled(1);
  expect_next_change_works();
}

TEST_F(ConfigTransactionTest, ARestartWhoseStartFailsRestartsTheOldStore) {
  start();
  const store::StoreSchema before = live();
  // The new mixed port is held by someone else: the new core cannot start, the old one can.
  const std::uint16_t taken = testing::fresh_port();
  // Holds the port until the test ends, so the new core can never get it, while the old store's
  // port stays free for the rollback.
  platform::UniqueFd holder(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(taken);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  const ConfigMutation move_port = [taken](store::StoreSchema& store) -> Result<void, std::string> {
    store.engine.mixed_port = taken;
    return {};
  };
  const auto changed = change(move_port);
  ASSERT_FALSE(changed);
  // The holder is this test process, hence its own pid in the text. Linux keeps only 15 characters
  // of a process name, which is why it ends in "deskto".
  EXPECT_EQ(changed.error(),
            "Switch failed; restored previous state: Mixed port " + std::to_string(taken) +
                " cannot bind (Address already in use (os error 98)). Occupied by korvalen-deskto "
                "(pid=" +
                std::to_string(::getpid()) +
                "); If this persists, change the mixed port or quit the app using it");
  // A changed mixed port is not taken by hot reload, so the old core was already stopped when the
  // new one failed; the Running phase below is that of a core started again.
  EXPECT_NE(decisions().find("config change: Restart"), std::string::npos);
  EXPECT_EQ(core().phase, CoreState::Phase::Running);
  EXPECT_EQ(live(), before);
  EXPECT_EQ(tray_resets(), 0u);
  expect_settled(1);
  expect_next_change_works();
}

// A restart whose new core is killed before it is ready is rolled back at once, and the text
// says that the core ended, how and when, not that a wait ran out.
TEST_F(ConfigTransactionTest, ARestartWhoseNewCoreIsKilledSaysTheCoreEnded) {
  start();
  const store::StoreSchema before = live();
  const auto old_pid = core_pid();
  // The new core stays in its starting phase for a minute, long enough to be killed there.
  behave({{"start_delay_ms", 60000}});
  const std::uint16_t other = testing::fresh_port();
  const ConfigMutation move_port = [other](store::StoreSchema& store) -> Result<void, std::string> {
    store.engine.mixed_port = other;
    return {};
  };
  const auto began = std::chrono::steady_clock::now();
  // The change blocks until the new core is ready or has ended, so it runs on another thread while
  // this one finds and kills the process.
  auto changing = std::async(std::launch::async, [&] { return change(move_port); });
  // A different pid alone is not enough: the phase must be Starting too, so that the kill hits the
  // new core before it is ready.
  ASSERT_TRUE(testing::eventually([&] {
    const auto pid = core_pid();
    return pid && pid != old_pid && core().phase == CoreState::Phase::Starting;
  }));
  const std::uint32_t new_pid = *core_pid();
  // Killed once it has written a line of its own (each launch empties the log first).
  ASSERT_TRUE(testing::eventually([&] {
    return testing::read_text(data_dir_ / "runtime" / "core-stdio.log")
               .find("Initial configuration complete") != std::string::npos;
  }));
  // Must come after the new engine has started with its delay and before the kill, since the
  // rollback starts its core right after that and would otherwise wait a minute as well.
  behave(nlohmann::json::object());  // the rollback's core comes up as usual
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(static_cast<pid_t>(new_pid), SIGKILL), 0);
  const auto changed = changing.get();
  const auto answered = std::chrono::steady_clock::now();
  const auto took = answered - began;
  ASSERT_FALSE(changed);
  // The controller's port is not known to the test, so it is taken from the message itself; if the
  // message named none, the 0 put in here would make the comparison fail.
  EXPECT_EQ(without_times(changed.error()),
            "Switch failed; restored previous state: Core failed to start: the core ended T "
            "after it was started (killed by signal 9, SIGKILL), before it was ready (the "
            "controller 127.0.0.1:" +
                std::to_string(controller_port_of(changed.error())) +
                " did not answer); its last output: Initial configuration complete, total time: "
                "1ms (see " +
                (fs::absolute(data_dir_) / "runtime" / "core-stdio.log").string() + ")")
      << changed.error();
  EXPECT_EQ(changed.error().find("timed out"), std::string::npos) << changed.error();
  // Well below the engine's delay of 60 s, so the change noticed the end of the process and did
  // not sit out the start.
  EXPECT_LT(took, 30s);
  std::cout << "[ measured ] kill of the new core to the rolled-back change: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(answered - killed).count()
            << " ms; the text: " << changed.error() << "\n";
  EXPECT_EQ(core().phase, CoreState::Phase::Running);
  EXPECT_EQ(live(), before);
  expect_settled(1);
}

// The profile's list is never closed, so rendering fails before there is any text to hand to the
// core; the same pid and applied text show that neither a reload nor a restart was tried.
TEST_F(ConfigTransactionTest, ARenderFailureLeavesTheCoreUntouched) {
  start();
  const auto pid = core_pid();
  const auto previous = applied();
  const store::StoreSchema before = live();
  const ConfigMutation break_profile = [](store::StoreSchema& store) -> Result<void, std::string> {
    store.profiles.front().content = "proxies: [";
    return {};
  };
  const auto changed = change(break_profile);
  ASSERT_FALSE(changed);
  EXPECT_EQ(
      changed.error(),
      "Switch failed; restored previous state: invalid yaml: did not find expected node content "
      "while parsing a flow node started at line 2 column 1 at line 2 column 1");
  EXPECT_EQ(core_pid(), pid);
  EXPECT_EQ(applied(), previous);
  EXPECT_EQ(live(), before);
  expect_settled(1);
  expect_next_change_works();
}

// The reload comes before the save, so when the save fails the core already runs the new text and
// has to be reloaded with the old one.
TEST_F(ConfigTransactionTest, AFailedSaveAfterAReloadPutsThePreviousConfigurationBack) {
  start();
  const auto pid = core_pid();
  const auto previous = applied();
  const store::StoreSchema before = live();
  // The snapshots folder cannot be made: the save fails before anything is written.
  testing::write_file(data_dir_ / "snapshots", "not a folder");
  const auto changed = change(toggle_unified_delay);
  ASSERT_FALSE(changed);
  const std::string prefix = "Switch failed; restored previous state: Save failed: ";
  ASSERT_EQ(changed.error().rfind(prefix, 0), 0u) << changed.error();
  // The search begins behind the prefix because the prefix has a "; " of its own, in "Switch
  // failed; restored".
  EXPECT_EQ(changed.error().find("; ", prefix.size()), std::string::npos)
      << "no rollback or read-back note: " << changed.error();
  // Both reloads, forward and back, were taken by the same process.
  EXPECT_EQ(core_pid(), pid);
  EXPECT_EQ(applied(), previous) << "the previous configuration was reloaded";
  EXPECT_EQ(live(), before);
  expect_settled(1);
  // With the file out of the way the folder can be made, and the following save keeps its snapshot
  // there.
  fs::remove(data_dir_ / "snapshots");
  expect_next_change_works();
  EXPECT_FALSE(store::list_snapshots(data_dir_ / "store.json").value().empty())
      << "the old store is kept in a snapshot";
}

// Shared by the two outcomes: the prefix before it says whether the old state is fully back, and
// the second test adds what could not be confirmed.
const char* const kOutboundCause = "New configuration failed default proxy outbound check";

// Answer 1 (80) is the check before the change, answer 2 ("error") the one after the reload, and
// answer 3 (80) the one after the rollback.
TEST_F(ConfigTransactionTest, AnOutboundThatStopsAnsweringRollsTheChangeBack) {
  // Reachable before, failing on both probe URLs after, reachable again once rolled back.
  outbound_case({80, "error", 80},
                std::string("Switch failed; restored previous state: ") + kOutboundCause);
}

// The list ends with "error", so the check after the rollback fails too. The configuration is back
// all the same, and only the wording changes, from "Switch failed; restored" to "Switch failed:".
TEST_F(ConfigTransactionTest, AnOutboundStillFailingAfterTheRollbackIsSaidSo) {
  outbound_case({80, "error"},
                std::string("Switch failed: ") + kOutboundCause +
                    "; previous configuration restored, but original proxy outbound could not be "
                    "verified");
}

// Changes are expected to wait for each other. The candidate mutation counts how many threads are
// inside it, and the revision and the final value show that both changes were carried out in full.
TEST_F(ConfigTransactionTest, TwoChangesAtOnceRunOneAfterTheOther) {
  start();
  const bool unified = live().engine.unified_delay;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  const ConfigMutation add_one = [&](store::StoreSchema& store) -> Result<void, std::string> {
    // fetch_add returns the count from before: 0 for a thread that is alone, 1 when the other one
    // is still inside.
    if (inside.fetch_add(1) != 0) ++overlaps;
    std::this_thread::sleep_for(50ms);  // widens the window an overlap would need
    store.engine.unified_delay = !store.engine.unified_delay;
    inside.fetch_sub(1);
    return {};
  };
  // Neither thread goes on before both have arrived, so the two changes really compete.
  std::latch go(2);
  // One slot for each thread, sized beforehand, so the threads write without a lock; the slots are
  // read after the join.
  std::vector<Result<void, std::string>> results(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      results[static_cast<std::size_t>(i)] = run_config_change(
          *app_, state(), ConfigChange{add_one, [](store::StoreSchema& store) {
                                         store.engine.unified_delay = !store.engine.unified_delay;
                                         return Result<void, std::string>{};
                                       }});
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(results[0]);
  EXPECT_TRUE(results[1]);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(state().config_revision.load(), 2u);
  EXPECT_EQ(live().engine.unified_delay, unified)
      << "the second read the store the first committed";
  expect_settled(2);
}

// Tells whether someone listens on the loopback port; the connection is closed again on return.
bool accepts_connections(std::uint16_t port) {
  platform::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

// Another mixed port forces a restart and also means that a takeover has to follow to the new
// port, which is the step the tests below let fail.
Result<void, std::string> move_port_to(store::StoreSchema& store, std::uint16_t port) {
  store.engine.mixed_port = port;
  return {};
}

// The same changes with this program's system proxy in force on a real desktop's settings: KDE's
// kioslaverc in a private config folder (the process's GNOME settings keep nothing, so KDE is
// the one service). A folder made immutable is a settings store that reads but refuses writes.
class ConfigTransactionTakeoverTest : public ConfigTransactionTest {
 protected:
  // The environment is set before the desktop settings are first asked for, because the process
  // keeps its first choice. sysproxy_ must be ready before start() passes it on.
  void SetUp() override {
    ConfigTransactionTest::SetUp();
    fs::create_directories(config_home_);
    // The old values are kept first, with no value for a variable that was unset, so that TearDown
    // can tell unset from empty.
    for (const auto& [name, value] :
         {std::pair<const char*, std::string>{"XDG_CONFIG_HOME", config_home_.string()},
          {"XDG_CURRENT_DESKTOP", "KDE"},
          {"GSETTINGS_BACKEND", "memory"},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no-bus").string()}}) {
      const char* old = std::getenv(name);
      saved_environment_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name, value.c_str(), 1);
    }
    const auto settings = platform::desktop_proxy_settings();
    const auto names = settings->service_names();
    // If the settings were chosen earlier in this process, the private folder is not in use and
    // the test must not go on with them; run on its own, it finds KDE.
    if (!names || *names != std::vector<std::string>{"KDE"}) {
      GTEST_SKIP() << "this process already chose other desktop proxy settings";
    }
    testing::write_file(kioslaverc(), kUsersSettings);
    sysproxy_ = std::make_shared<SysProxyManager>(data_dir_ / "sysproxy-journal.json",
                                                  std::vector<std::string>{}, settings);
    // Connects the takeover with the configuration change; without it a new port would not be
    // carried over to the system proxy.
    register_takeover_steps(*app_);
  }
  void TearDown() override {
    (void)set_immutable(false);
    // By now the folder can be changed again, which removing dir_ needs. The core is stopped
    // before the environment goes back to its old values.
    ConfigTransactionTest::TearDown();
    for (const auto& [name, value] : saved_environment_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // Starts the core and takes the system proxy over on its port.
  void start_with_takeover(const nlohmann::json& behaviour = {}) {
    start(behaviour);
    // Follows the start, so the settings point at a port on which the core already listens.
    ASSERT_TRUE(enable_system_proxy(*sysproxy_, mixed_port_));
    // Settings and journal are kept as text, so expect_takeover_kept can later require that not a
    // byte has changed.
    taken_over_ = testing::read_text(kioslaverc());
    ASSERT_NE(taken_over_.find("127.0.0.1"), std::string::npos) << taken_over_;
    journal_ = testing::read_text(data_dir_ / "sysproxy-journal.json");
  }
  // In an immutable folder no file can be created, renamed or removed, while reading still works.
  // Returns false when the folder cannot be opened, or when the file system or the user's rights
  // do not allow the flag.
  bool set_immutable(bool on) {
    platform::UniqueFd folder(::open(config_home_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int flags = 0;
    if (folder.get() < 0 || ::ioctl(folder.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    // Only the one bit is changed; the folder's other flags are written back as they were read.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(folder.get(), FS_IOC_SETFLAGS, &flags) == 0;
  }
  // The settings store refuses writes from now on.
  void refuse_writes() {
    if (!set_immutable(true))
      GTEST_SKIP() << "this file system or user cannot make a folder immutable";
  }
  fs::path kioslaverc() const { return config_home_ / "kioslaverc"; }
  // An immutable folder answers with EPERM, which is error 1 on Linux.
  std::string write_refusal() const {
    return "Failed to write KDE proxy settings " + kioslaverc().string() +
           ": Operation not permitted (os error 1)";
  }
  // The common body of the last two tests; `refused` makes the settings store refuse writes as
  // well, so that the give-back fails.
  void no_core_comes_back(bool refused);
  // The takeover is where it was before the change: settings, journal and state.
  void expect_takeover_kept() {
    EXPECT_EQ(testing::read_text(kioslaverc()), taken_over_);
    EXPECT_EQ(testing::read_text(data_dir_ / "sysproxy-journal.json"), journal_);
    EXPECT_EQ(sysproxy_->current_port(), mixed_port_);
  }

  // A proxy of the user's own, so that a give-back has something to restore and merely switching
  // the proxy off would not pass.
  static constexpr const char* kUsersSettings =
      "[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.corp.example 3128\n";
  fs::path config_home_ = dir_.path() / "config";
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_environment_;
  std::string taken_over_;
  std::string journal_;
};

// Starting another core beside one that may still run could leave two of them, so the change stops
// there and touches neither the store nor the takeover.
TEST_F(ConfigTransactionTakeoverTest, AnOldCoreThatCannotBeConfirmedStoppedIsLeftAsItIs) {
  start_with_takeover();
  const store::StoreSchema before = live();
  // A core recorded by pid alone, its executable unknown: it is never signalled.
  std::uint32_t pid = 0;
  {
    // The manager is made to look as if it knew the core only by its number. The handle is
    // disowned before it is dropped because the process has to live on; the lock ends with the
    // block, before the change needs the record.
    const auto manager = state().engine_manager_handle();
    auto record = manager->state.lock();
    pid = static_cast<std::uint32_t>(record->child->pid());
    record->child->disown();
    record->child.reset();
    record->core_pid = pid;
    record->expected_image.reset();
  }
  const std::uint16_t other_port = testing::fresh_port();
  const auto changed =
      change([&](store::StoreSchema& store) { return move_port_to(store, other_port); });
  ASSERT_FALSE(changed);
  // The stop is refused twice, first for the switch and then for the restore, so the text has both
  // reasons.
  EXPECT_EQ(changed.error(),
            "Switch failed: Previous core did not exit; switch aborted; recovery incomplete: "
            "Failed to restore previous core: Could not confirm previous core stopped; "
            "preserving state for retry");
  EXPECT_FALSE(pid_has_exited(pid)) << "the old core still runs";
  EXPECT_NE(decisions().find("config change: Restart"), std::string::npos);
  EXPECT_EQ(live(), before);
  expect_takeover_kept();
  EXPECT_EQ(tray_resets(), 0u);
  expect_settled(1);
  // Once the core is known again it can be stopped, and the next change goes through.
  state().engine_manager_handle()->state.lock()->expected_image = data_dir_ / "binaries" / "mihomo";
  // With the executable known again, the pid can be matched to the core, and the stop is allowed.
  ASSERT_TRUE(stop_core_locked(*state().engine_manager_handle()));
  // The test process is still its parent: the ended core is reaped here.
  EXPECT_TRUE(testing::eventually([pid] {
    // With WNOHANG the call returns 0 while the process still runs and its pid once it has ended,
    // so it is repeated until then.
    return ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG) == static_cast<pid_t>(pid);
  }));
  expect_next_change_works();
}

// The new core does start, but the system proxy cannot be pointed at its port. Keeping the new
// core would leave the desktop on a port where nobody listens, so the old store's core is brought
// back.
TEST_F(ConfigTransactionTakeoverTest, ATakeoverThatCannotMoveToTheNewPortRestartsTheOldCore) {
  start_with_takeover();
  const store::StoreSchema before = live();
  const auto pid = core_pid();
  // Only now, since taking the proxy over had to write the same settings.
  refuse_writes();
  const std::uint16_t other_port = testing::fresh_port();
  const auto changed =
      change([&](store::StoreSchema& store) { return move_port_to(store, other_port); });
  ASSERT_FALSE(changed);
  EXPECT_EQ(
      changed.error(),
      "Switch failed; restored previous state: Failed to set system proxy: " + write_refusal());
  EXPECT_NE(core_pid(), pid);
  EXPECT_EQ(core().phase, CoreState::Phase::Running);
  // The settings still name this port, so a core must answer on it again.
  EXPECT_TRUE(accepts_connections(mixed_port_)) << "the old store's core runs";
  EXPECT_EQ(live(), before);
  expect_takeover_kept();
  expect_settled(1);
  ASSERT_TRUE(set_immutable(false));
  expect_next_change_works();
}

// When neither the new nor the old core starts, the machine must not point at a dead port: the
// system proxy is given back, and a give-back that fails is said and leaves the journal for
// the next try.
void ConfigTransactionTakeoverTest::no_core_comes_back(bool refused) {
  start_with_takeover();
  const store::StoreSchema before = live();
  behave({{"fatal", "Parse config error: broken"}, {"exit_code", 1}});
  // Comes after the takeover, which had to succeed; from here on only the give-back is left to
  // write.
  if (refused) refuse_writes();
  const std::uint16_t other_port = testing::fresh_port();
  const auto changed =
      change([&](store::StoreSchema& store) { return move_port_to(store, other_port); });
  ASSERT_FALSE(changed);
  const std::string start_error = ended_with("exit code 1", "Parse config error: broken");
  std::string expected = "Switch failed: " + start_error +
                         "; recovery incomplete: Failed to restore previous core: " + start_error;
  // The failed give-back is added at the end, behind the two failed starts that led to it.
  if (refused) expected += "; Failed to set system proxy: " + write_refusal();
  EXPECT_EQ(without_times(changed.error()), expected);
  EXPECT_NE(core().phase, CoreState::Phase::Running);
  EXPECT_EQ(live(), before);
  if (refused) {
    // Nothing could be written, so the settings still hold the takeover; the journal must stay, as
    // it is the record of the user's own settings.
    expect_takeover_kept();
    ASSERT_TRUE(set_immutable(false));
  } else {
    // The user's own file is back byte for byte, and with nothing left to restore the journal is
    // gone and no port is recorded.
    EXPECT_EQ(testing::read_text(kioslaverc()), kUsersSettings);
    EXPECT_FALSE(fs::exists(data_dir_ / "sysproxy-journal.json"));
    EXPECT_EQ(sysproxy_->current_port(), std::nullopt);
  }
  expect_settled(1);
  behave({});
  expect_next_change_works();
}

// The settings can be written, so the user's proxy comes back.
TEST_F(ConfigTransactionTakeoverTest, WhenNoCoreComesBackTheTakeoverIsGivenBack) {
  no_core_comes_back(false);
}

// The settings refuse the write, so takeover and journal stay as they were.
TEST_F(ConfigTransactionTakeoverTest, AGiveBackThatFailsTooKeepsTheJournalForARetry) {
  no_core_comes_back(true);
}

}  // namespace
}  // namespace korvalen::desktop
