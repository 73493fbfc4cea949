// The features around the journey, the same table for the real mihomo and the real sing-box at
// the pinned versions, driven through the commands as the windows send them: the traffic and
// log feeds while a client fetches through the mixed port, the DNS check asking the engine's own
// resolver, a rule set and a custom group routing to their nodes, a patch and a script override
// reaching the running engine, and the quit that gives back GNOME's proxy (which a client read
// and fetched through) and leaves no engine behind.
//
// Nodes, sites, the rule-set server and the DNS server are all on loopback; the nodes answer for
// every site themselves (libs/korvalen-platform/tests/support/loopback_proxy.h).

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../../../libs/korvalen-platform/tests/support/loopback_dns.h"
#include "../../../../libs/korvalen-platform/tests/support/loopback_proxy.h"
#include "../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "../../../../libs/korvalen-platform/tests/support/real_engines.h"
#include "../engine/engine_test_support.h"
#include "../support/private_gnome.h"
#include "../support/recording_shell.h"
#include "../sysproxy/fake_proxy_settings.h"
#include "app/app_state.h"
#include "engine/engine_manager.h"
#include "korvalen/platform/http_client.h"
#include "korvalen/platform/proxy_settings.h"
#include "korvalen/store/message_language.h"
#include "lifecycle/exit_flow.h"
#include "real_engine_program.h"
#include "real_mihomo_support.h"
#include "streams/stream_restart.h"
#include "sysproxy/sysproxy_manager.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using platform::testing::LoopbackDns;
using platform::testing::LoopbackProxy;
using platform::testing::LoopbackServer;
using platform::testing::Request;
using platform::testing::Response;
using testing::call;
using testing::eventually;

using testing::EngineCase;

// The address the loopback DNS server gives every name.
constexpr const char* kDnsAnswer = "127.0.0.77";

// The value `gsettings get` prints for a GNOME proxy key, read by a process of its own as any
// other program of the session reads it.
std::string gsettings_get(const std::string& schema, const std::string& key) {
  const std::string command = "/usr/bin/gsettings get " + schema + " " + key + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char chunk[256];
  while (const std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, got);
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\'')) out.pop_back();
  if (!out.empty() && out.front() == '\'') out.erase(0, 1);
  return out;
}

class RealEngineFeatures : public ::testing::TestWithParam<EngineCase> {
 protected:
  void SetUp() override {
    KV_REAL_ENGINE(GetParam().binary());
    store::set_message_language("en");
    mixed_port_ = testing::fresh_port();
    testing::write_valid_geo_data(data_dir_ / "runtime");
    binary_ = testing::install_real_engine(GetParam().binary(), data_dir_ / "binaries",
                                           GetParam().executable);
    subscription_.set_handler([this](const Request&) {
      return Response::text(200, subscription_text());
    });
  }
  void TearDown() override {
    stop_engine();
    store::set_message_language("");
  }

  bool mihomo() const { return GetParam().engine == store::EngineKind::Mihomo; }

  std::string subscription_text() const {
    const auto node = [](const char* name, const char* type, const LoopbackProxy& proxy) {
      return std::string("  - {name: ") + name + ", type: " + type +
             ", server: 127.0.0.1, port: " + std::to_string(proxy.port()) + "}\n";
    };
    return "proxies:\n" + node("Alpha", "http", alpha_) + node("Beta", "socks5", beta_) +
           node("Gamma", "http", gamma_) +
           "proxy-groups:\n"
           "  - {name: Proxy, type: select, proxies: [Alpha, Beta, Gamma]}\n"
           "rules:\n" +
           rules_;
  }

