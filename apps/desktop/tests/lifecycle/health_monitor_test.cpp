// The health monitor, cycle by cycle with a clock the test moves: the system proxy given back
// after three dead cycles, and the TUN checks against loopback endpoints standing in for the
// public ones, with the TUN switch recorded where the TUN code would do it.

#include "lifecycle/health_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "../support/shell_test_support.h"
#include "../sysproxy/fake_proxy_settings.h"
#include "app/app_state.h"
#include "engine/engine_manager.h"
#include "korvalen/store/message_language.h"
#include "notifications/notice_store.h"
#include "sysproxy/sysproxy_manager.h"
#include "sysproxy/takeover.h"
#include "sysproxy/tun_services.h"

namespace korvalen::desktop {
namespace {

using Phase = CoreState::Phase;
using platform::testing::LoopbackServer;
using platform::testing::Response;
using namespace std::chrono_literals;

// A connectivity endpoint whose answer the test switches.
class ProbeEndpoint {
 public:
  // The handler reads status_ anew for each request, so answer() changes what the next probe gets
  // while the server and its URL stay the same.
  ProbeEndpoint() {
    server_.set_handler([this](const platform::testing::Request&) {
      return Response::text(status_.load(), "");
    });
  }
  void answer(int status) { status_ = status; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/generate_204"; }
  std::size_t hits() const { return server_.requests().size(); }

 private:
  // Declared before server_, so it is destroyed after it and the handler's captured `this` still
  // finds a live status while the server goes down.
  std::atomic<int> status_{204};
  LoopbackServer server_;
};

// Puts a monitor on an application state without a real core: tests set the core's phase by hand,
// the proxy settings are a fake, and the TUN services only count their calls and change the state
// the monitor reads back.
class HealthMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::set_message_language("en");
    std::filesystem::create_directories(dir_.path() / "runtime");
    settings_->services["GNOME"] = platform::ProxyConfig{};
    app_->manage(std::make_shared<Notifications>());
    auto services = std::make_shared<TunServices>();
    // Like a real switch, this changes the stored setting and leaves the core stopped, so later
    // cycles see TUN in its new state.
    services->set_tun_enabled = [this](App& app, bool enable, bool roll_back) {
      EXPECT_FALSE(roll_back) << "the monitor never rolls back";
      ++tun_switches_;
      app.state<AppState>()->store.lock()->handle.store.engine.tun_enable = enable;
      set_core_state(*manager_, CoreState{Phase::Stopped, {}});
      return Result<void, std::string>();
    };
    services->start_tun_core_and_wait = [this](App&, bool wait) {
      EXPECT_TRUE(wait);
      ++tun_starts_;
      set_core_state(*manager_, CoreState{Phase::Running, {}});
      // Runs after the phase is Running but before the call returns, so whatever the hook changes
      // is in place when the monitor checks the restarted core.
      if (on_tun_start) on_tun_start();
      return Result<void, std::string>();
    };
    app_->manage(services);
    AppStateParts parts;
    parts.data_dir = dir_.path();
    parts.store.handle.path = dir_.path() / "store.json";
    parts.store.handle.store = store::default_store();
    // The same objects the fixture holds, so what a test sets on them is what the monitor finds
    // through the application, and the other way round.
    parts.sysproxy = sysproxy_;
    parts.engine_manager = manager_;
    app_->manage(std::make_shared<AppState>(*app_, std::move(parts)));
  }
  void TearDown() override { store::set_message_language(""); }

  AppState& state() { return *app_->state<AppState>(); }
  // Writes the store directly, past set_tun_enabled, so tun_switches_ counts only the monitor's
  // own switches.
  void set_tun(bool on) { state().store.lock()->handle.store.engine.tun_enable = on; }
  void core(Phase phase) { set_core_state(*manager_, CoreState{phase, {}}); }
  // The monitor keeps to the fixture's clock through a pointer; time passes for it only when
  // cycle() advances that clock.
  HealthMonitor monitor(std::vector<std::string> urls) {
    return HealthMonitor(app_, HealthMonitorOptions{&clock_, std::move(urls)});
  }
  // Runs one cycle and moves the clock on by a period, as the loop would.
  void cycle(HealthMonitor& monitor) {
    // A failed ASSERT here leaves only this helper, not the calling test, and the clock then stays
    // where it was.
    ASSERT_TRUE(monitor.run_cycle());
    clock_.advance(kHealthCyclePeriod);
  }
  // Returns copies, so a test that wants to see a notice resolved later has to ask again after the
  // cycle.
  std::vector<Notice> notices(std::string_view code) {
    std::vector<Notice> found;
    for (const Notice& notice : app_->state<Notifications>()->store.lock()->records) {
      if (notice.code == code) found.push_back(notice);
    }
    return found;
  }

