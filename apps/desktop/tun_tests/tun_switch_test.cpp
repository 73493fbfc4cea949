// The TUN switch with the test engine as mihomo: the switch's way there and back, and every way a
// root core can fail it.

#include "tun_switch_fixture.h"

#include <regex>

namespace korvalen::desktop {
namespace {

using namespace tun_testing;

// The behaviour file of the mihomo beside this program, removed again at the end.
struct EngineBehaviour {
  explicit EngineBehaviour(const std::string& json) {
    service::testing::write_text(beside_this_program("test-engine.json"), json);
  }
  ~EngineBehaviour() {
    std::error_code ignored;
    fs::remove(beside_this_program("test-engine.json"), ignored);
  }
};

// `text` with every time a failure text measured ("480 ms", "2.5 s") written as "T".
std::string without_times(const std::string& text) {
  static const std::regex measured(R"(\d+ ms|\d+\.\d s)");
  return std::regex_replace(text, measured, "T");
}

TEST_F(TunSwitchTest, OnParksTheProxyOffGivesItBackAndFailedStartsChangeNothing) {
  const TunResult on = set_tun_locked(*app_, true);
  ASSERT_TRUE(on) << on.error() << "\n" << core_log();
  EXPECT_TRUE(stored_flag() && saved_flag());
  EXPECT_EQ(phase(), CoreState::Phase::Running);
  const platform::LinkStatus link = platform::link_status("Korvalen");
  ASSERT_EQ(link.state, LinkState::Up);
  EXPECT_EQ(platform::route_interface_towards(outside_address()).value(), link.index);
  EXPECT_TRUE(all_direct());
  EXPECT_TRUE(tun_journal());
  EXPECT_EQ(state().config_revision.load(), 1u);
  EXPECT_FALSE(state().change_in_progress.load());

  const TunResult off = set_tun_locked(*app_, false);
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(stored_flag() || saved_flag());
  EXPECT_EQ(phase(), CoreState::Phase::Running);
  EXPECT_EQ(settings_->services, original_);
  EXPECT_FALSE(tun_journal());
  EXPECT_NE(platform::link_status("Korvalen").state, LinkState::Up);
  EXPECT_TRUE(set_tun_locked(*app_, false)) << "the stored value: nothing to do";

  // The behaviour file beside mihomo is shared by every test of the program, which CTest runs
  // one at a time for that reason. A core that runs but never brings its device up; then, with the
  // core stopped before (the regular core is the same engine, which would end just as well), a root
  // core that ends at once: that one is reported with its own last line, not as an adapter that was
  // late.
  const struct {
    const char* behaviour;
    bool core_before;
    std::string error;
  } failures[] = {
      {R"({"tun_link_up": false})", true,
       "TUN switch failed: TUN adapter did not come up in time (check core logs for details; "
       "when NetworkManager or another network manager holds the \"Korvalen\" device, mark "
       "it unmanaged there); previous state restored"},
      {R"({"fatal": "Parse config error: yaml: line 3: did not find expected key"})", false,
       "TUN switch failed: TUN core failed to start: the core ended T after it was started: "
       "Parse config error: yaml: line 3: did not find expected key (see " +
           (fs::absolute(data_dir_) / "runtime" / "core-stdio.log").string() +
           "); previous state restored"},
      // Ends after it answered, while its device is not up yet: nothing watches a root core
      // then but the switch's own wait.
      {R"({"tun_link_up": false, "crash_after_ms": 800, "crash_message": "panic: tun stack gone"})",
       false, "TUN switch failed: the core exited: panic: tun stack gone; previous state restored"},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.behaviour);
    if (!failure.core_before) {
      ASSERT_TRUE(stop_core_locked(*state().engine_manager_handle()));
    }
    const EngineBehaviour misbehaving(failure.behaviour);
    const TunResult dead = set_tun_locked(*app_, true);
    ASSERT_FALSE(dead);
    EXPECT_EQ(without_times(dead.error()), failure.error) << core_log();
    EXPECT_FALSE(stored_flag() || saved_flag());
    if (failure.core_before) {
      EXPECT_EQ(phase(), CoreState::Phase::Running) << "the previous core runs again";
    } else {
      EXPECT_NE(phase(), CoreState::Phase::Running);
    }
    EXPECT_EQ(settings_->services, original_);
    EXPECT_FALSE(tun_journal());
    EXPECT_FALSE(platform::route_interface_towards(outside_address()));
  }

