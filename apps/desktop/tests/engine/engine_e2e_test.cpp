// The engine manager against the real test engine: starts, crashes, restarts, stops, adoption
// and leftover cores, each in its own data directory with its own ports.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <string>

#include "app/app_state.h"
#include "engine/adoption.h"
#include "engine/core_descriptor.h"
#include "engine/core_status_callback.h"
#include "engine/ensure_core_running.h"
#include "engine/ports.h"
#include "engine/readiness_probe.h"
#include "engine/start_chain.h"
#include "engine/stop_core.h"
#include "engine_test_support.h"
#include "korvalen/platform/process.h"
#include "korvalen/store/message_language.h"
#include "notifications/notice_store.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using Phase = CoreState::Phase;
using namespace std::chrono_literals;
using testing::eventually;
using testing::fresh_port;
using testing::read_text;
using testing::TempDir;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

bool has_notice(App& app, const std::string& code) {
  const auto store = app.state<Notifications>()->store.lock();
  for (const Notice& notice : store->records) {
    if (notice.code == code) return true;
  }
  return false;
}

// `pattern` with each token replaced by its text.
std::string fill_pattern(std::string pattern,
                         const std::vector<std::pair<std::string, std::string>>& tokens) {
  for (const auto& [token, text] : tokens) {
    for (auto at = pattern.find(token); at != std::string::npos;
         at = pattern.find(token, at + text.size())) {
      pattern.replace(at, token.size(), text);
    }
  }
  return pattern;
}

// `text` matched literally by a regular expression.
std::string regex_literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

class EngineEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    store::set_message_language("en");
    testing::write_valid_geo_data(runtime_);
    mixed_port_ = fresh_port();
  }
  void TearDown() override {
    std::shared_ptr<EngineManager> slot;
    if (const auto state = app_->state<AppState>()) {
      slot = state->engine_manager_handle();
      if (slot) (void)stop_core_locked(*slot);
    }
    // Probes and watchers hold their manager until they end; a test that leaves while one
    // still runs would hand its half-finished requests to the next test or to process exit.
    for (const std::weak_ptr<EngineManager>& made : made_) {
      EXPECT_TRUE(eventually([&] {
        const auto manager = made.lock();
        return !manager || manager.use_count() <= (manager == slot ? 3 : 1);
      })) << "a background thread still holds an engine manager";
    }
    store::set_message_language("");
  }

  std::shared_ptr<EngineManager> make_manager(const fs::path& binary,
                                              std::uint64_t start_timeout_secs = 60) {
    auto manager = new_engine_manager(
        binary, runtime_, testing::test_start_settings(dir_.path(), start_timeout_secs));
    set_engine_event_sink(*manager, make_core_status_listener(app_));
    made_.push_back(manager);
    return manager;
  }

  // AppState with a profile (and `override_content` as an enabled merge override of it) and
  // the mihomo test engine installed in the data directory.
  void build_app(const nlohmann::json& behaviour = {}, const std::string& override_content = "") {
    binary_ = testing::install_test_engine(data_dir_ / "binaries", "mihomo", behaviour);
    app_->manage(std::make_shared<Notifications>());
    // The last steps of the safe-mode restart and of the core rebuild, so that a test can wait
    // for those threads to be done with the application.
    auto hooks = std::make_shared<CoreStatusHooks>();
    hooks->refresh_tray = [this](App&) { tray_refreshed_ = true; };
    hooks->emit_sysproxy_status = [this](App&) { sysproxy_emitted_ = true; };
    app_->manage(hooks);
    std::optional<store::OverrideDef> bound;
    if (!override_content.empty()) {
      bound.emplace();
      bound->id = "o1";
      bound->name = "broken";
      bound->content = override_content;
    }
    AppStateParts parts;
    parts.data_dir = data_dir_;
    parts.store.handle.path = data_dir_ / "store.json";
    parts.store.handle.store = testing::store_with_test_profile(mixed_port_, bound);
    parts.engine_manager = make_recorded_manager();
    app_->manage(std::make_shared<AppState>(*app_, std::move(parts)));
  }

  // A manager whose core-status callback also records every state it is given.
  std::shared_ptr<EngineManager> make_recorded_manager() {
    auto manager = make_manager(binary_);
    set_engine_event_sink(*manager,
                          std::make_shared<const StatusListener>([this](const CoreState& state) {
                            {
                              const std::lock_guard lock(seen_mutex_);
                              seen_.push_back(state);
                            }
                            on_core_status_change(*app_, state);
                          }));
    return manager;
  }

  // The manager's states are recorded only, for seen(); no application hears of them.
  void record_states(EngineManager& manager) {
    set_engine_event_sink(manager,
                          std::make_shared<const StatusListener>([this](const CoreState& state) {
                            const std::lock_guard lock(seen_mutex_);
                            seen_.push_back(state);
                          }));
  }

  std::vector<CoreState> seen() {
    const std::lock_guard lock(seen_mutex_);
    return seen_;
  }

  std::shared_ptr<EngineManager> manager() {
    return app_->state<AppState>()->engine_manager_handle();
  }

  // The core's output file as a start-failure text names it, as a pattern.
  std::string stdio_log_pattern() const {
    return regex_literal((fs::absolute(runtime_) / "core-stdio.log").string());
  }

  // A rendered-enough mihomo configuration for starting without the store.
  std::string plain_config() const { return testing::kTestProfile; }

  render::RuntimeSettings runtime_settings() const {
    render::RuntimeSettings settings;
    settings.mixed_port = mixed_port_;
    return settings;
  }

  TempDir dir_;
  fs::path data_dir_ = dir_.path() / "data";
  fs::path runtime_ = data_dir_ / "runtime";
  fs::path binary_;
  std::uint16_t mixed_port_ = 0;
  std::atomic<bool> tray_refreshed_ = false;
  std::atomic<bool> sysproxy_emitted_ = false;
  std::mutex seen_mutex_;
  std::vector<CoreState> seen_;
  std::vector<std::weak_ptr<EngineManager>> made_;
  // Shared: the listener and the background threads keep a handle of the application.
  std::shared_ptr<App> app_ = std::make_shared<App>();
};

