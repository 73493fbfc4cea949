// The Nodes page's commands against the real engines at the pinned versions, and against the
// real mihomo behind korvalen-service's controller proxy as in TUN mode: what each engine answers
// for a node that works, one that refuses and one that accepts and stalls; which groups take a
// choice; what an automatic group's test gives while the group tests itself; the engine's own
// words after our texts. The nodes are loopback proxies that play every site themselves.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "../../../../../libs/korvalen-core/tests/real_engine/real_engine_run.h"
#include "../../../../../libs/korvalen-platform/tests/support/loopback_proxy.h"
#include "../../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "../../../../../libs/korvalen-platform/tests/support/real_engines.h"
#include "../../../../service/tests/service_harness.h"
#include "../../support/recording_shell.h"
#include "../../support/shell_test_support.h"
#include "app/app_state.h"
#include "commands/proxies/node_delay.h"
#include "commands/proxies/proxies_commands.h"
#include "controller/outbound_state.h"
#include "diagnostics/dns_diagnosis.h"
#include "engine/engine_manager.h"
#include "korvalen/service/service_protocol.h"
#include "korvalen/store/message_language.h"
#include "korvalen/store/store_schema.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvalen::testing::EngineRun;
using platform::testing::LoopbackProxy;
using platform::testing::LoopbackServer;
using platform::testing::Response;
using store::EngineKind;
using testing::call;
using Json = nlohmann::json;

std::string node_entry(const std::string& name, const char* type, std::uint16_t port) {
  return "  - {name: \"" + name + "\", type: " + type +
         ", server: 127.0.0.1, port: " + std::to_string(port) + "}\n";
}

class ProxiesOnRealEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    store::set_message_language("en");
    app_->manage(shell_.channel());
  }
  void TearDown() override {
    // The core belongs to the test, not to the manager: nothing of it is left to stop.
    if (const auto state = app_->state<AppState>()) {
      auto record = state->engine_manager_handle()->state.lock();
      record->core_pid.reset();
      record->state.phase = CoreState::Phase::Stopped;
    }
    store::set_message_language("");
  }

  // AppState over a manager that records a running core with this controller.
  void build_app(const ControllerEndpoint& endpoint, std::uint32_t pid, EngineKind engine) {
    auto manager = new_engine_manager("/nonexistent/mihomo", dir_.path() / "runtime");
    {
      auto record = manager->state.lock();
      record->controller_port = endpoint.port;
      record->controller_secret = endpoint.secret;
      record->core_pid = pid;
      record->state.phase = CoreState::Phase::Running;
    }
    store::StoreSchema store = store::default_store();
    store.engine.engine = engine;
    AppStateParts parts;
    parts.data_dir = dir_.path();
    parts.store.handle.path = dir_.path() / "store.json";
    parts.store.handle.store = std::move(store);
    parts.engine_manager = std::move(manager);
    app_->manage(std::make_shared<AppState>(*app_, std::move(parts)));
    register_proxies_commands(dispatcher_);
  }
  AppState& state() { return *app_->state<AppState>(); }

  Json run(const std::string& command, const Json& args) {
    const CommandReply reply = call(dispatcher_, command, args.dump());
    EXPECT_TRUE(reply.ok) << command << " " << args.dump() << ": " << reply.json;
    return Json::parse(reply.json, nullptr, false);
  }
  std::string failure(const std::string& command, const Json& args) {
    const CommandReply reply = call(dispatcher_, command, args.dump());
    EXPECT_FALSE(reply.ok) << command << " " << args.dump() << ": " << reply.json;
    const Json text = Json::parse(reply.json, nullptr, false);
    return text.is_string() ? text.get<std::string>() : reply.json;
  }
  // One probe of `node` in a batch of its own.
  Json probe(const std::string& node) {
    const Json snapshot = run("proxies_test_snapshot", Json::object());
    const Json batch =
        run("begin_node_delay_test", {{"context", snapshot["context"]}, {"nodeCount", 1}});
    const Json result =
        run("test_node_delay_structured", {{"taskId", batch["id"]}, {"node", node}});
    run("end_node_delay_test", {{"taskId", batch["id"]}});
    return result;
  }

  testing::TempDir dir_;
  LoopbackProxy live_{"Live"};
  LoopbackProxy stalled_{"Stall", LoopbackProxy::Mode::Stall};
  std::uint16_t dead_port_ = *platform::testing::reserve_test_port();
  testing::RecordingShell shell_;
  std::shared_ptr<App> app_ = std::make_shared<App>();
  CommandDispatcher dispatcher_{*app_};
};

