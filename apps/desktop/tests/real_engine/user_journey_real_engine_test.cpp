// A user's journey through the commands, the same table for the real mihomo and the real
// sing-box at the pinned versions: a subscription imported from a loopback server and made
// active, the core started (the engine takes the rendered file), groups and nodes listed, a
// node selected and carrying traffic, delay tests of a live and a dead node, the routing modes
// routing as named and holding across a hot reload (a user rule) and a restart, a connection
// listed and closed, and a stop that leaves no engine running. Apart from the journey, a core
// killed outright comes back through its child watch in the mode the user picked last.
//
// The nodes are proxies on loopback (libs/korvalen-platform/tests/support/loopback_proxy.h) that
// play every site themselves, so no request leaves the machine.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "../../../../libs/korvalen-platform/tests/support/loopback_proxy.h"
#include "../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "../../../../libs/korvalen-platform/tests/support/real_engines.h"
#include "../engine/engine_test_support.h"
#include "../support/recording_shell.h"
#include "app/app_state.h"
#include "controller/controller_client.h"
#include "engine/controller_endpoint.h"
#include "engine/engine_manager.h"
#include "korvalen/platform/process.h"
#include "korvalen/store/message_language.h"
#include "real_engine_program.h"
#include "real_mihomo_support.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using platform::testing::LoopbackProxy;
using platform::testing::LoopbackServer;
using platform::testing::Request;
using platform::testing::Response;
using testing::call;
using testing::eventually;

using testing::EngineCase;

class RealEngineJourney : public ::testing::TestWithParam<EngineCase> {
 protected:
  void SetUp() override {
    KV_REAL_ENGINE(GetParam().binary());
    store::set_message_language("en");
    mixed_port_ = testing::fresh_port();
    dead_port_ = testing::fresh_port();
    testing::write_valid_geo_data(data_dir_ / "runtime");
    binary_ = testing::install_real_engine(GetParam().binary(), data_dir_ / "binaries",
                                           GetParam().executable);

    subscription_.set_handler([this](const Request&) {
      return Response::text(200, subscription_text());
    });
    site_.set_handler([](const Request&) { return Response::text(200, "the loopback site"); });

    store::StoreSchema schema = store::default_store();
    schema.engine.engine = GetParam().engine;
    schema.engine.mixed_port = mixed_port_;
    // The nodes keep the names the test gives them.
    schema.engine.flag_emoji = false;
    testing::manage_program_state(app_, shell_, dispatcher_, binary_, data_dir_, dir_.path(),
                                  std::move(schema));
  }
  void TearDown() override {
    testing::stop_program_core(app_);
    store::set_message_language("");
  }

  std::string subscription_text() const {
    return "proxies:\n"
           "  - {name: Alpha, type: http, server: 127.0.0.1, port: " +
           std::to_string(alpha_.port()) +
           "}\n"
           "  - {name: Beta, type: socks5, server: 127.0.0.1, port: " +
           std::to_string(beta_.port()) +
           "}\n"
           "  - {name: Dead, type: http, server: 127.0.0.1, port: " +
           std::to_string(dead_port_) +
           "}\n"
           "proxy-groups:\n"
           "  - {name: Proxy, type: select, proxies: [Alpha, Beta, Dead]}\n"
           "rules:\n"
           "  - DST-PORT," +
           std::to_string(site_.port()) +
           ",DIRECT\n"
           "  - MATCH,Proxy\n";
  }

  AppState& state() { return *app_->state<AppState>(); }

  // A command that must succeed; its answer.
  Json run(const std::string& command, const Json& args = Json::object()) {
    const CommandReply reply = call(dispatcher_, command, args.dump());
    EXPECT_TRUE(reply.ok) << command << " " << args.dump() << ": " << reply.json;
    return reply.json.empty() ? Json() : Json::parse(reply.json, nullptr, false);
  }

  // GET `path` on the running core's controller, parsed.
  Json controller_get(const std::string& path) {
    const auto endpoint = running_controller_endpoint(state());
    if (!endpoint) return Json();
    const auto response = LoopbackControllerClient(*endpoint).send("GET", path);
    if (!response || response->status != 200) return Json();
    return Json::parse(response->body, nullptr, false);
  }