TEST_F(EngineEndToEnd, StartReachesRunningWithPrivateFilesAndStopEndsTheCore) {
  build_app();
  ASSERT_TRUE(ensure_core_running(*app_).has_value());
  ASSERT_TRUE(wait_core_running(*app_).has_value()) << core_state(*manager()).message;

  const auto descriptor = read_core_descriptor(runtime_);
  ASSERT_TRUE(descriptor.has_value());
  std::uint32_t pid = 0;
  std::string secret;
  {
    const auto record = manager()->state.lock();
    ASSERT_TRUE(record->child.has_value());
    pid = static_cast<std::uint32_t>(record->child->pid());
    secret = record->controller_secret.value_or("");
    EXPECT_EQ(descriptor->port, record->controller_port);
  }
  EXPECT_EQ(descriptor->pid, pid);
  EXPECT_EQ(descriptor->secret, secret);
  EXPECT_EQ(descriptor->binary_path, binary_);
  EXPECT_EQ(descriptor->config, read_text(runtime_ / "config.yaml"));
  EXPECT_EQ(testing::file_mode(runtime_ / "core-descriptor.json"), 0600u);
  EXPECT_EQ(testing::file_mode(runtime_ / "config.yaml"), 0600u);
  EXPECT_TRUE(controller_answers_version(descriptor->port, secret));

  const std::string decisions = read_text(runtime_ / "core-decision.log");
  EXPECT_NE(decisions.find("ensure: need=mihomo cur=" + binary_.string() + " cur_exists=true"),
            std::string::npos);
  EXPECT_NE(decisions.find(" start: bin=" + binary_.string() +
                           " engine=Mihomo mixed=" + std::to_string(mixed_port_)),
            std::string::npos);
  EXPECT_NE(decisions.find(" spawned: pid=" + std::to_string(pid)), std::string::npos);
  // The controller secret is never written to a log.
  EXPECT_EQ(decisions.find(secret), std::string::npos);
  EXPECT_EQ(read_text(runtime_ / "core-stdio.log").find(secret), std::string::npos);

  EXPECT_TRUE(stop_core_locked(*manager()));
  EXPECT_EQ(core_state(*manager()), CoreState{});
  EXPECT_TRUE(pid_has_exited(pid));
  EXPECT_FALSE(fs::exists(runtime_ / "core-descriptor.json"));
}