  // The program as its setup builds it, with `settings` as the desktop's proxy settings.
  void build(std::shared_ptr<platform::ProxySettings> settings) {
    store::StoreSchema schema = store::default_store();
    schema.engine.engine = GetParam().engine;
    schema.engine.mixed_port = mixed_port_;
    schema.engine.flag_emoji = false;  // the nodes keep the names the test gives them
    AppStateParts parts;
    parts.streams = new_stream_state(*app_, data_dir_, false);
    parts.sysproxy = std::make_shared<SysProxyManager>(data_dir_ / "sysproxy-journal.json",
                                                       std::vector<std::string>{}, settings);
    testing::manage_program_state(app_, shell_, dispatcher_, binary_, data_dir_, dir_.path(),
                                  std::move(schema), std::move(parts));
  }

  // The subscription imported, made active and its core started; false (with the reason
  // reported) otherwise.
  bool start() {
    run("import_profile_url", {{"url", subscription_.url("/sub/features.yaml")}});
    const Json profiles = run("list_profiles");
    if (profiles.size() != 1) return false;
    profile_id_ = profiles[0]["id"];
    run("set_active_profile", {{"id", profile_id_}});
    const CommandReply started = call(dispatcher_, "core_start");
    EXPECT_TRUE(started.ok) << started.json << "\n"
                            << testing::read_text(data_dir_ / "runtime" / "core-stdio.log");
    return started.ok && run("core_status").value("state", "") == "Running";
  }

  void stop_engine() { testing::stop_program_core(app_); }

  AppState& state() { return *app_->state<AppState>(); }

  // A command that must succeed; its answer.
  Json run(const std::string& command, const Json& args = Json::object()) {
    const CommandReply reply = call(dispatcher_, command, args.dump());
    EXPECT_TRUE(reply.ok) << command << " " << args.dump() << ": " << reply.json;
    return reply.json.empty() ? Json() : Json::parse(reply.json, nullptr, false);
  }

  // The node that answered a GET of http://`host`/ through the mixed port, or what came back.
  std::string node_for(const std::string& host) {
    const std::string body = testing::fetch_through_mixed_port(mixed_port_, "http://" + host + "/");
    const std::string expected_tail = " answered for " + host;
    if (body.rfind("node ", 0) == 0 && body.ends_with(expected_tail)) {
      return body.substr(5, body.size() - 5 - expected_tail.size());
    }
    return body;
  }

  // The members of the group `name` on the Nodes page; empty when it lists no such group.
  std::vector<std::string> listed_members(const std::string& name) {
    std::vector<std::string> members;
    for (const Json& group : run("proxies_snapshot")) {
      if (group.value("name", "") != name) continue;
      for (const Json& node : group["nodes"]) members.push_back(node.value("name", ""));
    }
    return members;
  }

  // The payloads of the events `name` the main window has been sent so far, parsed.
  std::vector<Json> delivered(const std::string& name) {
    testing::drain_main_context();
    std::vector<Json> out;
    for (const std::string& payload : shell_.payloads("main", name)) {
      out.push_back(Json::parse(payload, nullptr, false));
    }
    return out;
  }

  // What a window of the program does with an exit request: it hands it to the exit flow and
  // ends when the flow lets one through. True once one was let through.
  bool shell_lets_an_exit_through() {
    return eventually(
        [&] {
          testing::drain_main_context();
          while (exit_requests_handled_ < shell_.exit_requests.size()) {
            const auto code = shell_.exit_requests[exit_requests_handled_++];
            if (!on_run_event(*app_, RunEvent{RunEvent::Kind::ExitRequested, code})) return true;
          }
          return false;
        },
        20s);
  }

  std::optional<pid_t> engine_pid() {
    const auto record = state().engine_manager_handle()->state.lock();
    if (!record->child) return std::nullopt;
    return static_cast<pid_t>(record->child->pid());
  }

  int quit_in_private_gnome();