TEST_F(ProxiesOnRealEngines, MihomoAnswersAStalledNodeAsTimedOutAndSaysWhyItRefuses) {
  KV_REAL_ENGINE(korvalen::testing::real_mihomo());
  EngineRun engine(korvalen::testing::real_mihomo(), EngineKind::Mihomo, dir_.path() / "mihomo");
  const auto settings = EngineRun::settings(EngineKind::Mihomo);
  ASSERT_TRUE(settings);
  const std::string config =
      "mixed-port: " + std::to_string(settings->mixed_port) +
      "\nexternal-controller: 127.0.0.1:" + std::to_string(settings->controller_port) +
      "\nsecret: " + settings->secret + "\nproxies:\n" + node_entry("Live", "http", live_.port()) +
      node_entry("Stall", "http", stalled_.port()) + node_entry("Dead", "http", dead_port_) +
      "proxy-groups:\n"
      "  - {name: Mixed, type: select, proxies: [Live, Stall, Dead]}\n"
      "  - {name: Bad, type: select, proxies: [Stall, Dead]}\n"
      "rules:\n  - MATCH,Mixed\n";
  ASSERT_EQ(engine.start(config, *settings), "");
  ASSERT_EQ(engine.wait_ready(), "") << engine.output();
  const ControllerEndpoint endpoint{settings->controller_port, settings->secret};
  build_app(endpoint, 1, EngineKind::Mihomo);

  // The engine gives up on the stalled node before the request does: a time-out, not a
  // controller gone silent, also when less than the engine's usual 5 s are left.
  const DelayOutcome stalled = controller_proxy_delay(endpoint, "Stall", kDelayTestUrl, 4s);
  EXPECT_EQ(stalled.kind, DelayClass::Timeout) << stalled.detail;
  EXPECT_TRUE(stalled.detail.ends_with(": status code 504: Timeout")) << stalled.detail;
  const DelayOutcome dead = controller_proxy_delay(endpoint, "Dead", kDelayTestUrl, 7s);
  EXPECT_EQ(dead.kind, DelayClass::Failed) << dead.detail;
  EXPECT_TRUE(dead.detail.ends_with(": status code 503: An error occurred in the delay test"))
      << dead.detail;
  EXPECT_EQ(probe("Live")["class"], "ok");

  // A batch near its end: the first look times out, no time is left for the second.
  const Json snapshot = run("proxies_test_snapshot", Json::object());
  const Json batch =
      run("begin_node_delay_test", {{"context", snapshot["context"]}, {"nodeCount", 1}});
  (*state().delay_batch.lock())->deadline = std::chrono::steady_clock::now() + 4500ms;
  const Json late = run("test_node_delay_structured", {{"taskId", batch["id"]}, {"node", "Stall"}});
  EXPECT_EQ(late["class"], "timeout") << late;
  run("end_node_delay_test", {{"taskId", batch["id"]}});

  // The group's test keeps what answered; a group where nothing answers says so in the
  // engine's words.
  const Json delays = run("test_group_delay", {{"group", "Mixed"}});
  EXPECT_EQ(delays.size(), 1u) << delays;
  EXPECT_GT(delays.value("Live", 0), 0) << delays;
  EXPECT_TRUE(failure("test_group_delay", {{"group", "Bad"}})
                  .ends_with(": status code 504: get delay: all proxies timeout"));

  // Without a DNS section the engine serves no DNS queries, and says that.
  const DnsPathResult dns = query_core_dns_at(endpoint, "example.com", "A");
  EXPECT_EQ(dns.state, "error");
  EXPECT_EQ(dns.note.value_or(""),
            "DNS query failed: controller request failed: DNS section is disabled");
}