TEST_F(EngineEndToEnd, ParseErrorCrashesWithTheEnginesMessageAndRestartsInSafeMode) {
  build_app({}, "ipv6: not-a-flag\n");
  ASSERT_TRUE(ensure_core_running(*app_).has_value());
  // The override breaks the configuration; safe mode brings the core up without it.
  ASSERT_TRUE(eventually([&] { return tray_refreshed_.load(); }));
  EXPECT_TRUE(has_notice(*app_, "core.safeMode"));
  EXPECT_TRUE(app_->state<AppState>()->safe_mode.load());
  ASSERT_TRUE(wait_core_running(*app_).has_value()) << core_state(*manager()).message;
  // The crash notice was open when the core came back (the recovery replaces it).
  EXPECT_TRUE(eventually([&] { return has_notice(*app_, "core.recovered"); }));
  const std::vector<CoreState> states = seen();
  ASSERT_FALSE(states.empty());
  const auto crash = std::find_if(states.begin(), states.end(), [](const CoreState& state) {
    return state.phase == Phase::Crashed;
  });
  ASSERT_NE(crash, states.end());
  EXPECT_TRUE(crash->message.starts_with("Core failed to start: the core ended "))
      << crash->message;
  EXPECT_NE(crash->message.find(" after it was started (exit code 1): Parse config error: "),
            std::string::npos)
      << crash->message;
  EXPECT_FALSE(app_->state<AppState>()->store.lock()->handle.store.overrides[0].enabled);
  const std::string saved = read_text(data_dir_ / "store.json");
  EXPECT_NE(saved.find("\"enabled\": false"), std::string::npos);
  EXPECT_EQ(read_text(runtime_ / "config.yaml").find("not-a-flag"), std::string::npos);
}

TEST_F(EngineEndToEnd, ACrashAfterStartIsRestartedAtMostThreeTimes) {
  binary_ = testing::install_test_engine(dir_.path() / "bin", "mihomo", {{"crash_after_ms", 1500}});
  auto engine = make_manager(binary_);
  ASSERT_TRUE(start_core(engine, plain_config(), runtime_settings(), std::nullopt).has_value());
  const std::string crash = "Core exited unexpectedly (code 2): panic: test engine crash";
  ASSERT_TRUE(eventually([&] {
    return count_of(read_text(runtime_ / "core-decision.log"), " spawned: ") == 4 &&
           core_state(*engine) == CoreState{Phase::Crashed, crash};
  })) << core_state(*engine).message;
  const auto record = engine->state.lock();
  EXPECT_EQ(record->restart_history.size(), 3u);
  // The fourth crash leaves its exited child recorded and starts nothing more.
  ASSERT_TRUE(record->child.has_value());
  EXPECT_TRUE(record->child->exit_status().has_value());
}

