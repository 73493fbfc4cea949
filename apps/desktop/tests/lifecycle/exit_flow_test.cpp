// The exit flow against the test engine: the exit request held back until the system proxy is
// given back (the GNOME settings, with a private keyfile backend, in a process of its own) and
// only then the core stopped; a give-back that fails cancels the exit; a light quit leaves the
// core and the proxy for the next start, which adopts the core without starting another.

#include "lifecycle/exit_flow.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <functional>

#include "../engine/engine_test_support.h"
#include "../support/private_gnome.h"
#include "../support/recording_shell.h"
#include "../sysproxy/fake_proxy_settings.h"
#include "app/app_state.h"
#include "engine/adoption.h"
#include "engine/core_descriptor.h"
#include "engine/core_status_callback.h"
#include "engine/engine_manager.h"
#include "engine/ensure_core_running.h"
#include "engine/stop_core.h"
#include "korvalen/platform/proxy_settings.h"
#include "korvalen/store/message_language.h"
#include "notifications/notice_store.h"
#include "shell/display_connection.h"
#include "sysproxy/sysproxy_manager.h"
#include "sysproxy/takeover.h"
#include "tray/tray_actions.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using Phase = CoreState::Phase;
using testing::eventually;

bool takes_over(platform::ProxySettings& settings) {
  const auto config = settings.read("GNOME");
  return config && config->server.find("127.0.0.1") != std::string::npos;
}

// One program's worth of state around the test engine, with the window shell recorded.
class ExitFlowHarness {
 public:
  explicit ExitFlowHarness(std::shared_ptr<platform::ProxySettings> settings)
      : settings_(std::move(settings)) {
    testing::write_valid_geo_data(data_dir_ / "runtime");
    binary_ = testing::install_test_engine(data_dir_ / "binaries", "mihomo");
    mixed_port_ = testing::fresh_port();
    build(testing::store_with_test_profile(mixed_port_));
  }
  ~ExitFlowHarness() {
    if (const auto manager = current_engine_manager(*app_)) (void)stop_core_locked(*manager);
    if (pid_ && !pid_has_exited(*pid_)) ::kill(static_cast<pid_t>(*pid_), SIGKILL);
  }

  // A fresh application over the same data directory, as a new start of the program builds it.
  void build(store::StoreSchema schema) {
    app_ = std::make_shared<App>();
    shell_ = std::make_unique<testing::RecordingShell>();
    app_->manage(shell_->channel());
    app_->manage(std::make_shared<Notifications>());
    sysproxy_ = std::make_shared<SysProxyManager>(data_dir_ / "sysproxy-journal.json",
                                                  std::vector<std::string>{}, settings_);
    manager_ = new_engine_manager(binary_, data_dir_ / "runtime",
                                  testing::test_start_settings(dir_.path()));
    set_engine_event_sink(*manager_, std::make_shared<const StatusListener>(
                                         [this](const CoreState& state) { on_status(state); }));
    AppStateParts parts;
    parts.data_dir = data_dir_;
    parts.store.handle.path = data_dir_ / "store.json";
    parts.store.handle.store = std::move(schema);
    parts.sysproxy = sysproxy_;
    parts.engine_manager = manager_;
    app_->manage(std::make_shared<AppState>(*app_, std::move(parts)));
    testing::write_file(data_dir_ / "app.pid", "1");
  }

  bool start_core_and_take_over() {
    if (!ensure_core_running(*app_) || !wait_core_running(*app_)) return false;
    pid_ = running_core_pid(*manager_);
    return pid_ && enable_system_proxy(*sysproxy_, mixed_port_).has_value();
  }

  // Runs the main thread's posted jobs until the shell saw an exit request.
  bool exit_requested() {
    return eventually([&] {
      testing::drain_main_context();
      return !shell_->exit_requests.empty();
    });
  }
  AppState& state() { return *app_->state<AppState>(); }
  bool has_notice(std::string_view code) {
    for (const Notice& n : app_->state<Notifications>()->store.lock()->records) {
      if (n.code == code) return true;
    }
    return false;
  }

