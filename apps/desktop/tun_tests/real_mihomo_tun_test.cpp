// TUN mode as a user has it: the real mihomo, as the root core behind korvalen-service.

#include <cerrno>
#include <cstring>

#include "../../../libs/korvalen-platform/tests/support/loopback_proxy.h"
#include "../../../libs/korvalen-platform/tests/support/real_engines.h"
#include "commands/proxies/node_delay.h"
#include "engine/core_mode.h"
#include "notifications/notice_store.h"
#include "tun_switch_fixture.h"

namespace korvalen::desktop {
namespace {

using namespace tun_testing;

// The mihomo at the pinned version makes the device from the rendered TUN block; selection, delay
// tests and traffic go the way a user's would, the controller requests through the service's
// controller proxy.
class RealMihomoTunTest : public TunSwitchTest {
 protected:
  void SetUp() override {
    KV_REAL_ENGINE(korvalen::testing::real_mihomo());
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/net/tun";
    TunSwitchTest::SetUp();
    // Made inside the namespace, where the engine dials them.
    if (!IsSkipped() && !HasFatalFailure()) {
      alpha_.emplace("Alpha");
      beta_.emplace("Beta");
      app_->manage(std::make_shared<Notifications>());
    }
  }

  void use_alpha_profile() {
    state().store.lock()->handle.store.engine.flag_emoji = false;
    state().store.lock()->handle.store.profiles[0].content =
        "proxies:\n"
        "  - {name: Alpha, type: http, server: 127.0.0.1, port: " +
        std::to_string(alpha_->port()) +
        "}\n"
        "proxy-groups:\n"
        "  - {name: Proxy, type: select, proxies: [Alpha]}\n"
        "rules:\n"
        "  - MATCH,Proxy\n";
  }

  // The root core as the manager records it.
  RecordedPid recorded_core() {
    const auto record = state().engine_manager_handle()->state.lock();
    return {record->core_pid.value_or(0), record->expected_image, record->expected_start_time};
  }

  // The core state once it is no longer Running, within `limit`; Running when it stays so.
  CoreState state_after(std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const CoreState now = state().engine_manager_handle()->core_state();
      if (now.phase != CoreState::Phase::Running) return now;
      std::this_thread::sleep_for(5ms);
    }
    return state().engine_manager_handle()->core_state();
  }

  // The open "core.crashed" notice, within `limit`.
  std::optional<Notice> crash_notice(std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      for (const Notice& notice : app_->state<Notifications>()->store.lock()->records) {
        if (notice.code == "core.crashed") return notice;
      }
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  // Milliseconds since `since`, also kept in the test's report.
  long long took_ms(const char* what, std::chrono::steady_clock::time_point since) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - since)
                        .count();
    RecordProperty(what, std::to_string(ms));
    std::printf("%s: %lld ms\n", what, static_cast<long long>(ms));
    return ms;
  }

  // An HTTP request to a site outside, made as any program here makes it: no proxy, a plain
  // connection the routes lead into the device. The node that carried it answers in its name.
  static std::string fetch_outside() {
    const service::testing::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(80);
    address.sin_addr.s_addr = htonl(outside_address());
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return std::string("connect: ") + std::strerror(errno);
    }
    service::testing::send_bytes(socket.get(),
                                 "GET / HTTP/1.1\r\nHost: 1.1.1.1\r\nConnection: close\r\n\r\n");
    return service::testing::read_until_closed(socket.get(), 10s);
  }

  // The routing mode the running engine reports.
  std::string engine_mode() {
    const auto endpoint = running_controller_endpoint(state());
    if (!endpoint) return endpoint.error();
    const auto answer = controller_get_json(*endpoint, encode_path_segments({"configs"}));
    const json::Value* mode = answer && answer->is_object() ? answer->find("mode") : nullptr;
    return mode && mode->is_string() ? mode->string : "no answer";
  }

  std::optional<platform::testing::LoopbackProxy> alpha_;
  std::optional<platform::testing::LoopbackProxy> beta_;
};