  // Members are initialised in this order: settings_, sysproxy_ and manager_ need dir_, and
  // sysproxy_ also needs settings_, so they must stay below what they use.
  testing::TempDir dir_;
  testing::ManualClock clock_;
  std::shared_ptr<testing::FakeProxySettings> settings_ =
      std::make_shared<testing::FakeProxySettings>();
  std::shared_ptr<SysProxyManager> sysproxy_ = std::make_shared<SysProxyManager>(
      dir_.path() / "sysproxy-journal.json", std::vector<std::string>{}, settings_);
  std::shared_ptr<EngineManager> manager_ =
      new_engine_manager(dir_.path() / "no-engine", dir_.path() / "runtime");
  std::shared_ptr<App> app_ = std::make_shared<App>();
  std::atomic<int> tun_switches_{0};
  std::atomic<int> tun_starts_{0};
  std::function<void()> on_tun_start;  // what the restarted core brings back
};

TEST_F(HealthMonitorTest, OwnProxyLeftOnWhileTheCoreIsDeadIsGivenBackInTheThirdCycle) {
  // Has to be in place before the takeover, as this is the configuration the give-back is expected
  // to restore.
  settings_->services["GNOME"] = platform::ProxyConfig{3, "proxy.corp:3128", "", "", {}};
  ASSERT_TRUE(enable_system_proxy(*sysproxy_, 7897));
  core(Phase::Crashed);
  auto watch = monitor({});
  cycle(watch);
  cycle(watch);
  EXPECT_EQ(watch.dead_cycles(), 2);
  EXPECT_TRUE(sysproxy_->current_port());
  // The third dead cycle in a row gives the proxy back and starts the count again, hence 0 and not
  // 3.
  cycle(watch);
  EXPECT_EQ(watch.dead_cycles(), 0);
  EXPECT_FALSE(sysproxy_->current_port());
  EXPECT_EQ(settings_->services["GNOME"].server, "proxy.corp:3128") << "the user's proxy is back";
  const auto posted = notices("sysproxy.coreDead");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_TRUE(posted[0].resolved_at.has_value());
  EXPECT_NE(testing::read_text(dir_.path() / "runtime" / "core-decision.log")
                .find("sysproxy health: core dead 3 cycles; system proxy disabled (core=Crashed"),
            std::string::npos);
}

TEST_F(HealthMonitorTest, NoGiveBackWhileExitingOrWhenTheCoreComesBack) {
  ASSERT_TRUE(enable_system_proxy(*sysproxy_, 7897));
  core(Phase::Stopped);
  auto watch = monitor({});
  state().exit_state = ExitState::Preparing;
  // Four cycles are one more than a give-back needs, so a count still at 0 shows that cycles
  // during an exit are not counted at all.
  for (int i = 0; i < 4; ++i) cycle(watch);
  EXPECT_EQ(watch.dead_cycles(), 0);
  state().exit_state = ExitState::Idle;
  cycle(watch);
  cycle(watch);
  // Two dead cycles are counted by now; the core returns just before the third, which clears the
  // count instead of giving the proxy back.
  core(Phase::Running);
  cycle(watch);
  EXPECT_EQ(watch.dead_cycles(), 0);
  EXPECT_TRUE(sysproxy_->current_port()) << "nothing given back";
  EXPECT_TRUE(notices("sysproxy.coreDead").empty());
}

TEST_F(HealthMonitorTest, AWedgedTunCoreIsRestartedThenTheChecksPauseFor90Seconds) {
  ProbeEndpoint first;
  ProbeEndpoint second;
  first.answer(503);
  second.answer(500);
  set_tun(true);
  core(Phase::Running);
  // The order matters: the second endpoint is asked only when the first fails, so each of the
  // three failed cycles below hits both.
  auto watch = monitor({first.url(), second.url()});
  cycle(watch);
  cycle(watch);
  EXPECT_EQ(watch.check_failures(), 2);
  EXPECT_EQ(tun_starts_, 0);
  // The third failure restarts the core, and the restarted core's own check succeeds.
  on_tun_start = [&] { first.answer(204); };
  cycle(watch);
  EXPECT_EQ(watch.check_failures(), 0);
  EXPECT_EQ(tun_starts_, 1);
  EXPECT_EQ(watch.restarts(), 1);
  EXPECT_EQ(notices("tun.wedgeRecovered").size(), 1u);
  EXPECT_FALSE(state().change_in_progress.load());
  // Taken after the restart, so it already includes the restarted core's own check.
  const std::size_t hits = first.hits();
  // A cycle is 5 s. Counted from the restart, these run at 5, 10 and so on up to 85 s; the next
  // one falls on 90 s and probes again.
  for (int i = 0; i < 17; ++i) cycle(watch);  // 85 s of quiet
  EXPECT_EQ(first.hits(), hits) << "no check during the quiet period";
  cycle(watch);
  EXPECT_EQ(first.hits(), hits + 1);
  EXPECT_EQ(second.hits(), 3u) << "the first 204 ends a probe";
  EXPECT_EQ(watch.restarts(), 0) << "a good check forgets the restarts";
}

TEST_F(HealthMonitorTest, ThirdWedgeTurnsTunOffAndAStoppedTunCoreIsNeverRestarted) {
  ProbeEndpoint endpoint;
  endpoint.answer(500);
  set_tun(true);
  core(Phase::Stopped);
  auto watch = monitor({endpoint.url()});
  // Each cycle counts the stopped core as a failure. The third failure would restart a running
  // core, but here it goes straight to switching TUN off.
  for (int i = 0; i < 3; ++i) cycle(watch);
  EXPECT_EQ(tun_starts_, 0);
  EXPECT_EQ(tun_switches_, 1);
  EXPECT_FALSE(state().store.lock()->handle.store.engine.tun_enable);
  EXPECT_EQ(notices("tun.disabled").size(), 1u);
  EXPECT_EQ(endpoint.hits(), 0u) << "a stopped core is a failed check without a probe";
}

TEST_F(HealthMonitorTest, ANewCorePidRestartsTheCountAndAStartingCoreIsNotChecked) {
  ProbeEndpoint endpoint;
  endpoint.answer(500);
  set_tun(true);
  core(Phase::Running);
  auto watch = monitor({endpoint.url()});
  cycle(watch);
  cycle(watch);
  EXPECT_EQ(watch.check_failures(), 2);
  // No process runs behind this manager, so the test plants the pid. Without the change this cycle
  // would be the third failure and would restart the core.
  manager_->state.lock()->core_pid = 4242;
  cycle(watch);
  EXPECT_EQ(watch.check_failures(), 1) << "counted again from 0 for the new core";
  core(Phase::Starting);
  // A starting core clears the count and sends no request, so the endpoint's hits stay at the 3
  // from the cycles before.
  cycle(watch);
  EXPECT_EQ(watch.check_failures(), 0);
  EXPECT_EQ(endpoint.hits(), 3u);
}

TEST_F(HealthMonitorTest, AnotherProxyBesideTunIsReportedOnceAndResolvedWhenItGoes) {
  ProbeEndpoint endpoint;
  set_tun(true);
  core(Phase::Running);
  // A configuration with only a PAC URL and an empty server counts as another proxy too. The
  // endpoint keeps answering 204, so no failed check interferes.
  settings_->services["GNOME"] = platform::ProxyConfig{4, "", "", "http://wpad/proxy.pac", {}};
  auto watch = monitor({endpoint.url()});
  cycle(watch);
  // The proxy is still there in this cycle, which must not post a second notice.
  cycle(watch);
  ASSERT_EQ(notices("tun.externalProxy").size(), 1u);
  EXPECT_FALSE(notices("tun.externalProxy")[0].resolved_at);
  settings_->services["GNOME"] = platform::ProxyConfig{};
  cycle(watch);
  EXPECT_TRUE(notices("tun.externalProxy")[0].resolved_at);
}

TEST(ProbeClassificationTest, WordsDecideTheClass) {
  // Case does not matter, and a text with words of two classes gets one: "lookup failed, refused"
  // counts as refused, not dns. A bare HTTP status is "other".
  const std::pair<std::string, std::string> cases[] = {
      {"http://x: Io: Operation timed out after 5000 ms", "timeout"},
      {"Connection REFUSED", "refused"},
      {"http://x: Dns: Could not resolve host", "dns"},
      {"lookup failed, refused", "refused"},
      {"http://x: HTTP 500", "other"},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(classify_probe_failure(text), kind) << text;
}

TEST(ProbeConnectivityTest, FailuresNameTheEndpointAndTheLastOneIsTheAnswer) {
  ProbeEndpoint redirecting;
  redirecting.answer(302);
  ProbeEndpoint failing;
  failing.answer(404);
  // Both endpoints fail, so the probe goes through the list and returns the error of the last one,
  // the 404.
  const auto failed = probe_connectivity({redirecting.url(), failing.url()});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), failing.url() + ": HTTP 404");
  // Alone in the list, the redirecting endpoint is the last one and its own error comes out: a 302
  // is a failure, worded differently from the 404.
  const auto only = probe_connectivity({redirecting.url()});
  EXPECT_EQ(only.error(), redirecting.url() + ": unexpected status 302");
}

}  // namespace
}  // namespace korvalen::desktop