  testing::TempDir dir_;
  fs::path data_dir_ = dir_.path() / "data";
  fs::path binary_;
  std::uint16_t mixed_port_ = 0;
  std::string rules_ = "  - MATCH,Proxy\n";
  std::string profile_id_;
  LoopbackProxy alpha_{"Alpha"};
  LoopbackProxy beta_{"Beta"};
  LoopbackProxy gamma_{"Gamma"};
  LoopbackServer subscription_;
  testing::RecordingShell shell_;
  std::size_t exit_requests_handled_ = 0;
  std::shared_ptr<App> app_ = std::make_shared<App>();
  CommandDispatcher dispatcher_{*app_};
};

std::shared_ptr<platform::ProxySettings> users_own_proxy() {
  auto settings = std::make_shared<testing::FakeProxySettings>();
  settings->services["GNOME"] = platform::ProxyConfig{3, "proxy.corp.example:3128", "", "", {}};
  return settings;
}

TEST_P(RealEngineFeatures, TheTrafficAndLogFeedsShowAFetchThroughTheMixedPort) {
  build(users_own_proxy());
  ASSERT_TRUE(start());
  run("subscribe_traffic", {{"subscriber", "main"}});
  run("subscribe_logs", {{"subscriber", "main"}});
  // Both feeds are connected before the fetch: a sample arrived, the log feed says so.
  ASSERT_TRUE(eventually([&] {
    if (delivered("traffic://data").empty()) return false;
    for (const Json& status : delivered("logs://status")) {
      if (status.value("connected", false)) return true;
    }
    return false;
  })) << testing::read_text(data_dir_ / "runtime" / "core-stdio.log");

  ASSERT_EQ(node_for("feeds.example"), "Alpha");
  // mihomo names the group and node that carried it, sing-box the connection's destination.
  const std::string words = mihomo() ? "feeds.example:80 match Match using Proxy[Alpha]"
                                     : "outbound connection to feeds.example:80";
  std::vector<std::string> lines;
  bool traffic_seen = false;
  const bool shown = eventually([&] {
    for (const Json& sample : delivered("traffic://data")) {
      if (sample.value("up", 0) > 0 && sample.value("down", 0) > 0) traffic_seen = true;
    }
    lines.clear();
    bool logged = false;
    for (const Json& batch : delivered("logs://data")) {
      for (const Json& entry : batch) {
        lines.push_back(entry.value("payload", ""));
        if (lines.back().find(words) != std::string::npos) logged = true;
      }
    }
    return traffic_seen && logged;
  });
  std::string seen;
  for (const std::string& line : lines) seen += line + "\n";
  EXPECT_TRUE(shown) << "traffic seen: " << traffic_seen << "; log lines:\n" << seen;
  run("unsubscribe_traffic", {{"subscriber", "main"}});
  run("unsubscribe_logs", {{"subscriber", "main"}});
}

TEST_P(RealEngineFeatures, TheDnsCheckAsksTheEnginesOwnResolver) {
  LoopbackDns dns(LoopbackDns::Answers(), kDnsAnswer);
  rules_ = "  - MATCH,DIRECT\n";
  build(users_own_proxy());
  ASSERT_TRUE(start());
  const Json query = {{"domain", "localhost"}, {"recordType", "A"}};
  if (mihomo()) {
    // A profile without a DNS section: the engine's own words say why it cannot answer.
    const Json without = run("diagnose_dns", query);
    EXPECT_EQ(without["kernel"]["state"], "error") << without;
    EXPECT_EQ(without["kernel"]["note"],
              "DNS query failed: controller request failed: DNS section is disabled")
        << without;
  }
  const std::string upstream = "udp://127.0.0.1:" + std::to_string(dns.port());
  run("set_dns_settings", {{"settings",
                            {{"mode", "custom"},
                             {"proxy_nameservers", {upstream}},
                             {"direct_nameservers", {upstream}},
                             {"bootstrap_nameservers", Json::array()}}}});
  ASSERT_EQ(run("core_status").value("state", ""), "Running");
  const Json answered = run("diagnose_dns", query);
  EXPECT_EQ(answered["kernel"]["state"], "ok") << answered;
  EXPECT_EQ(answered["kernel"]["answers"], Json::array({kDnsAnswer})) << answered;
  EXPECT_EQ(answered["system"]["state"], "ok") << answered;
  EXPECT_EQ(answered["verdict"], "both_ok") << answered;
  EXPECT_EQ(answered["engine"], mihomo() ? "mihomo" : "sing-box");
  const auto names = dns.names();
  EXPECT_NE(std::find(names.begin(), names.end(), "localhost."), names.end())
      << "the engine asked the configured server";
}