TEST_F(RealMihomoTunTest, TheDeviceCarriesTrafficAndSelectionDelayTestsAndTheModeGoThroughTheService) {
  const std::uint16_t dead = *pick_free_loopback_port();
  state().store.lock()->handle.store.engine.flag_emoji = false;
  state().store.lock()->handle.store.profiles[0].content =
      "proxies:\n"
      "  - {name: Alpha, type: http, server: 127.0.0.1, port: " + std::to_string(alpha_->port()) +
      "}\n"
      "  - {name: Beta, type: http, server: 127.0.0.1, port: " + std::to_string(beta_->port()) +
      "}\n"
      "  - {name: Dead, type: http, server: 127.0.0.1, port: " + std::to_string(dead) + "}\n"
      "proxy-groups:\n"
      "  - {name: Proxy, type: select, proxies: [Alpha, Beta, Dead]}\n"
      "rules:\n"
      "  - MATCH,Proxy\n";

  // The mode picked before the switch is the root core's, and one picked under TUN is the
  // regular core's after it.
  const auto global = apply_core_mode(*app_, state(), "global");
  ASSERT_TRUE(global) << global.error();
  const TunResult on = set_tun_locked(*app_, true);
  ASSERT_TRUE(on) << on.error() << "\n" << core_log();
  ASSERT_EQ(phase(), CoreState::Phase::Running);
  EXPECT_EQ(engine_mode(), "global");
  const auto ruled = apply_core_mode(*app_, state(), "rule");
  ASSERT_TRUE(ruled) << ruled.error();
  const platform::LinkStatus link = platform::link_status("Korvalen");
  ASSERT_EQ(link.state, LinkState::Up) << core_log();
  EXPECT_EQ(platform::route_interface_towards(outside_address()).value(), link.index);
  EXPECT_TRUE(all_direct()) << "the system proxy is parked while TUN carries the traffic";

  const std::string through_alpha = fetch_outside();
  EXPECT_NE(through_alpha.find("node Alpha answered"), std::string::npos)
      << through_alpha << "\n" << core_log();

  const auto chosen = select_group_node(state(), "Proxy", "Beta");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(now_of("Proxy"), "Beta");
  const std::string through_beta = fetch_outside();
  EXPECT_NE(through_beta.find("node Beta answered"), std::string::npos) << through_beta;

  // Node delay tests: the live node gives a delay, the dead one none.
  const auto context = current_node_delay_context(state());
  ASSERT_TRUE(context);
  const CommandValue batch = begin_node_delay_test(state(), *context, 2);
  ASSERT_TRUE(batch.is_object()) << "no batch opened";
  const std::string task = batch.value("id", "");
  const NodeDelayResult live = test_node_delay_structured(state(), task, "Alpha");
  EXPECT_EQ(live.result_class, DelayClass::Ok) << live.detail;
  EXPECT_TRUE(live.delay_ms.has_value()) << live.detail;
  const NodeDelayResult gone = test_node_delay_structured(state(), task, "Dead");
  EXPECT_TRUE(gone.result_class == DelayClass::Timeout || gone.result_class == DelayClass::Failed)
      << static_cast<int>(gone.result_class) << " " << gone.detail;
  end_node_delay_test(state(), task);
  EXPECT_TRUE(alpha_->was_asked_for("www.gstatic.com")) << "the probe went through the node";

  // The group's test: the two live members with their delays, the dead one left out.
  const auto group = test_group_delay(state(), "Proxy");
  ASSERT_TRUE(group) << group.error();
  ASSERT_TRUE(group->is_object());
  EXPECT_TRUE(group->contains("Alpha")) << group->dump();
  EXPECT_TRUE(group->contains("Beta")) << group->dump();
  EXPECT_FALSE(group->contains("Dead")) << group->dump();

  // Off again: the regular core comes back with the choice and the mode made under TUN.
  const auto direct = apply_core_mode(*app_, state(), "direct");
  ASSERT_TRUE(direct) << direct.error();
  const TunResult off = set_tun_locked(*app_, false);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(phase(), CoreState::Phase::Running);
  EXPECT_EQ(engine_mode(), "direct");
  EXPECT_NE(platform::link_status("Korvalen").state, LinkState::Up);
  EXPECT_EQ(now_of("Proxy"), "Beta");
  EXPECT_EQ(settings_->services, original_);
}