// A core ended by a signal after it was ready is told by the signal, not by a made-up exit code.
TEST_F(EngineEndToEnd, ACoreKilledAfterItWasReadyIsToldByItsSignal) {
  binary_ = testing::install_test_engine(dir_.path() / "bin", "mihomo", {});
  struct Case {
    const char* language;
    std::string expected_start;
  };
  const std::vector<Case> cases = {
      {"en", "Core exited unexpectedly (killed by signal 9, SIGKILL): "},
      {"zh", "内核异常退出（被信号 9（SIGKILL）终止）："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    store::set_message_language(c.language);
    auto engine = make_manager(binary_);
    record_states(*engine);
    const std::size_t earlier = seen().size();  // the states of the cases before
    ASSERT_TRUE(start_core(engine, plain_config(), runtime_settings(), std::nullopt).has_value());
    ASSERT_TRUE(eventually([&] { return core_state(*engine).phase == Phase::Running; }))
        << core_state(*engine).message;
    const pid_t pid = engine->state.lock()->child->pid();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const auto crash = [&]() -> std::optional<CoreState> {
      const std::vector<CoreState> states = seen();
      for (std::size_t i = earlier; i < states.size(); ++i) {
        if (states[i].phase == Phase::Crashed) return states[i];
      }
      return std::nullopt;
    };
    ASSERT_TRUE(eventually([&] { return crash().has_value(); })) << core_state(*engine).message;
    EXPECT_TRUE(crash()->message.starts_with(c.expected_start)) << crash()->message;
    EXPECT_TRUE(stop_core_locked(*engine));
  }
  store::set_message_language("");
}

TEST_F(EngineEndToEnd, AStopDuringTheProbeReportsNoCrash) {
  binary_ = testing::install_test_engine(dir_.path() / "bin", "mihomo", {{"never_ready", true}});
  auto engine = make_manager(binary_);
  record_states(*engine);
  ASSERT_TRUE(start_core(engine, plain_config(), runtime_settings(), std::nullopt).has_value());
  EXPECT_TRUE(stop_core_locked(*engine));
  EXPECT_EQ(core_state(*engine), CoreState{});
  for (const CoreState& state : seen()) EXPECT_NE(state.phase, Phase::Crashed) << state.message;
}

// A wait that ends names what it waited for, with the time it took, in the message language.
TEST_F(EngineEndToEnd, AWaitThatEndsNamesWhatItWaitedFor) {
  struct Case {
    const char* behaviour;
    const char* language;
    std::string expected;  // a pattern; CTRL, MIXED and LOG stand for the ports and the log
  };
  const std::vector<Case> cases = {
      {"never_ready", "en",
       R"(Core failed to start: the start timed out after 2\.\d s: the controller )"
       R"(127\.0\.0\.1:CTRL did not answer; the core wrote no error \(see LOG\))"},
      {"no_mixed_port", "en",
       R"(Core failed to start: the start timed out after 2\.\d s: the mixed port )"
       R"(127\.0\.0\.1:MIXED did not accept connections; the core wrote no error \(see LOG\))"},
      {"no_mixed_port", "zh",
       R"(内核启动失败：启动 2\.\d 秒后超时：混合端口 127\.0\.0\.1:MIXED 未接受连接；)"
       R"(内核没有输出错误（详见 LOG）)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.behaviour) + " " + c.language);
    store::set_message_language(c.language);
    binary_ = testing::install_test_engine(dir_.path() / "bin", "mihomo", {{c.behaviour, true}});
    auto engine = make_manager(binary_, 2);
    ASSERT_TRUE(start_core(engine, plain_config(), runtime_settings(), std::nullopt).has_value());
    const std::string controller = std::to_string(engine->state.lock()->controller_port);
    ASSERT_TRUE(eventually([&] { return core_state(*engine).phase == Phase::Crashed; }));
    const std::string pattern = fill_pattern(c.expected, {{"CTRL", controller},
                                                          {"MIXED", std::to_string(mixed_port_)},
                                                          {"LOG", stdio_log_pattern()}});
    EXPECT_TRUE(std::regex_match(core_state(*engine).message, std::regex(pattern)))
        << core_state(*engine).message;
    // The child is terminated after the state was set; the descriptor goes once it is gone.
    EXPECT_TRUE(eventually([&] { return !fs::exists(runtime_ / "core-descriptor.json"); }));
  }
}

// A core that ends before it is ready is told as ended, not as timed out: how long it ran, how
// it ended, what it still waited for and the last line it wrote (or its error line).
TEST_F(EngineEndToEnd, ACoreThatEndsDuringItsStartSaysItEndedWithItsLastLine) {
  struct Case {
    nlohmann::json behaviour;
    bool killed;  // the test kills it once it wrote its first line
    const char* language;
    std::string expected;  // a pattern; CTRL and LOG as above
  };
  const nlohmann::json slow = {{"start_delay_ms", 60000}};
  const std::vector<Case> cases = {
      {slow, true, "en",
       R"(Core failed to start: the core ended (\d+ ms|\d+\.\d s) after it was started \(killed by )"
       R"(signal 9, SIGKILL\), before it was ready \(the controller 127\.0\.0\.1:CTRL did not )"
       R"(answer\); its last output: Initial configuration complete, total time: 1ms \(see LOG\))"},
      {slow, true, "zh",
       R"(内核启动失败：内核启动 (\d+ 毫秒|\d+\.\d 秒)后结束（被信号 9（SIGKILL）终止），尚未就绪（控制器 )"
       R"(127\.0\.0\.1:CTRL 未应答）；其最后输出：Initial configuration complete, total time: 1ms)"
       R"(（详见 LOG）)"},
      {{{"fatal", "listen tcp 127.0.0.1:9: bind: permission denied"}, {"exit_code", 3}},
       false,
       "en",
       R"(Core failed to start: the core ended (\d+ ms|\d+\.\d s) after it was started \(exit code 3\): )"
       R"(listen tcp 127\.0\.0\.1:9: bind: permission denied \(see LOG\))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour.dump() + " " + c.language);
    store::set_message_language(c.language);
    binary_ = testing::install_test_engine(dir_.path() / "bin", "mihomo", c.behaviour);
    auto engine = make_manager(binary_);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_core(engine, plain_config(), runtime_settings(), std::nullopt).has_value());
    const std::string controller = std::to_string(engine->state.lock()->controller_port);
    if (c.killed) {
      ASSERT_TRUE(eventually([&] {
        return read_text(runtime_ / "core-stdio.log").find("Initial configuration complete") !=
               std::string::npos;
      }));
      ASSERT_EQ(::kill(static_cast<pid_t>(*running_core_pid(*engine)), SIGKILL), 0);
    }
    ASSERT_TRUE(eventually([&] { return core_state(*engine).phase == Phase::Crashed; }));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    const std::string pattern =
        fill_pattern(c.expected, {{"CTRL", controller}, {"LOG", stdio_log_pattern()}});
    EXPECT_TRUE(std::regex_match(core_state(*engine).message, std::regex(pattern)))
        << core_state(*engine).message;
  }
}

// A start that never brought a core up is a failed start, with its reason in the notice itself;
// only a core that ran and then ended is a crash.
TEST_F(EngineEndToEnd, AStartThatFailsIsNoCrashAndItsNoticeSaysWhy) {
  struct Case {
    nlohmann::json behaviour;
    const char* code;
    bool reason_shown;  // the state's message is the notice's own line, not only its details
  };
  const std::vector<Case> cases = {
      {{{"fatal", "start service: initialize inbound[0]: bind: permission denied"}},
       "core.startFailed",
       true},
      {{{"crash_after_ms", 1500}}, "core.crashed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    app_ = std::make_shared<App>();
    build_app(c.behaviour);
    ASSERT_TRUE(ensure_core_running(*app_).has_value());
    ASSERT_TRUE(eventually([&] { return has_notice(*app_, c.code); }))
        << core_state(*manager()).message;
    const std::string message = core_state(*manager()).message;
    const auto store = app_->state<Notifications>()->store.lock();
    for (const Notice& notice : store->records) {
      EXPECT_NE(notice.code,
                std::string(c.code) == "core.crashed" ? "core.startFailed" : "core.crashed");
      if (notice.code != c.code) continue;
      EXPECT_EQ(notice.details, message);
      EXPECT_EQ(notice.description, c.reason_shown ? message : "");
    }
  }
}

TEST_F(EngineEndToEnd, AStartWhileRunningIsRefused) {
  binary_ = testing::install_test_engine(dir_.path() / "bin", "mihomo");
  auto engine = make_manager(binary_);
  ASSERT_TRUE(start_core(engine, plain_config(), runtime_settings(), std::nullopt).has_value());
  ASSERT_TRUE(eventually([&] { return core_state(*engine).phase == Phase::Running; }));
  auto again = start_core(engine, plain_config(), runtime_settings(), std::nullopt);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), StartError::start_failed("core is Running, stop it first"));
  EXPECT_EQ(core_state(*engine).phase, Phase::Running);
  EXPECT_TRUE(stop_core_locked(*engine));
}

TEST_F(EngineEndToEnd, ACoreLeftRunningIsAdoptedAndItsDeathRebuildsTheCore) {
  build_app();
  ASSERT_TRUE(ensure_core_running(*app_).has_value());
  ASSERT_TRUE(wait_core_running(*app_).has_value());
  const auto running_seen = [&] {
    const std::vector<CoreState> states = seen();
    return std::count(states.begin(), states.end(), CoreState{Phase::Running, ""});
  };
  // The listener hears of Running just after the phase is set: counted only once it has.
  ASSERT_TRUE(eventually([&] { return running_seen() > 0; }));
  std::uint32_t pid = 0;
  {
    // What the hand-over before a lightweight quit leaves: the core recorded by pid, detached.
    auto first = manager();
    auto record = first->state.lock();
    pid = static_cast<std::uint32_t>(record->child->pid());
    record->child->disown();
    record->child.reset();
    record->core_pid = pid;
    record->expected_image = binary_;
    record->detached = true;
  }
  *app_->state<AppState>()->engine_manager.lock() = make_recorded_manager();
  EXPECT_FALSE(pid_has_exited(pid));
  const auto running_before = running_seen();

  // As setup decides it: beside the caller, starts held back until the decision.
  const auto gate = std::make_shared<AdoptionGate>();
  app_->manage(gate);
  decide_adoption_in_background(app_, manager(), gate);
  wait_for_adoption_decision(*app_);
  EXPECT_EQ(core_state(*manager()).phase, Phase::Running);
  // The window may have read Stopped before the decision: the adopted core is announced.
  EXPECT_TRUE(eventually([&] { return running_seen() == running_before + 1; }))
      << running_seen() << " announcements of Running, " << running_before << " before";
  {
    const auto record = manager()->state.lock();
    EXPECT_TRUE(record->detached);
    EXPECT_EQ(record->core_pid, pid);
  }
  EXPECT_EQ(*manager()->applied_config.lock(), read_text(runtime_ / "config.yaml"));

  // Killed from outside: the watcher reports the death and the rebuild starts a new core.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    return count_of(read_text(runtime_ / "core-decision.log"),
                    "adopted-watch: external pid " + std::to_string(pid) + " gone") == 1;
  }));
  ASSERT_TRUE(eventually([&] { return sysproxy_emitted_.load(); }));
  {
    const auto record = manager()->state.lock();
    EXPECT_EQ(record->state.phase, Phase::Running);
    EXPECT_TRUE(record->child.has_value());
  }
  const std::vector<CoreState> states = seen();
  EXPECT_NE(
      std::find(states.begin(), states.end(),
                CoreState{Phase::Crashed, "收养的内核进程已退出（可能是被外部终止或异常崩溃）"}),
      states.end());
  EXPECT_TRUE(has_notice(*app_, "core.recovered"));
}

