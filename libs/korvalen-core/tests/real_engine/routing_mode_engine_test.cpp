// The routing mode against the real engines: the mode the user picked is the engine's mode at a
// start, after a switch through the controller and after the reload (mihomo) or restart
// (sing-box) that follows with the re-rendered configuration; Global and Direct route as their
// names say, and Global is a choice in the GLOBAL group that holds across a restart; private
// ranges go direct ahead of the profile's rules while loopback follows them; and a custom DNS
// server whose group name holds "%" goes through that group.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../../korvalen-platform/tests/support/loopback_proxy.h"
#include "../../../korvalen-platform/tests/support/loopback_server.h"
#include "../../../korvalen-platform/tests/support/private_netns.h"
#include "../../../korvalen-platform/tests/support/real_engines.h"
#include "../../../korvalen-platform/tests/support/temp_dir.h"
#include "korvalen/text/unicode.h"
#include "real_engine_run.h"

namespace korvalen::testing {
namespace {

using platform::testing::LoopbackProxy;
using platform::testing::LoopbackServer;
using platform::testing::TempDir;
using render::RoutingMode;

fs::path engine_binary(EngineKind engine) {
  return engine == EngineKind::Mihomo ? real_mihomo() : real_sing_box();
}

// The node, a select group holding it, and a rule that sends port `direct_port` direct.
std::string clash_profile(std::uint16_t node_port, std::uint16_t direct_port) {
  return "proxies:\n  - {name: node, type: http, server: 127.0.0.1, port: " +
         std::to_string(node_port) +
         "}\nproxy-groups:\n  - {name: Proxy, type: select, proxies: [node]}\n"
         "rules:\n  - DST-PORT," +
         std::to_string(direct_port) + ",DIRECT\n  - MATCH,Proxy\n";
}

// The mode GET /configs reports, lower-cased (sing-box spells its modes capitalised).
std::string reported_mode(const EngineRun& run) {
  const ControllerReply reply = run.controller("GET", "/configs");
  const auto configs = nlohmann::json::parse(reply.body, nullptr, false);
  if (!configs.is_object() || !configs.contains("mode") || !configs["mode"].is_string()) {
    return "no mode in: " + reply.body;
  }
  return text::to_lower_ascii(configs["mode"].get<std::string>());
}

std::string patch_mode(std::string_view mode) {
  return nlohmann::json{{"mode", mode}}.dump();
}

std::string node_profile(std::uint16_t node_port, const std::string& rules) {
  return "proxies:\n  - {name: node, type: http, server: 127.0.0.1, port: " +
         std::to_string(node_port) +
         "}\nproxy-groups:\n  - {name: Proxy, type: select, proxies: [node]}\nrules:\n" + rules;
}

// Whether a GET of `url` through the engine's mixed port went through `node`, which was asked for
// `destination` ("host:port") by it.
bool went_through(const EngineRun& run, const LoopbackProxy& node, const std::string& url,
                  const std::string& destination) {
  const std::size_t asked_before = node.destinations().size();
  run.through_mixed_port(url);
  const std::vector<std::string> asked = node.destinations();
  return std::find(asked.begin() + static_cast<std::ptrdiff_t>(asked_before), asked.end(),
                   destination) != asked.end();
}

class RoutingModeRealEngine : public ::testing::TestWithParam<EngineKind> {
 protected:
  void SetUp() override {
    KV_REAL_ENGINE(engine_binary(GetParam()));
    auto ports = EngineRun::settings(GetParam());
    if (!ports) GTEST_SKIP() << "no free loopback ports below the ephemeral range";
    settings_ = *ports;
    run_ = std::make_unique<EngineRun>(engine_binary(GetParam()), GetParam(), dir_.path() / "core");
  }

  // Starts the engine on `store` rendered in `mode`.
  void start(const store::StoreSchema& store, RoutingMode mode) {
    settings_.mode = mode;
    ASSERT_EQ(run_->start(rendered_for_run(store, settings_), settings_), "");
    ASSERT_EQ(run_->wait_ready(), "") << run_->output();
  }