  std::string engine_mode() {
    const Json configs = controller_get("/configs");
    std::string mode = configs.is_object() ? configs.value("mode", "") : "";
    for (char& c : mode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return mode;
  }

  // The mode the configuration file in the runtime directory names, as the core reads it.
  std::string file_mode() {
    const std::string text = testing::read_text(data_dir_ / "runtime" / "config.yaml");
    if (GetParam().engine == store::EngineKind::Mihomo) {
      const std::size_t at = ("\n" + text).find("\nmode: ");
      return at == std::string::npos ? "" : text.substr(at + 6, text.find('\n', at) - at - 6);
    }
    const Json config = Json::parse(text, nullptr, false);
    const Json::json_pointer default_mode("/experimental/clash_api/default_mode");
    if (!config.contains(default_mode)) return "";
    std::string mode = config[default_mode];
    for (char& c : mode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return mode;
  }

  std::string site_url() const { return "http://127.0.0.1:" + std::to_string(site_.port()) + "/"; }

  // Where a request to a name the nodes play, and one to the loopback site, went: the answer's
  // body names the node; the loopback site counts as reached through a node when one of them
  // was asked for it.
  struct Routes {
    std::string named;        // "Alpha", "Beta", or "" (no node answered)
    bool site_reached = false;
    bool site_through_node = false;
  };
  Routes routes() {
    Routes seen;
    const std::string answer =
        testing::fetch_through_mixed_port(mixed_port_, "http://journey.example/");
    if (answer.find("node Alpha answered") != std::string::npos) seen.named = "Alpha";
    if (answer.find("node Beta answered") != std::string::npos) seen.named = "Beta";
    const std::string site = "127.0.0.1:" + std::to_string(site_.port());
    const auto before_alpha = alpha_.destinations().size();
    const auto before_beta = beta_.destinations().size();
    const std::string reached = testing::fetch_through_mixed_port(mixed_port_, site_url());
    seen.site_reached = reached.find("the loopback site") != std::string::npos;
    const auto asked = [&site](const LoopbackProxy& node, std::size_t before) {
      const auto all = node.destinations();
      for (std::size_t i = before; i < all.size(); ++i) {
        if (all[i] == site) return true;
      }
      return false;
    };
    seen.site_through_node = asked(alpha_, before_alpha) || asked(beta_, before_beta);
    return seen;
  }

  void expect_mode_routes(const std::string& mode, const std::string& selected,
                          const std::string& when) {
    EXPECT_EQ(engine_mode(), mode) << when;
    EXPECT_EQ(run("core_mode"), mode) << when;
    const Routes seen = routes();
    SCOPED_TRACE("named " + seen.named + ", site reached " + std::to_string(seen.site_reached) +
                 ", through a node " + std::to_string(seen.site_through_node));
    if (mode == "direct") {
      EXPECT_EQ(seen.named, "") << when << ": no node carries traffic in Direct";
      EXPECT_TRUE(seen.site_reached && !seen.site_through_node) << when;
    } else if (mode == "global") {
      EXPECT_EQ(seen.named, selected) << when;
      EXPECT_TRUE(seen.site_reached && seen.site_through_node)
          << when << ": Global sends even the loopback site through the node";
    } else {
      EXPECT_EQ(seen.named, selected) << when;
      EXPECT_TRUE(seen.site_reached && !seen.site_through_node)
          << when << ": the profile's rule sends the loopback site direct";
    }
  }

  testing::TempDir dir_;
  fs::path data_dir_ = dir_.path() / "data";
  fs::path binary_;
  std::uint16_t mixed_port_ = 0;
  std::uint16_t dead_port_ = 0;
  LoopbackProxy alpha_{"Alpha"};
  LoopbackProxy beta_{"Beta"};
  LoopbackServer subscription_;
  LoopbackServer site_;
  testing::RecordingShell shell_;
  std::shared_ptr<App> app_ = std::make_shared<App>();
  CommandDispatcher dispatcher_{*app_};
};

TEST_P(RealEngineJourney, ImportStartSelectTestRouteReloadRestartCloseAndStop) {
  const bool mihomo = GetParam().engine == store::EngineKind::Mihomo;

  // A subscription imported by URL and made active.
  const Json imported = run("import_profile_url", {{"url", subscription_.url("/sub/journey.yaml")}});
  const Json profiles = run("list_profiles");
  ASSERT_EQ(profiles.size(), 1u) << imported;
  run("set_active_profile", {{"id", profiles[0]["id"]}});

  // The engine takes the rendered file and runs.
  ASSERT_TRUE(call(dispatcher_, "core_start").ok)
      << testing::read_text(data_dir_ / "runtime" / "core-stdio.log");
  ASSERT_EQ(run("core_status").value("state", ""), "Running");

  // Groups and nodes, as the Nodes page lists them.
  const Json groups = run("proxies_snapshot");
  const auto proxy_group = std::find_if(groups.begin(), groups.end(),
                                        [](const Json& g) { return g["name"] == "Proxy"; });
  ASSERT_NE(proxy_group, groups.end())
      << groups << "\n" << controller_get("/proxies").dump() << "\n"
      << testing::read_text(data_dir_ / "runtime" / "core-stdio.log");
  std::vector<std::string> nodes;
  for (const Json& node : (*proxy_group)["nodes"]) nodes.push_back(node["name"]);
  EXPECT_EQ(nodes, (std::vector<std::string>{"Alpha", "Beta", "Dead"}));

  // A node selected carries the traffic.
  run("select_proxy", {{"group", "Proxy"}, {"name", "Beta"}});
  EXPECT_EQ(routes().named, "Beta");

  // Delay tests: the live node gives a delay, the dead one none.
  const Json snapshot = run("proxies_test_snapshot");
  const Json batch =
      run("begin_node_delay_test", {{"context", snapshot["context"]}, {"nodeCount", 2}});
  const Json live = run("test_node_delay_structured", {{"taskId", batch["id"]}, {"node", "Alpha"}});
  if (mihomo) {
    EXPECT_EQ(live["class"], "ok") << live;
    EXPECT_TRUE(live["delayMs"].is_number()) << live;
  } else {
    // sing-box is probed over https, whose certificate a loopback node cannot present for the
    // probe's site: here the live node can only be told from a controller fault.
    EXPECT_NE(live["class"], "controller") << live;
  }
  const Json dead = run("test_node_delay_structured", {{"taskId", batch["id"]}, {"node", "Dead"}});
  EXPECT_TRUE(dead["class"] == "timeout" || dead["class"] == "failed") << dead;
  run("end_node_delay_test", {{"taskId", batch["id"]}});
  const CommandReply group_delay =
      call(dispatcher_, "test_group_delay", Json{{"group", "Proxy"}}.dump());
  EXPECT_TRUE(group_delay.ok) << group_delay.json;

  // The routing modes route as named and hold across a hot reload and a restart. Global uses
  // the GLOBAL group, which the user points at a node.
  run("select_proxy", {{"group", "GLOBAL"}, {"name", "Alpha"}});
  const std::string global_node = "Alpha";
  expect_mode_routes("rule", "Beta", "at start");
  run("set_core_mode", {{"mode", "global"}});
  expect_mode_routes("global", global_node, "Global");

  const Json rules = run("user_rules_get");
  run("user_rules_set", {{"expected", rules["rules"]},
                         {"rules", Json::array({{{"id", "r1"},
                                                 {"kind", "DOMAIN"},
                                                 {"value", "direct.example"},
                                                 {"target", "DIRECT"},
                                                 {"enabled", true}}})}});
  expect_mode_routes("global", global_node, "Global after the user rule's reload");

  ASSERT_TRUE(call(dispatcher_, "core_restart").ok);
  ASSERT_EQ(run("core_status").value("state", ""), "Running");
  expect_mode_routes("global", global_node, "Global after a restart");

  run("set_core_mode", {{"mode", "direct"}});
  expect_mode_routes("direct", "", "Direct");
  run("set_core_mode", {{"mode", "rule"}});
  expect_mode_routes("rule", "Beta", "Rule again");

  // A connection that stays open is listed by the engine and closed by the command.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(mixed_port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string open_tunnel = "CONNECT held.example:443 HTTP/1.1\r\nHost: held.example:443\r\n\r\n";
  ASSERT_GT(::send(held, open_tunnel.data(), open_tunnel.size(), MSG_NOSIGNAL), 0);
  std::string id;
  ASSERT_TRUE(eventually([&] {
    const Json connections = controller_get("/connections");
    if (!connections.is_object() || !connections["connections"].is_array()) return false;
    for (const Json& connection : connections["connections"]) {
      if (connection["metadata"].value("host", "") == "held.example") {
        id = connection.value("id", "");
        return true;
      }
    }
    return false;
  })) << controller_get("/connections").dump();
  run("close_connection", {{"id", id}});
  const timeval limit{20, 0};
  ::setsockopt(held, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char sink[512];
  ssize_t got = 0;
  while ((got = ::recv(held, sink, sizeof sink, 0)) > 0) {
  }
  EXPECT_EQ(got, 0) << "the closed connection ends";
  ::close(held);

  // A stop leaves no engine running.
  std::optional<pid_t> pid;
  {
    const auto record = state().engine_manager_handle()->state.lock();
    if (record->child) pid = record->child->pid();
  }
  ASSERT_TRUE(pid.has_value());
  run("core_stop");
  EXPECT_EQ(run("core_status").value("state", ""), "Stopped");
  EXPECT_NE(::kill(static_cast<pid_t>(*pid), 0), 0) << "the engine still runs";
}

// A core killed outright is brought back by its child watch in the mode the user picked last,
// whatever mode the file of its last start or reload named.
TEST_P(RealEngineJourney, KilledCoreComesBackInTheModePickedLast) {
  run("import_profile_url", {{"url", subscription_.url("/sub/respawn.yaml")}});
  const Json profiles = run("list_profiles");
  ASSERT_EQ(profiles.size(), 1u);
  run("set_active_profile", {{"id", profiles[0]["id"]}});

  struct Case {
    const char* at_start;  // picked before the core starts
    const char* reloaded;  // picked, then a configuration change reloads (mihomo) or restarts
    const char* picked;    // picked last, just before the kill
  };
  const Case cases[] = {{"rule", nullptr, "global"},
                        {"rule", nullptr, "direct"},
                        {"global", nullptr, "rule"},
                        {"rule", "global", "direct"}};
  int rules_set = 0;
  for (const Case& c : cases) {
    const std::string when = std::string("started in ") + c.at_start + ", reloaded in " +
                             (c.reloaded ? c.reloaded : "-") + ", picked " + c.picked;
    SCOPED_TRACE(when);
    run("core_stop");
    run("set_core_mode", {{"mode", c.at_start}});
    ASSERT_TRUE(call(dispatcher_, "core_start").ok)
        << testing::read_text(data_dir_ / "runtime" / "core-stdio.log");
    ASSERT_EQ(run("core_status").value("state", ""), "Running");
    run("select_proxy", {{"group", "Proxy"}, {"name", "Beta"}});
    // Global uses the GLOBAL group, which the user points at a node.
    run("select_proxy", {{"group", "GLOBAL"}, {"name", "Alpha"}});
    if (c.reloaded) {
      run("set_core_mode", {{"mode", c.reloaded}});
      const Json rules = run("user_rules_get");
      run("user_rules_set",
          {{"expected", rules["rules"]},
           {"rules", Json::array({{{"id", "r" + std::to_string(++rules_set)},
                                   {"kind", "DOMAIN"},
                                   {"value", "direct" + std::to_string(rules_set) + ".example"},
                                   {"target", "DIRECT"},
                                   {"enabled", true}}})}});
      ASSERT_EQ(engine_mode(), c.reloaded) << "the change ran in the mode picked";
    }
    run("set_core_mode", {{"mode", c.picked}});
    ASSERT_EQ(engine_mode(), c.picked);

    pid_t killed = 0;
    {
      const auto record = state().engine_manager_handle()->state.lock();
      ASSERT_TRUE(record->child.has_value());
      killed = record->child->pid();
    }
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] {
      const auto manager = state().engine_manager_handle();
      const auto record = manager->state.lock();
      return record->child && record->child->pid() != killed &&
             record->state.phase == CoreState::Phase::Running;
    })) << core_state_debug_text(state().engine_manager_handle()->core_state());
    EXPECT_EQ(file_mode(), c.picked) << "the file the respawn started from";
    expect_mode_routes(c.picked, c.picked == std::string("global") ? "Alpha" : "Beta",
                       "after the respawn");
  }
  run("core_stop");
}

INSTANTIATE_TEST_SUITE_P(Engines, RealEngineJourney, ::testing::ValuesIn(testing::kRealEngines),
                         [](const auto& engine) { return std::string(engine.param.label); });

}  // namespace
}  // namespace korvalen::desktop