  testing::TempDir dir_;
  fs::path data_dir_ = dir_.path() / "data";
  fs::path binary_;
  std::uint16_t mixed_port_ = 0;
  std::shared_ptr<platform::ProxySettings> settings_;
  std::shared_ptr<App> app_;
  std::unique_ptr<testing::RecordingShell> shell_;
  std::shared_ptr<SysProxyManager> sysproxy_;
  std::shared_ptr<EngineManager> manager_;
  std::optional<std::uint32_t> pid_;
  // Whether the proxy still pointed at the core when the core was seen stopping.
  std::atomic<int> stops_seen_{0};
  std::atomic<int> stops_while_taken_over_{0};

 private:
  void on_status(const CoreState& state) {
    if (state.phase != Phase::Stopped) return;
    ++stops_seen_;
    if (takes_over(*settings_)) ++stops_while_taken_over_;
  }
};

// The whole exit against GNOME's own settings; the child reports with its exit code.
int gnome_exit_gives_back_before_stopping() {
  const fs::path home = fs::temp_directory_path() / ("kv-exit-" + std::to_string(::getpid()));
  testing::use_private_gnome_settings(home);
  store::set_message_language("en");
  const auto settings = platform::desktop_proxy_settings();
  const platform::ProxyConfig users{3, "proxy.corp.example:3128", "", "", {}};
  if (!settings->write("GNOME", users)) return 2;
  const auto before = settings->read("GNOME");
  int failure = 0;
  {
    ExitFlowHarness harness(settings);
    if (!harness.start_core_and_take_over()) return 3;
    if (!takes_over(*settings)) return 4;
    if (!on_run_event(*harness.app_, RunEvent{RunEvent::Kind::ExitRequested, 0})) return 5;
    if (!harness.exit_requested()) return 6;
    if (harness.shell_->exit_requests != std::vector<std::optional<int>>{0}) failure = 7;
    else if (settings->read("GNOME")->server != before->server) failure = 8;
    else if (!pid_has_exited(*harness.pid_)) failure = 9;
    else if (harness.stops_seen_ != 1 || harness.stops_while_taken_over_ != 0) failure = 10;
    else if (fs::exists(harness.data_dir_ / "app.pid")) failure = 11;
    else if (on_run_event(*harness.app_, RunEvent{RunEvent::Kind::ExitRequested, 0})) failure = 12;
  }
  fs::remove_all(home);
  return failure;
}

TEST(ExitFlowGnomeTest, QuitGivesTheGnomeProxyBackBeforeTheCoreIsStopped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(::_exit(gnome_exit_gives_back_before_stopping()), ::testing::ExitedWithCode(0), "");
}

class ExitFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::set_message_language("en");
    // The light quit's toast must not reach the desktop of whoever runs the tests.
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_bus_ = bus;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (bus_dir_.path() / "none").string()).c_str(), 1);
  }
  void TearDown() override {
    store::set_message_language("");
    if (saved_bus_) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus_->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  testing::TempDir bus_dir_;
  std::optional<std::string> saved_bus_;

  std::shared_ptr<testing::FakeProxySettings> settings_ = [] {
    auto settings = std::make_shared<testing::FakeProxySettings>();
    settings->services["GNOME"] = platform::ProxyConfig{3, "proxy.corp:3128", "", "", {}};
    return settings;
  }();
};

TEST_F(ExitFlowTest, AGiveBackThatFailsCancelsTheExitAndLeavesTheCoreRunning) {
  ExitFlowHarness harness(settings_);
  ASSERT_TRUE(harness.start_core_and_take_over());
  settings_->refuse_writes.insert("GNOME");
  EXPECT_TRUE(on_run_event(*harness.app_, RunEvent{RunEvent::Kind::ExitRequested, 0}));
  EXPECT_TRUE(eventually([&] {
    testing::drain_main_context();
    return harness.has_notice("app.exitBlocked");
  }));
  EXPECT_TRUE(harness.shell_->exit_requests.empty());
  EXPECT_EQ(harness.state().exit_state.load(), ExitState::Idle);
  EXPECT_FALSE(harness.sysproxy_->exiting.load()) << "the proxy can be switched on again";
  EXPECT_EQ(core_state(*harness.manager_).phase, Phase::Running);
  EXPECT_EQ(harness.shell_->presented, std::vector<std::string>{"main"});
  EXPECT_TRUE(fs::exists(harness.data_dir_ / "app.pid"));
}