  TempDir dir_;
  render::RuntimeSettings settings_;
  std::unique_ptr<EngineRun> run_;
};

TEST_P(RoutingModeRealEngine, PickedModeHoldsAtStartAfterASwitchAndAfterTheReload) {
  const EngineKind engine = GetParam();
  LoopbackProxy node("node");
  const store::StoreSchema store = one_profile_store(clash_profile(node.port(), 1), engine);
  start(store, RoutingMode::Direct);
  if (HasFatalFailure()) return;
  EXPECT_EQ(reported_mode(*run_), "direct") << "the rendered mode at start";

  ASSERT_EQ(run_->controller("PATCH", "/configs", patch_mode("global")).status, 204);
  EXPECT_EQ(reported_mode(*run_), "global") << "the switch itself";

  // What the client does next: render again with the mode it now holds, then have mihomo reload
  // the text; sing-box has no reload and is restarted.
  settings_.mode = RoutingMode::Global;
  const std::string again = rendered_for_run(store, settings_);
  if (engine == EngineKind::Mihomo) {
    const ControllerReply reloaded = run_->controller(
        "PUT", "/configs?force=true", nlohmann::json{{"path", ""}, {"payload", again}}.dump());
    ASSERT_EQ(reloaded.status, 204) << reloaded.body;
  } else {
    run_->stop();
    start(store, RoutingMode::Global);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(reported_mode(*run_), "global") << run_->output();
}

// Two loopback targets: one the profile's rules send direct, one they send to the group's node.
// Rule keeps to that; Global sends both to the node (through the GLOBAL group, set to the
// profile's group), Direct neither.
TEST_P(RoutingModeRealEngine, GlobalAndDirectRouteAsTheirNamesSay) {
  const EngineKind engine = GetParam();
  LoopbackProxy node("node");
  LoopbackServer ruled_direct;
  LoopbackServer matched;
  for (LoopbackServer* target : {&ruled_direct, &matched}) {
    target->set_handler([](const platform::testing::Request&) {
      return platform::testing::Response::text(200, "target answered");
    });
  }
  start(one_profile_store(clash_profile(node.port(), ruled_direct.port()), engine),
        RoutingMode::Rule);
  if (HasFatalFailure()) return;
  // GLOBAL lists DIRECT first and starts on it.
  ASSERT_EQ(run_->controller("PUT", "/proxies/GLOBAL", R"({"name":"Proxy"})").status, 204)
      << run_->output();

  struct Case {
    std::string mode;
    bool direct_target_via_node;
    bool matched_target_via_node;
  };
  const std::vector<Case> cases = {
      {"rule", false, true},
      {"global", true, true},
      {"direct", false, false},
      {"rule", false, true}};
  for (const Case& c : cases) {
    ASSERT_EQ(run_->controller("PATCH", "/configs", patch_mode(c.mode)).status, 204);
    ASSERT_EQ(reported_mode(*run_), c.mode);
    for (const auto& [target, via_node] : {std::pair{&ruled_direct, c.direct_target_via_node},
                                           std::pair{&matched, c.matched_target_via_node}}) {
      const std::size_t asked_before = node.destinations().size();
      const std::size_t arrived_before = target->request_count();
      const ControllerReply reply = run_->through_mixed_port(target->url("/probe"));
      EXPECT_EQ(reply.status, 200) << c.mode << " " << reply.body << run_->output();
      EXPECT_EQ(target->request_count(), arrived_before + 1) << c.mode;
      const std::vector<std::string> asked = node.destinations();
      const std::string destination = "127.0.0.1:" + std::to_string(target->port());
      const auto since = asked.begin() + static_cast<std::ptrdiff_t>(asked_before);
      const bool went_via_node = std::find(since, asked.end(), destination) != asked.end();
      EXPECT_EQ(went_via_node, via_node) << c.mode << " " << destination;
    }
  }
}

// A profile that names only what to proxy and ends MATCH,DIRECT: Global is a choice among its
// nodes and groups, DIRECT and REJECT, as mihomo's GLOBAL offers them, and starts on DIRECT as
// mihomo's does; the node the user picks carries Global's traffic, also after a restart.
TEST_P(RoutingModeRealEngine, GlobalIsAChoiceThatHoldsAcrossARestart) {
  LoopbackProxy node("node");
  LoopbackServer site;
  site.set_handler([](const platform::testing::Request&) {
    return platform::testing::Response::text(200, "site answered");
  });
  const std::string url = site.url("/probe");
  const std::string destination = "127.0.0.1:" + std::to_string(site.port());
  const store::StoreSchema store = one_profile_store(
      node_profile(node.port(), "  - DOMAIN-SUFFIX,proxied.test,Proxy\n  - MATCH,DIRECT\n"),
      GetParam());
  start(store, RoutingMode::Global);
  if (HasFatalFailure()) return;
  const auto global = [&] {
    const auto answer =
        nlohmann::json::parse(run_->controller("GET", "/proxies").body, nullptr, false);
    return answer.is_object() ? answer["proxies"]["GLOBAL"] : nlohmann::json();
  };
  const nlohmann::json listed = global();
  EXPECT_EQ(listed["type"], "Selector") << listed;
  EXPECT_EQ(listed["all"], nlohmann::json({"DIRECT", "REJECT", "node", "Proxy"})) << listed;
  EXPECT_EQ(listed["now"], "DIRECT") << listed;
  EXPECT_FALSE(went_through(*run_, node, url, destination)) << "GLOBAL starts on DIRECT";

  const ControllerReply picked = run_->controller("PUT", "/proxies/GLOBAL", R"({"name":"node"})");
  ASSERT_EQ(picked.status, 204) << picked.body << run_->output();
  EXPECT_TRUE(went_through(*run_, node, url, destination)) << run_->output();

  run_->stop();
  start(store, RoutingMode::Global);
  if (HasFatalFailure()) return;
  EXPECT_EQ(global()["now"], "node") << run_->output();
  EXPECT_TRUE(went_through(*run_, node, url, destination)) << run_->output();
}

// Private and carrier-grade NAT addresses go direct ahead of the profile's rules, on the address
// only: a name is not looked up for them (mihomo's four rules are no-resolve). Loopback has no
// rule of its own in either engine: the profile's MATCH sends it to the node. The test runs in a
// network namespace of its own, where a direct dial to those ranges finds no route and leaves
// nothing on any network; where each connection went shows at the node and in the engine's log.
TEST_P(RoutingModeRealEngine, PrivateRangesGoDirectAndLoopbackFollowsTheRules) {
  if (const auto refused = platform::testing::enter_private_network_namespace()) {
    GTEST_SKIP() << *refused;
  }
  LoopbackProxy node("node");
  LoopbackServer site;
  site.set_handler([](const platform::testing::Request&) {
    return platform::testing::Response::text(200, "site answered");
  });
  start(one_profile_store(node_profile(node.port(), "  - MATCH,Proxy\n"), GetParam()),
        RoutingMode::Rule);
  if (HasFatalFailure()) return;

  for (const std::string address : {"10.1.2.3", "172.16.5.6", "192.168.7.8", "100.64.9.10"}) {
    const std::string destination = address + ":80";
    EXPECT_FALSE(went_through(*run_, node, "http://" + address + "/", destination)) << address;
    // A line of the engine's names the direct outbound for it, dialled or failed.
    EXPECT_TRUE(wait_for(
        [&] {
          std::istringstream lines(run_->output());
          for (std::string line; std::getline(lines, line);) {
            if (line.find(destination) != std::string::npos &&
                line.find("DIRECT") != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(10)))
        << address << "\n"
        << run_->output();
  }
  EXPECT_TRUE(went_through(*run_, node, "http://intranet.test/", "intranet.test:80"))
      << "a name is not looked up for the private ranges";

  EXPECT_TRUE(
      went_through(*run_, node, site.url("/probe"), "127.0.0.1:" + std::to_string(site.port())));
  EXPECT_TRUE(went_through(*run_, node, "http://127.4.5.6:1/", "127.4.5.6:1"));
  EXPECT_TRUE(went_through(*run_, node, "http://[::1]:1/", "::1:1")) << run_->output();
}

INSTANTIATE_TEST_SUITE_P(Engines, RoutingModeRealEngine,
                         ::testing::Values(EngineKind::Mihomo, EngineKind::SingBox),
                         [](const auto& param) {
                           return param.param == EngineKind::Mihomo ? std::string("mihomo")
                                                                   : std::string("singbox");
                         });

// mihomo percent-decodes the group after a nameserver's "#": the group "100% node" is written
// "%25" and the server is reached through that group's node.
TEST(CustomDnsRealMihomo, GroupWithPercentCarriesTheNameserver) {
  KV_REAL_ENGINE(real_mihomo());
  auto settings = EngineRun::settings(EngineKind::Mihomo);
  const auto dns_port = platform::testing::reserve_test_port();
  if (!settings || !dns_port) GTEST_SKIP() << "no free loopback ports below the ephemeral range";
  LoopbackProxy node("node");
  store::StoreSchema store = one_profile_store(
      "proxies:\n  - {name: node, type: http, server: 127.0.0.1, port: " +
          std::to_string(node.port()) +
          "}\nproxy-groups:\n  - {name: '100% node', type: select, proxies: [node]}\n"
          "rules:\n  - 'MATCH,100% node'\n",
      EngineKind::Mihomo);
  store.dns.mode = store::DnsMode::Custom;
  const std::string server = "127.0.0.1:" + std::to_string(*dns_port);
  store.dns.proxy_nameservers = {"tls://" + server};
  store.dns.direct_nameservers = {server};
  TempDir dir;
  EngineRun run(real_mihomo(), EngineKind::Mihomo, dir.path() / "core");
  ASSERT_EQ(run.start(rendered_for_run(store, *settings), *settings), "");
  ASSERT_EQ(run.wait_ready(), "") << run.output();

  // The lookup itself fails (nothing answers DNS there); the node saw where it was sent (the
  // readiness probe went through it too, to another loopback port).
  run.controller("GET", "/dns/query?name=probe.example&type=A");
  EXPECT_TRUE(wait_for(
      [&] {
        const std::vector<std::string> asked = node.destinations();
        return std::find(asked.begin(), asked.end(), server) != asked.end();
      },
      std::chrono::seconds(10)))
      << run.output();
}

}  // namespace
}  // namespace korvalen::testing