  // A root core that runs on after its TUN listener failed, as mihomo does, is answered with its
  // own line as soon as it is written, not after the whole wait for a device that cannot come.
  *app_->state<TunReadiness>() = TunReadiness{15s, 100ms};
  const EngineBehaviour no_tun(
      R"({"tun_error": "configure tun interface: operation not permitted"})");
  const auto started = std::chrono::steady_clock::now();
  const TunResult refused = set_tun_locked(*app_, true);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "TUN switch failed: the core could not start TUN: Start TUN listening error: "
            "configure tun interface: operation not permitted; previous state restored")
      << core_log();
  EXPECT_LT(took, 8s) << "the answer waited for the device";
  EXPECT_FALSE(stored_flag() || saved_flag());
  EXPECT_EQ(settings_->services, original_);
  EXPECT_FALSE(tun_journal());
}

// With the service stopped the switch is refused at once and says how to start the service
// (there is no installer to run again on Linux), in both languages; nothing changes.
TEST_F(TunSwitchTest, WithTheServiceStoppedTheSwitchNamesHowToStartIt) {
  ASSERT_TRUE(run_->process().send_signal(SIGTERM));
  ASSERT_TRUE(
      run_->process().wait_until(std::chrono::steady_clock::now() + 10s).value_or(std::nullopt));
  const struct {
    const char* language;
    const char* error;
  } cases[] = {
      {"en",
       "korvalen-service is not running: start it with `systemctl start korvalen-service` "
       "(`systemctl status korvalen-service` tells why it stopped)"},
      {"zh",
       "korvalen-service 未运行：请用 `systemctl start korvalen-service` 启动它"
       "（`systemctl status korvalen-service` 可查看停止原因）"},
  };
  for (const auto& c : cases) {
    store::set_message_language(c.language);
    const TunResult refused = set_tun_locked(*app_, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_FALSE(stored_flag());
    EXPECT_FALSE(fs::exists(data_dir_ / "store.json")) << "nothing was saved";
    EXPECT_EQ(settings_->services, original_);
    EXPECT_FALSE(tun_journal());
  }
  store::set_message_language("en");
}

// The root core and the regular core keep their choices in cache files of their own homes: the
// choices made in one reach the other through the switch. The root core reads its geo data from
// its own home too, where the service stages what the program prepared for it.
TEST_F(TunSwitchTest, TheNextCoreGetsTheGeoDataAndTheChoicesOfThePreviousOne) {
  // Names as the profile has them, without flags in front.
  state().store.lock()->handle.store.engine.flag_emoji = false;
  state().store.lock()->handle.store.profiles[0].content =
      "proxies:\n"
      "  - {name: HK-01, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, "
      "password: pw}\n"
      "  - {name: JP-02, type: ss, server: 127.0.0.1, port: 8389, cipher: aes-128-gcm, "
      "password: pw}\n"
      "proxy-groups:\n"
      "  - {name: Proxy, type: select, proxies: [HK-01, JP-02]}\n"
      "rules:\n"
      "  - MATCH,Proxy\n";
  ASSERT_TRUE(ensure_core_running(*app_));
  ASSERT_TRUE(wait_core_running(*app_)) << core_log();
  const auto chosen = select_group_node(state(), "Proxy", "JP-02");
  ASSERT_TRUE(chosen) << chosen.error();

  // The program prepares the geo data for a start through the service as for its own.
  for (const char* name : {"geoip.metadb", "geosite.dat"}) fs::remove(data_dir_ / "runtime" / name);
  const TunResult on = set_tun_locked(*app_, true);
  ASSERT_TRUE(on) << on.error() << "\n" << core_log();
  const auto size = [](const fs::path& path) {
    std::error_code error;
    const auto bytes = fs::file_size(path, error);
    return error ? 0 : bytes;
  };
  EXPECT_EQ(size(data_dir_ / "runtime" / "geoip.metadb"), 4'000'000u);
  EXPECT_EQ(size(root_core_home() / "geoip.metadb"), 4'000'000u);
  EXPECT_EQ(size(root_core_home() / "GeoSite.dat"), 500'000u)
      << "staged under the name mihomo looks for";
  EXPECT_EQ(now_of("Proxy"), "JP-02");

  const auto chosen_in_tun = select_group_node(state(), "Proxy", "HK-01");
  ASSERT_TRUE(chosen_in_tun) << chosen_in_tun.error();
  const TunResult off = set_tun_locked(*app_, false);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(now_of("Proxy"), "HK-01") << "the regular core's own cache file still says JP-02";
}

}  // namespace
}  // namespace korvalen::desktop