// With the core running and the proxy taken over, `end` ends the program where nothing could
// show why its exit failed; the give-back is refused. 0 when the program ended all the same with
// a non-zero exit code, which tells that it left the proxy behind; else which step failed.
int exit_code_check_after_failed_give_back(std::shared_ptr<testing::FakeProxySettings> settings,
                                           const std::function<void(App&)>& end) {
  ExitFlowHarness harness(settings);
  if (!harness.start_core_and_take_over()) return 2;
  settings->refuse_writes.insert("GNOME");
  end(*harness.app_);
  if (!harness.exit_requested()) return 3;
  const auto& requests = harness.shell_->exit_requests;
  if (requests.size() != 1 || !requests.front()) return 4;
  return *requests.front() != 0 ? 0 : 5;
}

// Without a display nothing could show why the exit failed: the program ends all the same, and
// its exit code tells that it left the proxy and the core behind. In a process of its own, as
// the display stays gone for the whole process.
TEST_F(ExitFlowTest, AfterTheDisplayHasGoneAFailedGiveBackEndsTheProgramWithANonZeroCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(::_exit(exit_code_check_after_failed_give_back(settings_,
                                                             [](App& app) {
                                                               take_display_connection_as_lost();
                                                               handle_display_lost(app);
                                                             })),
              ::testing::ExitedWithCode(0), "");
}

// The end of the session reaches the program by a signal, and nothing shows a cancelled exit
// to anyone any more: the program ends all the same (the next start gives the proxy back). In a
// process of its own, as the give-back at the session's end happens once per process.
TEST_F(ExitFlowTest, AtTheSessionsEndAFailedGiveBackEndsTheProgramWithANonZeroCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(::_exit(exit_code_check_after_failed_give_back(
                  settings_,
                  [](App& app) {
                    handle_session_end(app);
                    (void)on_run_event(app, RunEvent{RunEvent::Kind::ExitRequested, 0});
                  })),
              ::testing::ExitedWithCode(0), "");
}

// The session's end signals the core too, which ends; while the exit flow waits (here for a
// configuration change that holds the exit mutex), the child watch must not start it again.
TEST_F(ExitFlowTest, ACoreThatEndsWhileTheExitWaitsIsNotStartedAgain) {
  ExitFlowHarness harness(settings_);
  ASSERT_TRUE(harness.start_core_and_take_over());
  const std::uint32_t pid = *harness.pid_;
  const fs::path decisions = harness.data_dir_ / "runtime" / "core-decision.log";
  // The program's own core-status callback, which reports crashes.
  set_engine_event_sink(*harness.manager_, make_core_status_listener(harness.app_));
  {
    auto change = harness.state().exit_lock.lock();
    ASSERT_TRUE(on_run_event(*harness.app_, RunEvent{RunEvent::Kind::ExitRequested, 0}));
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
    const auto started_again = [&] {
      const auto now = running_core_pid(*harness.manager_);
      return now && *now != pid;
    };
    ASSERT_TRUE(eventually([&] {
      return started_again() ||
             testing::read_text(decisions).find("respawn held") != std::string::npos;
    }));
    EXPECT_FALSE(started_again()) << "the core was started again while the exit waited";
  }
  ASSERT_TRUE(harness.exit_requested());
  EXPECT_EQ(harness.shell_->exit_requests, std::vector<std::optional<int>>{0});
  EXPECT_FALSE(harness.has_notice("core.crashed")) << "an ending core is no crash to report";
}

TEST_F(ExitFlowTest, LightQuitKeepsCoreAndProxyAndTheNextStartAdoptsTheSameCore) {
  ExitFlowHarness harness(settings_);
  ASSERT_TRUE(harness.start_core_and_take_over());
  quit_lightly(harness.app_);
  ASSERT_TRUE(harness.exit_requested());
  EXPECT_EQ(harness.shell_->exit_requests, std::vector<std::optional<int>>{0});
  EXPECT_EQ(harness.state().exit_state.load(), ExitState::Done);
  EXPECT_FALSE(pid_has_exited(*harness.pid_));
  EXPECT_NE(settings_->services["GNOME"].server.find("127.0.0.1"), std::string::npos)
      << "the proxy stays ours";
  const auto descriptor = read_core_descriptor(harness.data_dir_ / "runtime");
  ASSERT_TRUE(descriptor);
  EXPECT_EQ(descriptor->pid, *harness.pid_);
  EXPECT_EQ(harness.stops_seen_, 0);

  // The process ends; the next start builds everything anew and adopts the core.
  const std::uint32_t pid = *harness.pid_;
  harness.manager_->state.lock()->detached = true;
  harness.build(testing::store_with_test_profile(harness.mixed_port_));
  ASSERT_TRUE(adopt_detached_core(harness.manager_, harness.app_));
  EXPECT_EQ(core_state(*harness.manager_).phase, Phase::Running);
  EXPECT_EQ(running_core_pid(*harness.manager_), pid);
  EXPECT_FALSE(harness.manager_->state.lock()->child.has_value()) << "no new core was spawned";
}

