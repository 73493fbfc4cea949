// Profiles that bring listeners of their own, through the engine manager with the real engines.
// A sing-box file without a mixed inbound (the engine's release sample, a socks-only file, a
// TUN-only one with TUN capture off) gets the client's mixed inbound: it counts as Running, and a
// request through the mixed port reaches a loopback site or node. Its own inbounds listen on
// loopback, on every address only with LAN access on. A mihomo profile whose lan-allowed-ips or
// lan-disallowed-ips leave loopback out still lets the client in.
//
// Only loopback is reached: the sites and nodes are loopback servers, and the sample's DNS
// server (never asked) is moved to loopback.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../../../../libs/korvalen-platform/tests/support/loopback_proxy.h"
#include "../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "../../../../libs/korvalen-platform/tests/support/real_engines.h"
#include "../engine/engine_test_support.h"
#include "../support/proc_lookup.h"
#include "engine/engine_manager.h"
#include "engine/start_chain.h"
#include "engine/stop_core.h"
#include "korvalen/store/message_language.h"
#include "real_mihomo_support.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using platform::testing::LoopbackProxy;
using platform::testing::LoopbackServer;
using platform::testing::Request;
using platform::testing::Response;

// Generous, so that a start that never comes fails the test instead of the deadline of the
// harness; the engines come up within a second here.
constexpr std::uint64_t kStartTimeoutSecs = 20;

class ProfileListenersRealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    store::set_message_language("en");
    site_.set_handler([](const Request&) { return Response::text(200, "the loopback site"); });
  }
  void TearDown() override {
    if (manager_) {
      (void)stop_core_locked(*manager_);
      // The readiness thread holds the manager until it ends.
      EXPECT_TRUE(testing::eventually([&] { return manager_.use_count() == 1; }));
    }
    store::set_message_language("");
  }

  // Starts `engine` with `profile` and waits for the outcome of its start: "Running", or the
  // state and message it ended in.
  std::string start(const testing::EngineCase& engine, const std::string& profile, bool allow_lan) {
    if (manager_) {
      (void)stop_core_locked(*manager_);
      EXPECT_TRUE(testing::eventually([&] { return manager_.use_count() == 1; }));
    }
    fs::path binary = data_dir_ / "binaries" / engine.executable;
    if (!fs::exists(binary)) {
      binary =
          testing::install_real_engine(engine.binary(), binary.parent_path(), engine.executable);
    }
    StartSettings start = testing::test_start_settings(dir_.path(), kStartTimeoutSecs);
    start.fetch_geo_data = false;
    manager_ = new_engine_manager(binary, data_dir_ / "runtime", start);
    render::RuntimeSettings settings;
    settings.engine = engine.engine;
    settings.mixed_port = mixed_port_;
    settings.allow_lan = allow_lan;
    const auto started = start_core(manager_, profile, settings, std::nullopt);
    if (!started) return "start failed: " + started.error().message;
    if (!testing::eventually(
            [&] { return core_state(*manager_).phase != CoreState::Phase::Starting; },
            std::chrono::seconds(kStartTimeoutSecs + 10))) {
      return "still starting";
    }
    const CoreState reached = core_state(*manager_);
    if (reached.phase == CoreState::Phase::Running) return "Running";
    return core_state_debug_text(reached) + ": " + reached.message;
  }

  std::string site_url() const { return "http://127.0.0.1:" + std::to_string(site_.port()) + "/"; }
  std::string socks_node() const {
    return R"({"type":"socks","tag":"node","server":"127.0.0.1","server_port":)" +
           std::to_string(node_.port()) + "}";
  }

  testing::TempDir dir_;
  fs::path data_dir_ = dir_.path() / "data";
  LoopbackServer site_;
  LoopbackProxy node_{"loopback"};
  std::uint16_t mixed_port_ = testing::fresh_port();
  std::uint16_t inbound_port_ = testing::fresh_port();
  std::shared_ptr<EngineManager> manager_;
};

const testing::EngineCase& sing_box() { return testing::kRealEngines[1]; }
const testing::EngineCase& mihomo() { return testing::kRealEngines[0]; }

TEST_F(ProfileListenersRealEngine, SingBoxFilesWithoutAMixedInboundRunAndCarryTraffic) {
  KV_REAL_ENGINE(sing_box().binary());
  const std::string port = std::to_string(inbound_port_);
  struct Case {
    const char* name;
    std::string profile;
    bool allow_lan;
    std::string url;      // fetched through the mixed port
    std::string answer;   // its body
    std::string inbound;  // where the profile's own inbound listens; empty: it has none
  };
  const std::string node_answer = "node loopback answered for site.test";
  const std::vector<Case> cases = {
      // The engine's release sample, its port and DNS server moved to loopback.
      {"release sample",
       R"({"log":{"level":"info"},
           "dns":{"servers":[{"type":"tls","tag":"google","server":"127.0.0.1"}]},
           "inbounds":[{"type":"shadowsocks","listen":"::","listen_port":)" +
           port + R"(,"network":"tcp","method":"2022-blake3-aes-128-gcm",
             "password":"Gn1JUS14bLUHgv1cWDDp4A==","multiplex":{"enabled":true,"padding":true}}],
           "outbounds":[{"type":"direct"}],
           "route":{"rules":[{"port":53,"action":"hijack-dns"}]}})",
       false, site_url(), "the loopback site", "127.0.0.1"},
      {"socks only",
       R"({"inbounds":[{"type":"socks","tag":"socks-in","listen":"0.0.0.0","listen_port":)" + port +
           R"(}],"outbounds":[)" + socks_node() + "]}",
       false, "http://site.test/", node_answer, "127.0.0.1"},
      {"socks only, LAN access on",
       R"({"inbounds":[{"type":"socks","tag":"socks-in","listen":"127.0.0.1","listen_port":)" +
           port + R"(}],"outbounds":[)" + socks_node() + "]}",
       true, "http://site.test/", node_answer, "::"},
      // Its rules name the TUN inbound that is left out while TUN capture is off.
      {"TUN only",
       R"({"inbounds":[{"type":"tun","tag":"tun-in","address":["172.18.0.1/30"],
             "auto_route":true,"strict_route":true}],
           "outbounds":[)" +
           socks_node() + R"(],
           "route":{"rules":[{"inbound":"tun-in","action":"sniff"},
             {"inbound":["tun-in"],"port":53,"action":"hijack-dns"}]}})",
       false, "http://site.test/", node_answer, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(start(sing_box(), c.profile, c.allow_lan), "Running");
    EXPECT_EQ(testing::fetch_through_mixed_port(mixed_port_, c.url), c.answer);
    EXPECT_EQ(testing::listening_address(mixed_port_), c.allow_lan ? "::" : "127.0.0.1");
    if (!c.inbound.empty()) {
      EXPECT_EQ(testing::listening_address(inbound_port_), c.inbound);
    }
  }
}

TEST_F(ProfileListenersRealEngine, MihomoLanListsThatLeaveLoopbackOutStillLetTheClientIn) {
  KV_REAL_ENGINE(mihomo().binary());
  for (const std::string lists :
       {"lan-allowed-ips: [192.168.0.0/16]\n", "lan-disallowed-ips: [0.0.0.0/0, '::/0']\n"}) {
    SCOPED_TRACE(lists);
    ASSERT_EQ(start(mihomo(), lists + testing::kDirectProfile, false), "Running");
    EXPECT_EQ(testing::fetch_through_mixed_port(mixed_port_, site_url()), "the loopback site");
  }
}

}  // namespace
}  // namespace korvalen::desktop