// The root core's end is seen as a direct core's is: within a moment, as Crashed, with the crash
// notice; a core that went with the service says so, and how to bring the service back.
TEST_F(RealMihomoTunTest, ARootCoreThatIsKilledIsCrashedAtOnceAndReported) {
  use_alpha_profile();
  const TunResult on = set_tun_locked(*app_, true);
  ASSERT_TRUE(on) << on.error() << "\n" << core_log();
  ASSERT_EQ(phase(), CoreState::Phase::Running);
  const RecordedPid core = recorded_core();
  ASSERT_TRUE(core.pid != 0 && core.expected_image);

  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(
      platform::signal_verified_process(core.pid, *core.expected_image, SIGKILL, core.start_time),
      platform::SignalOutcome::Sent);
  const CoreState ended = state_after(5s);
  took_ms("kill to Crashed", killed);
  ASSERT_EQ(ended.phase, CoreState::Phase::Crashed)
      << core_state_debug_text(ended) << " 5 s after the kill";
  EXPECT_TRUE(ended.message.starts_with("the core exited: ")) << ended.message;
  const std::optional<Notice> notice = crash_notice(5s);
  took_ms("kill to notice", killed);
  ASSERT_TRUE(notice) << "no core.crashed notice";
  EXPECT_EQ(notice->details, ended.message);
  EXPECT_TRUE(stored_flag()) << "TUN stays as the user had it until TUN is turned off";

  // Turning TUN off, as the health monitor does once the core stays down, brings the regular
  // core up.
  const TunResult off = set_tun_locked(*app_, false);
  ASSERT_TRUE(off) << off.error() << "\n" << core_log();
  EXPECT_FALSE(stored_flag());
  EXPECT_EQ(phase(), CoreState::Phase::Running);
}

TEST_F(RealMihomoTunTest, ARootCoreThatEndsWithTheServiceNamesTheServiceAndHowToStartIt) {
  use_alpha_profile();
  const TunResult on = set_tun_locked(*app_, true);
  ASSERT_TRUE(on) << on.error() << "\n" << core_log();
  ASSERT_EQ(phase(), CoreState::Phase::Running);

  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_->process().send_signal(SIGTERM));
  const CoreState ended = state_after(5s);
  took_ms("service stop to Crashed", stopped);
  ASSERT_EQ(ended.phase, CoreState::Phase::Crashed)
      << core_state_debug_text(ended) << " 5 s after the stop";
  EXPECT_EQ(ended.message,
            "korvalen-service stopped, and the TUN core with it: start it with `systemctl start "
            "korvalen-service` (`systemctl status korvalen-service` tells why it stopped)");
  const std::optional<Notice> notice = crash_notice(5s);
  took_ms("service stop to notice", stopped);
  ASSERT_TRUE(notice) << "no core.crashed notice";
  EXPECT_EQ(notice->details, ended.message);

  // A start while the service is gone is refused at once, with the same advice.
  ASSERT_TRUE(
      run_->process().wait_until(std::chrono::steady_clock::now() + 10s).value_or(std::nullopt));
  const auto refused = start_core_if_needed(*app_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "korvalen-service is not running: start it with `systemctl start korvalen-service` "
            "(`systemctl status korvalen-service` tells why it stopped)");

  // TUN off needs no service: the regular core comes up without it.
  const TunResult off = set_tun_locked(*app_, false);
  ASSERT_TRUE(off) << off.error() << "\n" << core_log();
  EXPECT_FALSE(stored_flag());
  EXPECT_EQ(phase(), CoreState::Phase::Running);
}

}  // namespace
}  // namespace korvalen::desktop