TEST_P(RealEngineFeatures, ARuleSetAndACustomGroupRouteToTheirNodes) {
  LoopbackServer rule_set_server;
  std::atomic<int> rule_set_downloads{0};
  rule_set_server.set_handler([&rule_set_downloads](const Request&) {
    ++rule_set_downloads;
    return Response::text(200, "listed.example\n+.suffix.example\n");
  });
  build(users_own_proxy());
  ASSERT_TRUE(start());
  run("select_proxy", {{"group", "Proxy"}, {"name", "Beta"}});

  run("rule_set_save", {{"draft",
                         {{"name", "Listed"},
                          {"url", rule_set_server.url("/listed.txt")},
                          {"behavior", "domain"},
                          {"target", "Alpha"},
                          {"interval_secs", 86400}}}});
  const Json editor = run("custom_groups_get");
  run("custom_groups_set",
      {{"expected", Json::array()},
       {"groups", Json::array({{{"id", "g1"},
                                {"profile_id", profile_id_},
                                {"name", "Mine"},
                                {"kind", "select"},
                                {"membership", "explicit"},
                                {"members", {"Gamma"}},
                                {"filter", ""},
                                {"url", ""},
                                {"interval", 0},
                                {"tolerance", 0}}})},
       {"sourceContext", editor["context"]}});
  const Json rules = run("user_rules_get");
  run("user_rules_set", {{"expected", rules["rules"]},
                         {"rules", Json::array({{{"id", "r1"},
                                                 {"kind", "DOMAIN"},
                                                 {"value", "mine.example"},
                                                 {"target", "Mine"},
                                                 {"enabled", true}}})}});
  ASSERT_EQ(run("core_status").value("state", ""), "Running");
  EXPECT_EQ(rule_set_downloads.load(), 1);

  EXPECT_EQ(listed_members("Mine"), std::vector<std::string>{"Gamma"});
  EXPECT_EQ(node_for("listed.example"), "Alpha");
  EXPECT_EQ(node_for("deep.suffix.example"), "Alpha");
  EXPECT_EQ(node_for("mine.example"), "Gamma");
  EXPECT_EQ(node_for("other.example"), "Beta");
}

TEST_P(RealEngineFeatures, APatchAndAScriptOverrideReachTheRunningEngine) {
  build(users_own_proxy());
  ASSERT_TRUE(start());
  run("select_proxy", {{"group", "Proxy"}, {"name", "Beta"}});
  const struct {
    const char* kind;
    const char* content;
  } overrides[] = {
      {"merge",
       "+proxy-groups:\n"
       "  - {name: Patched, type: select, proxies: [Gamma]}\n"
       "+rules:\n"
       "  - DOMAIN,patched.example,Patched\n"},
      {"script",
       "function main(config) {\n"
       "  config['proxy-groups'].push({name: 'Scripted', type: 'select', proxies: ['Alpha']});\n"
       "  config.rules.unshift('DOMAIN,scripted.example,Scripted');\n"
       "  return config;\n"
       "}\n"},
  };
  for (const auto& o : overrides) {
    const Json created = run("create_override", {{"name", o.kind}, {"kind", o.kind}});
    run("update_override", {{"id", created["id"]}, {"content", o.content}});
    run("toggle_override_binding",
        {{"profileId", profile_id_}, {"overrideId", created["id"]}, {"enabled", true}});
  }
  ASSERT_EQ(run("core_status").value("state", ""), "Running");
  for (const Json& listed : run("list_overrides")) {
    EXPECT_FALSE(listed.contains("last_error") && !listed["last_error"].is_null()) << listed;
  }
  EXPECT_EQ(listed_members("Patched"), std::vector<std::string>{"Gamma"});
  EXPECT_EQ(listed_members("Scripted"), std::vector<std::string>{"Alpha"});
  EXPECT_EQ(node_for("patched.example"), "Gamma");
  EXPECT_EQ(node_for("scripted.example"), "Alpha");
  EXPECT_EQ(node_for("other.example"), "Beta");
}

