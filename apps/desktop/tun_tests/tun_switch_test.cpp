// The TUN switch end to end, inside a private network namespace: this program stands where the
// installed korvalen-desktop stands, with korvalen-service and the test engine (as mihomo) beside
// it; the service runs in the foreground on a temporary socket and hosts the core, which makes
// the "Korvalen" device. The proxy settings are kept in memory.

#include "sysproxy/tun_switch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "../../../libs/korvalen-platform/tests/support/private_netns.h"
#include "../../service/tests/service_harness.h"
#include "../tests/engine/engine_test_support.h"
#include "../tests/support/service_trust.h"
#include "../tests/support/shell_test_support.h"
#include "../tests/sysproxy/fake_proxy_settings.h"
#include "app/app_state.h"
#include "commands/proxies/proxy_groups.h"
#include "controller/controller_client.h"
#include "engine/controller_endpoint.h"
#include "engine/core_status_callback.h"
#include "engine/direct_launch.h"
#include "engine/engine_manager.h"
#include "engine/ensure_core_running.h"
#include "engine/ports.h"
#include "engine/stop_core.h"
#include "korvalen/platform/network_links.h"
#include "korvalen/platform/process_inspect.h"
#include "korvalen/store/message_language.h"
#include "korvalen/store/store_persistence.h"
#include "sysproxy/sysproxy_manager.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::LinkState;

platform::ProxyConfig users_proxy() {
  return {3, "http=proxy.corp:3128;https=proxy.corp:3128", "corp.example", "", {}};
}

std::uint32_t outside_address() {
  in_addr address{};
  ::inet_pton(AF_INET, "1.1.1.1", &address);
  return ntohl(address.s_addr);
}

fs::path beside_this_program(const char* name) {
  return platform::current_executable_path()->parent_path() / name;
}

// The geo data files on a loopback server, as the rule-data release serves them.
class LoopbackGeoData final : public GeoDataSource {
 public:
  LoopbackGeoData() {
    server_.set_handler([](const platform::testing::Request& request) {
      const bool ip = request.target.ends_with("geoip.metadb");
      return platform::testing::Response::text(
          200, testing::geo_bytes(ip ? 4'000'000 : 500'000, ip));
    });
  }
  std::vector<std::string> addresses(std::string_view file_name) const override {
    return {server_.url("/release/" + std::string(file_name))};
  }

 private:
  platform::testing::LoopbackServer server_;
};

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

class TunSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "korvalen-service runs as root";
    if (const auto reason = testing::untrusted_for_the_service(
            {KORVALEN_SERVICE_EXECUTABLE, KORVALEN_TEST_ENGINE})) {
      GTEST_SKIP() << *reason;
    }
    if (auto refused = platform::testing::enter_private_network_namespace()) {
      GTEST_SKIP() << *refused;
    }
    store::set_message_language("en");
    run_.emplace();
    ASSERT_TRUE(run_->started());
    data_dir_ = run_->user_dir() / "data";
    fs::create_directories(data_dir_);
    settings_->services["GNOME"] = users_proxy();
    settings_->services["KDE"] = platform::ProxyConfig{};
    original_ = settings_->services;

    StartSettings start;
    // Made inside the namespace: its listener must be on the namespace's loopback.
    start.geo_source = std::make_shared<const LoopbackGeoData>();
    start.service = ServiceEndpoint{run_->socket_path(), 0, 15s};
    AppStateParts parts;
    parts.data_dir = data_dir_;
    parts.store.handle.path = data_dir_ / "store.json";
    parts.store.handle.store = testing::store_with_test_profile(*pick_free_loopback_port());
    parts.engine_manager =
        new_engine_manager(beside_this_program("mihomo"), data_dir_ / "runtime", start);
    set_engine_event_sink(*parts.engine_manager, make_core_status_listener(app_));
    parts.sysproxy = std::make_shared<SysProxyManager>(data_dir_ / "sysproxy-journal.json",
                                                       std::vector<std::string>{}, settings_);
    app_->manage(std::make_shared<AppState>(*app_, std::move(parts)));
    app_->manage(std::make_shared<TunReadiness>(TunReadiness{3s, 100ms}));
  }
  void TearDown() override {
    if (const auto state = app_->state<AppState>()) {
      if (const auto manager = state->engine_manager_handle()) (void)stop_core_locked(*manager);
    }
    store::set_message_language("");
  }

  AppState& state() { return *app_->state<AppState>(); }
  bool stored_flag() { return state().store.lock()->handle.store.engine.tun_enable; }
  bool saved_flag() {
    return store::parse_store(testing::read_text(data_dir_ / "store.json"))->engine.tun_enable;
  }
  CoreState::Phase phase() { return state().engine_manager_handle()->core_state().phase; }
  bool all_direct() const {
    for (const auto& [name, config] : settings_->services) {
      if (config.flags != platform::kProxyFlagDirect) return false;
    }
    return true;
  }
  std::string core_log() const {
    return testing::read_text(data_dir_ / "runtime" / "core-stdio.log");
  }
  bool tun_journal() const { return fs::exists(data_dir_ / "tun-proxy-journal.json"); }

  // The service's run-time directory of this user: the root core's home.
  fs::path root_core_home() const { return run_->runtime_root() / std::to_string(::geteuid()); }
  std::string now_of(const std::string& group) {
    const auto endpoint = running_controller_endpoint(state());
    if (!endpoint) return endpoint.error();
    const auto answer = controller_get_json(*endpoint, encode_path_segments({"proxies", group}));
    const json::Value* now = answer && answer->is_object() ? answer->find("now") : nullptr;
    return now && now->is_string() ? now->string : "no answer";
  }

  std::optional<service::testing::ServiceRun> run_;
  fs::path data_dir_;
  std::shared_ptr<testing::FakeProxySettings> settings_ =
      std::make_shared<testing::FakeProxySettings>();
  std::map<std::string, platform::ProxyConfig, std::less<>> original_;
  std::shared_ptr<App> app_ = std::make_shared<App>();
};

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
  // one at a time for that reason. A core that runs but never brings its device up; then, with the core stopped before
  // (the regular core is the same engine, which would end just as well), a root core that ends at
  // once: that one is reported with its own last line, not as an adapter that was late.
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
       "TUN switch failed: the core exited: Parse config error: yaml: line 3: did not find "
       "expected key; previous state restored"},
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
    EXPECT_EQ(dead.error(), failure.error) << core_log();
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