TEST_F(ProxiesOnRealEngines, SingBoxGroupsOfferOnlyTheChoicesItTakes) {
  KV_REAL_ENGINE(korvalen::testing::real_sing_box());
  // The automatic group tests its members against a loopback site through the nodes.
  LoopbackServer site;
  site.set_handler([](const platform::testing::Request&) {
    std::this_thread::sleep_for(2ms);
    return Response::text(204, "");
  });
  EngineRun engine(korvalen::testing::real_sing_box(), EngineKind::SingBox,
                   dir_.path() / "sing-box");
  const auto settings = EngineRun::settings(EngineKind::SingBox);
  ASSERT_TRUE(settings);
  const auto http_node = [](const char* tag, std::uint16_t port) {
    return Json{{"type", "http"}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", port}};
  };
  const Json config = {
      {"log", {{"level", "info"}}},
      {"inbounds",
       {{{"type", "mixed"},
         {"tag", "mixed-in"},
         {"listen", "127.0.0.1"},
         {"listen_port", settings->mixed_port}}}},
      {"outbounds",
       {{{"type", "selector"}, {"tag", "Proxy"}, {"outbounds", {"Auto", "Live"}}},
        {{"type", "urltest"},
         {"tag", "Auto"},
         {"outbounds", {"Live", "Stall"}},
         {"url", site.url("/generate_204")},
         {"interval", "10m"}},
        http_node("Live", live_.port()),
        http_node("Stall", stalled_.port()),
        {{"type", "direct"}, {"tag", "direct"}}}},
      {"route", {{"final", "Proxy"}}},
      {"experimental",
       {{"clash_api",
         {{"external_controller", "127.0.0.1:" + std::to_string(settings->controller_port)},
          {"secret", settings->secret}}}}}};
  ASSERT_EQ(engine.start(config.dump(), *settings), "");
  ASSERT_EQ(engine.wait_ready(), "") << engine.output();
  build_app({settings->controller_port, settings->secret}, 1, EngineKind::SingBox);

  std::map<std::string, bool> selectable;
  for (const Json& group : run("proxies_snapshot", Json::object())) {
    selectable[group["name"]] = group["selectable"];
  }
  EXPECT_EQ(selectable,
            (std::map<std::string, bool>{{"Proxy", true}, {"Auto", false}, {"GLOBAL", false}}));
  EXPECT_TRUE(run("select_proxy", {{"group", "Proxy"}, {"name", "Live"}}).is_null());
  EXPECT_TRUE(failure("select_proxy", {{"group", "Auto"}, {"name", "Live"}})
                  .ends_with(": status code 400: Must be a Selector"));

  // From its start the automatic group tests itself; the stalled member holds that test for
  // 15 s, and meanwhile the engine answers a group test with no result at all.
  ASSERT_TRUE(korvalen::testing::wait_for([&] {
    const auto answer = engine.controller("GET", "/proxies/Live");
    return answer.body.find("\"delay\"") != std::string::npos;
  })) << engine.output();
  const std::string recent = failure("test_group_delay", {{"group", "Auto"}});
  EXPECT_TRUE(
      recent.starts_with("Auto tested itself moments ago, and the engine runs no second "
                         "test meanwhile; current delays: Live "))
      << recent;
  EXPECT_TRUE(recent.ends_with(" ms, Stall no delay")) << recent;
}

[[maybe_unused]] const bool kStaged = korvalen::testing::stage_for_service(
    {"ProxiesOnRealEngines.NamesWithSlashesAreChosenAndTestedThroughTheService"},
    {KORVALEN_SERVICE_EXECUTABLE, korvalen::testing::real_mihomo()});

// The real mihomo hosted by korvalen-service (in the foreground on a temporary socket), reached
// through its controller proxy as the desktop reaches it in TUN mode.
TEST_F(ProxiesOnRealEngines, NamesWithSlashesAreChosenAndTestedThroughTheService) {
  KV_REAL_ENGINE(korvalen::testing::real_mihomo());
  if (::geteuid() != 0) GTEST_SKIP() << "korvalen-service runs as root";
  const fs::path mihomo = korvalen::testing::staged_program(korvalen::testing::real_mihomo());
  KV_SERVICE_TRUSTS(service::testing::service_program(), mihomo);
  service::testing::ServiceRun service(service::testing::ServiceOptions{std::nullopt, "", mihomo});
  ASSERT_TRUE(service.started());
  const fs::path config = service.user_dir() / "runtime" / "config.yaml";
  service::testing::write_text(
      config, "mixed-port: " + std::to_string(service.mixed) +
                  "\nexternal-controller: 127.0.0.1:" + std::to_string(service.controller) +
                  "\nsecret: " + service::testing::kUserSecret + "\nproxies:\n" +
                  node_entry("HK/01\\\\b", "http", live_.port()) +
                  node_entry("Dead", "http", dead_port_) +
                  "proxy-groups:\n  - {name: \"G/1\\\\x\", type: select, proxies: [Dead, "
                  "\"HK/01\\\\b\"]}\nrules:\n  - MATCH,G/1\\x\n");
  const std::string reply = service::testing::exchange(
      service.socket_path(),
      *service::encode_service_request(service::ServiceRequest::start(
          mihomo.string(), config.string(), (service.user_dir() / "core.log").string())));
  ASSERT_TRUE(reply.starts_with(R"({"ok":true,"pid":)")) << reply;
  const ControllerEndpoint endpoint{service.controller, service::testing::kUserSecret};
  ASSERT_TRUE(korvalen::testing::wait_for([&] {
    return controller_get_json(endpoint, "/proxies/G%2F1%5Cx").has_value();
  })) << service::testing::read_text(service.user_dir() / "core.log");
  build_app(endpoint, static_cast<std::uint32_t>(Json::parse(reply)["pid"].get<int>()),
            EngineKind::Mihomo);

  run("select_proxy", {{"group", "G/1\\x"}, {"name", "HK/01\\b"}});
  EXPECT_EQ((*controller_get_json(endpoint, "/proxies/G%2F1%5Cx")).find("now")->string, "HK/01\\b");
  const Json live = probe("HK/01\\b");
  EXPECT_EQ(live["class"], "ok") << live;
  EXPECT_EQ(live["target"], kDelayTestUrl);
  const Json delays = run("test_group_delay", {{"group", "G/1\\x"}});
  EXPECT_GT(delays.value("HK/01\\b", 0), 0) << delays;
  EXPECT_FALSE(delays.contains("Dead")) << delays;
}

}  // namespace
}  // namespace korvalen::desktop
