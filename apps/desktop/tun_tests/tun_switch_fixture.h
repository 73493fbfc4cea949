/*
 * Builds a complete desktop application state around a live service for each test, and offers
 * small readers for what the switch left behind. SetUp starts the service first, because its
 * socket and user directory feed the parts that the App then receives as one AppState. The fake
 * settings are shared with the proxy manager, so a test compares what the switch wrote with the
 * copy taken beforehand. TearDown stops the core while the service member still exists.
 */
#pragma once

// The TUN switch end to end, inside a private network namespace: the test program stands where the
// installed korvalen-desktop stands, with korvalen-service and a mihomo (KORVALEN_TEST_ENGINE)
// beside it; the service runs in the foreground on a temporary socket and hosts the core, which
// makes the "Korvalen" device. The proxy settings are kept in memory.

#include "sysproxy/tun_switch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "../../../libs/korvalen-platform/tests/support/private_netns.h"
#include "../../service/tests/loopback_client.h"
#include "../../service/tests/service_harness.h"
#include "../tests/engine/engine_test_support.h"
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

namespace korvalen::desktop::tun_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::LinkState;

inline platform::ProxyConfig users_proxy() {
  return {3, "http=proxy.corp:3128;https=proxy.corp:3128", "corp.example", "", {}};
}

inline std::uint32_t outside_address() {
  in_addr address{};
  ::inet_pton(AF_INET, "1.1.1.1", &address);
  return ntohl(address.s_addr);
}

inline fs::path beside_this_program(const char* name) {
  return platform::current_executable_path()->parent_path() / name;
}

// The geo data files on a loopback server, as the rule-data release serves them.
class LoopbackGeoData final : public GeoDataSource {
 public:
  LoopbackGeoData() {
    server_.set_handler([](const platform::testing::Request& request) {
      // Told apart by the end of the target: /release/geoip.metadb gets 4,000,000 bytes, other
      // names 500,000, so a test can tell by size which file was staged where.
      const bool ip = request.target.ends_with("geoip.metadb");
      return platform::testing::Response::text(200,
                                               testing::geo_bytes(ip ? 4'000'000 : 500'000, ip));
    });
  }
  std::vector<std::string> addresses(std::string_view file_name) const override {
    return {server_.url("/release/" + std::string(file_name))};
  }

 private:
  platform::testing::LoopbackServer server_;
};

// The service trusts the test program as its desktop, and korvalen-service and mihomo beside it.
[[maybe_unused]] inline const bool kStagedForTheService = korvalen::testing::stage_for_service(
    {"TunSwitchTest", "RealMihomoTunTest"}, {KORVALEN_SERVICE_EXECUTABLE, KORVALEN_TEST_ENGINE});

class TunSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "korvalen-service runs as root";
    KV_SERVICE_TRUSTS(service::testing::service_program(), beside_this_program("mihomo"));
    // Must precede the service start: a child process inherits its parent's network namespace, and
    // the device and its routes belong in there.
    if (auto refused = platform::testing::enter_private_network_namespace()) {
      GTEST_SKIP() << *refused;
    }
    store::set_message_language("en");
    run_.emplace();
    ASSERT_TRUE(run_->started());
    data_dir_ = run_->user_dir() / "data";
    fs::create_directories(data_dir_);
    // Two unlike entries, so that giving both the same value back would fail the comparison with
    // original_.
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
    // Done while parts still holds the manager; below, parts is moved into the AppState.
    set_engine_event_sink(*parts.engine_manager, make_core_status_listener(app_));
    parts.sysproxy = std::make_shared<SysProxyManager>(data_dir_ / "sysproxy-journal.json",
                                                       std::vector<std::string>{}, settings_);
    app_->manage(std::make_shared<AppState>(*app_, std::move(parts)));
    // The switch gives up on the device after 3 s, which keeps tests short when it never comes up.
    // One test raises this to 15 s and demands its answer in under 8 s.
    app_->manage(std::make_shared<TunReadiness>(TunReadiness{3s, 100ms}));
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a skip or a failed assertion in SetUp, when there may be
    // no AppState yet.
    if (const auto state = app_->state<AppState>()) {
      if (const auto manager = state->engine_manager_handle()) (void)stop_core_locked(*manager);
    }
    store::set_message_language("");
  }

  AppState& state() { return *app_->state<AppState>(); }
  // The lock is a temporary that lasts to the end of the expression, so the flag is copied under
  // it.
  bool stored_flag() { return state().store.lock()->handle.store.engine.tun_enable; }
  bool saved_flag() {
    // Needs a store.json saved earlier; the test in which nothing is saved checks that the file is
    // missing instead.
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
  // Present while the user's proxy is parked, gone after switching off or a failed start.
  bool tun_journal() const { return fs::exists(data_dir_ / "tun-proxy-journal.json"); }

  // The service's run-time directory of this user: the root core's home.
  fs::path root_core_home() const { return run_->runtime_root() / std::to_string(::geteuid()); }
  // Errors come back as text in place of the node name, so a failed comparison prints the reason.
  // A failed request, a non-object answer and a missing or non-string "now" give "no answer".
  std::string now_of(const std::string& group) {
    const auto endpoint = running_controller_endpoint(state());
    if (!endpoint) return endpoint.error();
    const auto answer = controller_get_json(*endpoint, encode_path_segments({"proxies", group}));
    const json::Value* now = answer && answer->is_object() ? answer->find("now") : nullptr;
    return now && now->is_string() ? now->string : "no answer";
  }

  // Optional because the service may start only inside the namespace. Declared first, so it is
  // destroyed last, after the fixture's reference to the App.
  std::optional<service::testing::ServiceRun> run_;
  fs::path data_dir_;
  std::shared_ptr<testing::FakeProxySettings> settings_ =
      std::make_shared<testing::FakeProxySettings>();
  std::map<std::string, platform::ProxyConfig, std::less<>> original_;
  std::shared_ptr<App> app_ = std::make_shared<App>();
};

}  // namespace korvalen::desktop::tun_testing