// In a process of its own with private GNOME settings: the user's own proxy, then this program's
// takeover, which a client reads from GNOME's settings and fetches through, then the quit. 0 when
// all held; otherwise the step that failed, said on standard error.
int RealEngineFeatures::quit_in_private_gnome() {
  testing::use_private_gnome_settings(dir_.path() / "home");
  const auto settings = platform::desktop_proxy_settings();
  if (!settings->write("GNOME", platform::ProxyConfig{3, "proxy.corp.example:3128", "", "", {}})) {
    std::fprintf(stderr, "the user's own GNOME proxy could not be written\n");
    return 2;
  }
  build(settings);
  if (!start()) return 3;
  const auto failed = [](int code, const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return code;
  };
  if (!call(dispatcher_, "sysproxy_toggle").ok) return failed(4, "sysproxy_toggle failed");

  const std::string mode = gsettings_get("org.gnome.system.proxy", "mode");
  const std::string host = gsettings_get("org.gnome.system.proxy.http", "host");
  const std::string port = gsettings_get("org.gnome.system.proxy.http", "port");
  if (mode != "manual" || host != "127.0.0.1" || port != std::to_string(mixed_port_)) {
    return failed(5, "GNOME reads " + mode + " " + host + ":" + port);
  }
  platform::HttpRequest request;
  request.url = "http://desktop.example/";
  request.proxy = "http://" + host + ":" + port;
  request.total_timeout = 10s;
  request.connect_timeout = 10s;
  const auto fetched = platform::http_get(request);
  if (!fetched || fetched->body != "node Alpha answered for desktop.example") {
    return failed(6, "the fetch through GNOME's proxy: " +
                         (fetched ? fetched->body : fetched.error().detail));
  }

  const std::optional<pid_t> pid = engine_pid();
  if (!pid) return failed(7, "no engine process");
  if (!call(dispatcher_, "quit_app").ok) return failed(8, "quit_app failed");
  if (!shell_lets_an_exit_through()) return failed(9, "no exit was let through");
  if (shell_.exit_requests.back() != std::optional<int>(0)) return failed(10, "exit code");
  if (::kill(*pid, 0) == 0) return failed(11, "the engine still runs");
  const std::string host_after = gsettings_get("org.gnome.system.proxy.http", "host");
  const std::string port_after = gsettings_get("org.gnome.system.proxy.http", "port");
  if (host_after != "proxy.corp.example" || port_after != "3128") {
    return failed(12, "GNOME reads " + host_after + ":" + port_after + " after the quit");
  }
  if (run("core_status").value("state", "") != "Stopped") return failed(13, "core not Stopped");
  return 0;
}

TEST_P(RealEngineFeatures, QuitGivesGnomesProxyBackAndLeavesNoEngine) {
  if (::access("/usr/bin/gsettings", X_OK) != 0) GTEST_SKIP() << "gsettings is not installed";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int outcome = quit_in_private_gnome();
        stop_engine();
        std::error_code ignored;
        fs::remove_all(dir_.path(), ignored);
        ::_exit(outcome);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Engines, RealEngineFeatures, ::testing::ValuesIn(testing::kRealEngines),
                         [](const auto& engine) { return std::string(engine.param.label); });

}  // namespace
}  // namespace korvalen::desktop