TEST_F(ExitFlowTest, LightQuitWithoutACoreBecomesTheNormalExit) {
  ExitFlowHarness harness(settings_);
  quit_lightly(harness.app_);
  ASSERT_TRUE(harness.exit_requested());
  EXPECT_EQ(harness.shell_->exit_requests, std::vector<std::optional<int>>{0});
  EXPECT_FALSE(harness.state().ignore_next_exit_request.load());
  EXPECT_FALSE(fs::exists(harness.data_dir_ / "app.pid"));
}

// The tray sits below the exit flow: its "quit-light" reaches the light quit through what the
// exit flow registers at setup.
TEST_F(ExitFlowTest, TheTraysLightQuitReachesTheRegisteredExitFlow) {
  ExitFlowHarness harness(settings_);
  register_exit_flow_hooks(*harness.app_);
  handle_tray_menu_event(*harness.app_, "quit-light");
  ASSERT_TRUE(harness.exit_requested());
  EXPECT_EQ(harness.shell_->exit_requests, std::vector<std::optional<int>>{0});
  EXPECT_FALSE(fs::exists(harness.data_dir_ / "app.pid"));
}

TEST_F(ExitFlowTest, ExitRequestsAreHeldSwallowedOrLetThroughByTheExitState) {
  ExitFlowHarness harness(settings_);
  App& app = *harness.app_;
  AppState& state = harness.state();
  const RunEvent without_code{RunEvent::Kind::ExitRequested, std::nullopt};
  state.ignore_next_exit_request = true;
  EXPECT_TRUE(on_run_event(app, without_code)) << "swallowed";
  EXPECT_EQ(state.exit_state.load(), ExitState::Idle) << "no preparation";
  state.exit_state = ExitState::Preparing;
  EXPECT_TRUE(on_run_event(app, without_code)) << "held while a preparation runs";
  EXPECT_EQ(state.exit_state.load(), ExitState::Preparing);
  state.exit_state = ExitState::Done;
  EXPECT_FALSE(on_run_event(app, RunEvent{RunEvent::Kind::ExitRequested, 3}));
  EXPECT_FALSE(on_run_event(app, RunEvent{RunEvent::Kind::Exit, 0}));
  EXPECT_TRUE(prepare_exit_cleanup(app, false)) << "a second clean-up succeeds at once";
}

TEST_F(ExitFlowTest, ClosingTheMainWindowHidesReleasesOrMinimises) {
  ExitFlowHarness harness(settings_);
  // No tray host in a test: closing must keep the program reachable, so it minimises.
  EXPECT_TRUE(handle_main_window_close(*harness.app_));
  testing::drain_main_context();
  EXPECT_EQ(harness.shell_->minimized, std::vector<std::string>{"main"});
  EXPECT_TRUE(harness.shell_->hidden.empty());
  EXPECT_TRUE(harness.shell_->destroyed.empty());

  // The lightweight release of a running core destroys the window and keeps the core.
  ASSERT_TRUE(harness.start_core_and_take_over());
  release_main_webview(*harness.app_, *harness.shell_);
  EXPECT_EQ(harness.shell_->destroyed, std::vector<std::string>{"main"});
  EXPECT_FALSE(harness.state().ignore_next_exit_request.load())
      << "the notification window remains, so the shell raises no exit";
  EXPECT_TRUE(harness.manager_->state.lock()->detached);
  EXPECT_TRUE(read_core_descriptor(harness.data_dir_ / "runtime"));
}

}  // namespace
}  // namespace korvalen::desktop