// A crash gives the system proxy back; the core the child watch restarts takes it over again on
// the stored mixed port, or an open notice says the proxy stayed off.
TEST_F(EngineEndToEnd, AKilledCoreTakesTheSystemProxyItGaveBackAgainWhenItRunsAgain) {
  for (const bool takeover_works : {true, false}) {
    SCOPED_TRACE(takeover_works ? "takeover works" : "takeover fails");
    app_ = std::make_shared<App>();
    build_app();
    // The desktop's proxy setting as the hooks see it; shared with the threads that call them.
    struct Desktop {
      std::mutex mutex;
      std::optional<std::uint16_t> port;
      std::vector<std::uint16_t> taken_over;
    };
    const auto desktop = std::make_shared<Desktop>();
    const auto hooks = app_->state<CoreStatusHooks>();
    hooks->system_proxy_port = [desktop](App&) {
      const std::lock_guard lock(desktop->mutex);
      return desktop->port;
    };
    hooks->restore_system_proxy = [desktop](App&) -> Result<void, std::string> {
      const std::lock_guard lock(desktop->mutex);
      desktop->port.reset();
      return {};
    };
    hooks->enable_system_proxy = [desktop, takeover_works](App&, std::uint16_t port,
                                                           bool) -> Result<void, std::string> {
      const std::lock_guard lock(desktop->mutex);
      desktop->taken_over.push_back(port);
      if (!takeover_works) return unexpected(std::string("settings refused"));
      desktop->port = port;
      return {};
    };
    ASSERT_TRUE(ensure_core_running(*app_).has_value());
    ASSERT_TRUE(wait_core_running(*app_).has_value()) << core_state(*manager()).message;
    {
      const std::lock_guard lock(desktop->mutex);
      desktop->port = mixed_port_;
    }
    pid_t pid = 0;
    {
      const auto record = manager()->state.lock();
      pid = record->child->pid();
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const auto open_retake_failure = [&] {
      const auto store = app_->state<Notifications>()->store.lock();
      return std::any_of(store->records.begin(), store->records.end(), [](const Notice& n) {
        return n.code == "sysproxy.retakeFailed" && !n.resolved_at;
      });
    };
    ASSERT_TRUE(eventually([&] {
      const std::lock_guard lock(desktop->mutex);
      return !desktop->taken_over.empty() && (takeover_works || open_retake_failure());
    })) << core_state(*manager()).message;
    {
      const std::lock_guard lock(desktop->mutex);
      EXPECT_EQ(desktop->taken_over, std::vector<std::uint16_t>{mixed_port_});
      EXPECT_EQ(desktop->port, takeover_works ? std::optional(mixed_port_) : std::nullopt);
    }
    EXPECT_EQ(open_retake_failure(), !takeover_works);
    EXPECT_TRUE(has_notice(*app_, "core.recovered"));
    EXPECT_FALSE(app_->state<AppState>()->proxy_lost_to_crash.load());
    EXPECT_TRUE(stop_core_locked(*manager()));
  }
}

TEST_F(EngineEndToEnd, ADescriptorCoreThatDoesNotAnswerIsKilledAndForgotten) {
  binary_ = testing::install_test_engine(dir_.path() / "bin", "mihomo", {{"never_ready", true}});
  auto engine = make_manager(binary_);
  ASSERT_TRUE(start_core(engine, plain_config(), runtime_settings(), std::nullopt).has_value());
  std::uint32_t pid = 0;
  {
    auto record = engine->state.lock();
    pid = static_cast<std::uint32_t>(record->child->pid());
    record->child->disown();
    record->child.reset();
    record->detached = true;
  }
  ASSERT_TRUE(fs::exists(runtime_ / "core-descriptor.json"));
  auto fresh = make_manager(binary_);
  EXPECT_FALSE(adopt_detached_core(fresh, app_));
  EXPECT_TRUE(eventually([&] { return pid_has_exited(pid); }));
  EXPECT_FALSE(fs::exists(runtime_ / "core-descriptor.json"));
  EXPECT_EQ(core_state(*fresh), CoreState{});
}

TEST_F(EngineEndToEnd, ALeftoverCoreOnTheMixedPortIsCleanedUpAndTheUsersOwnEngineIsNot) {
  binary_ = testing::install_test_engine(dir_.path() / "bin", "mihomo");
  const auto spawn_listener = [&](const fs::path& home, std::uint16_t port) {
    fs::create_directories(home);
    const fs::path config = home / "leftover.yaml";
    testing::write_file(config, "mixed-port: " + std::to_string(port) + "\n");
    platform::SpawnRequest request;
    request.executable = binary_;
    request.arguments = {"-d", home.string(), "-f", config.string()};
    request.environment = platform::inherited_environment();
    auto child = platform::spawn_process(request);
    if (!child) throw std::runtime_error(child.error().to_string());
    return std::move(*child);
  };
  const SocketAddress mixed{"127.0.0.1", mixed_port_};

  // Ours: an engine of this manager's executable, run for our runtime directory by an earlier
  // run, still holding the port.
  auto leftover = spawn_listener(runtime_, mixed_port_);
  ASSERT_TRUE(eventually([&] { return port_accepts_connection(mixed); }));
  auto engine = make_manager(binary_);
  ASSERT_TRUE(start_core(engine, plain_config(), runtime_settings(), std::nullopt).has_value());
  EXPECT_TRUE(leftover.wait_until(std::chrono::steady_clock::now() + 30s).value().has_value());
  ASSERT_TRUE(eventually([&] { return core_state(*engine).phase == Phase::Running; }))
      << core_state(*engine).message;
  EXPECT_TRUE(stop_core_locked(*engine));

  // Not ours: the user's own engine, run by hand from the very same executable for its own
  // directory, keeps running and is named as the port's owner.
  const std::uint16_t taken = fresh_port();
  auto users_own = spawn_listener(dir_.path() / "users-mihomo", taken);
  ASSERT_TRUE(eventually([&] { return port_accepts_connection({"127.0.0.1", taken}); }));
  render::RuntimeSettings settings = runtime_settings();
  settings.mixed_port = taken;
  auto refused = start_core(engine, plain_config(), settings, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, "portUnavailable");
  EXPECT_EQ(refused.error().port, taken);
  EXPECT_NE(refused.error().message.find("Occupied by mihomo (pid=" +
                                         std::to_string(users_own.pid()) + "); If this persists"),
            std::string::npos)
      << refused.error().message;
  // No core came up: a failed start, not a crash.
  EXPECT_EQ(core_state(*engine), (CoreState{Phase::Crashed, refused.error().message, true}));
  EXPECT_FALSE(users_own.try_wait().value().has_value());
}

}  // namespace
}  // namespace korvalen::desktop
