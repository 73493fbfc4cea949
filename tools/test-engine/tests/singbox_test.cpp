// sing-box: its compatible controller, and what its strict decoding refuses.

#include <signal.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixtures.h"

namespace korvalen::test_engine::testing {
namespace {

using Json = nlohmann::json;

// Checks the engine in its sing-box role, both as a running service and as a command that refuses
// a configuration. The tests start from the JSON of singbox_config(), change it and write it out.
// From there, RunningSingBox keeps an engine up so that its controller can be questioned, while
// run_engine() waits for a process that ends and hands back its output and exit status. The table
// of refusals gives the same edited file to `check` and then to `run`, because some faults show
// only when the service starts.
TEST(TestEngineSingBox, RunServesTheCompatibleController) {
  RunningSingBox engine;
  ASSERT_TRUE(engine.ready) << engine.output();
  EXPECT_EQ(engine.get("/version").json(),
            Json({{"version", "sing-box " KORVALEN_PINNED_SING_BOX_VERSION},
                  {"premium", true},
                  {"meta", true}}));

  const HttpReply proxies = engine.get("/proxies");
  // Compared as raw text because a parsed Json object sorts its keys, which would hide the order.
  // rfind with position 0 matches only at the start of the body.
  EXPECT_EQ(proxies.body.rfind("{\"proxies\":{\"GLOBAL\":{\"type\":\"Fallback\"", 0), 0u)
      << proxies.body;
  EXPECT_EQ(proxies.json()["proxies"]["GLOBAL"]["all"], Json({"proxy", "node-a", "node-b"}));
  EXPECT_EQ(proxies.json()["proxies"]["node-a"]["type"], "VMess");
  // GLOBAL is made up for the listing when no outbound has that tag, so asking for it by name
  // finds nothing.
  EXPECT_EQ(engine.get("/proxies/GLOBAL").status, 404u);
  // A selector takes only its own members, and `direct` is not one of proxy's.
  const HttpReply stranger = engine.send(http::verb::put, "/proxies/proxy", R"({"name":"direct"})");
  EXPECT_EQ(stranger.json()["message"], "Selector update error: not found");

  // The mode is matched without regard to letter case and reported in the spelling of mode-list:
  // "direct" comes back as "Direct".
  EXPECT_EQ(engine.send(http::verb::patch, "/configs", R"({"mode":"direct"})").status, 204u);
  const Json configs = engine.get("/configs").json();
  EXPECT_EQ(configs["mode"], "Direct");
  EXPECT_EQ(configs["mode-list"], Json({"Rule", "Direct"}));
  // The engine does have a mixed inbound, but this answer gives 0 for its port. Tests must take
  // the port from the fixture.
  EXPECT_EQ(configs["mixed-port"], 0);
  EXPECT_EQ(engine.send(http::verb::put, "/configs", "").status, 204u);
  EXPECT_NE(engine.output().find("INFO[0000] clash-api: restful api listening at 127.0.0.1:"),
            std::string::npos)
      << engine.output();
}

// As the real sing-box answers: an outbound tagged GLOBAL takes the listing's place under that
// name, a selector there takes a choice, and the block outbound is listed as Reject.
TEST(TestEngineSingBox, ASelectorTaggedGlobalStandsForTheListing) {
  // The fixture picks the ports and passes them in. The function returns the complete
  // configuration to start with.
  RunningSingBox engine([](std::uint16_t controller, std::uint16_t mixed) {
    Json config = singbox_config(controller, mixed);
    // The tag is just a name. It is the type `block` that the controller reports as Reject.
    config["outbounds"].push_back({{"type", "block"}, {"tag", "REJECT"}});
    config["outbounds"].push_back({{"type", "selector"},
                                   {"tag", "GLOBAL"},
                                   {"outbounds", {"direct", "REJECT", "node-a", "proxy"}},
                                   {"default", "direct"}});
    return config;
  });
  ASSERT_TRUE(engine.ready) << engine.output();
  const Json listed = engine.get("/proxies").json()["proxies"]["GLOBAL"];
  EXPECT_EQ(listed["type"], "Selector") << listed;
  EXPECT_EQ(listed["now"], "direct") << listed;
  EXPECT_EQ(listed["all"], Json({"direct", "REJECT", "node-a", "proxy"})) << listed;
  EXPECT_EQ(engine.get("/proxies").json()["proxies"]["REJECT"]["type"], "Reject");
  // The default is `direct`, so finding node-a afterwards can only come from this choice. Without
  // the GLOBAL outbound the name would not exist here.
  EXPECT_EQ(engine.send(http::verb::put, "/proxies/GLOBAL", R"({"name":"node-a"})").status, 204u);
  const HttpReply chosen = engine.get("/proxies/GLOBAL");
  EXPECT_EQ(chosen.status, 200u) << chosen.body;
  EXPECT_EQ(chosen.json()["now"], "node-a") << chosen.body;
}

// One row of the table: a single change to a valid configuration and the fatal line each command
// must print for it. The two lines are kept apart because `check` may pass where `run` fails, or
// may print the line without the stage in front.
struct SingBoxRefusal {
  const char* name;
  std::function<void(Json&)> edit;  // applied to singbox_config()
  std::string check;                // check's fatal line after "FATAL[0000] "; "": check passes
  std::string run;                  // run's fatal line after "FATAL[0000] "
};

class SingBoxRefusals : public ::testing::TestWithParam<SingBoxRefusal> {};

// `check` refuses what the engine refuses when it builds the service, with its message; `run`
// dies with the same line (the service's stage in front), and also on what only a start finds.
TEST_P(SingBoxRefusals, CheckAndRunRefuse) {
  const SingBoxRefusal& c = GetParam();
  EngineDir dir("sing-box");
  // Free ports matter even for a run that must fail: a start that met a port in use could die of
  // that and not of the edited fault.
  Json config = singbox_config(free_port(), free_port());
  c.edit(config);
  dir.write("config.json", config.dump());
  // The file name is relative, and the decode messages repeat it as given, which is why kDecode
  // contains "config.json" and no directory.
  auto [checked, check_status] = run_engine(
      dir, {"check", "-D", dir.path().string(), "-c", "config.json", "--disable-color"});
  EXPECT_TRUE(check_status.exited_with(c.check.empty() ? 0 : 1)) << checked;
  // The whole output is compared, so a passing check must be silent and a failing one must print
  // this line and nothing else.
  EXPECT_EQ(checked, c.check.empty() ? "" : "FATAL[0000] " + c.check + "\n");
  auto [ran, run_status] =
      run_engine(dir, {"run", "-D", dir.path().string(), "-c", "config.json", "--disable-color"});
  // Every row must stop `run`, including those that `check` lets through.
  EXPECT_TRUE(run_status.exited_with(1)) << ran;
  EXPECT_EQ(ran, "FATAL[0000] " + c.run + "\n");
}

// Stands in front of decoding errors and is printed alike by both commands, since both read the
// file first.
const std::string kDecode = "decode config at config.json: ";
// Only `run` puts this in front. For the same fault `check` prints the rest alone, beginning for
// example with "initialize router: ".
const std::string kCreate = "create service: ";
// Belongs to faults found at start, which `check` never reaches. Rows that use it leave the check
// line empty.
const std::string kStart = "start service: ";

// Refused alike by check and run.
SingBoxRefusal decoding(const char* name, std::function<void(Json&)> edit, std::string line) {
  return SingBoxRefusal{name, std::move(edit), kDecode + line, kDecode + line};
}

// Rows come in three groups: refused while decoding, with one line for both commands; refused only
// at start, with an empty check line; and refused while the service is built, where `run` adds
// kCreate. The indexes in the messages follow singbox_config(), where outbounds[0] is the selector
// `proxy`, so reordering its outbounds means changing these rows as well.
INSTANTIATE_TEST_SUITE_P(
    Table, SingBoxRefusals,
    ::testing::Values(
        decoding("UnknownInboundField", [](Json& c) { c["inbounds"][0]["listen_prot"] = 1; },
                 "inbounds[0].listen_prot: json: unknown field \"listen_prot\""),
        decoding("PortAsText", [](Json& c) { c["outbounds"][1]["server_port"] = "443"; },
                 "outbounds[1].server_port: json: cannot unmarshal string into Go value of type "
                 "uint16"),
        decoding("PortTooLarge", [](Json& c) { c["inbounds"][0]["listen_port"] = 70000; },
                 "inbounds[0].listen_port: json: cannot unmarshal number 70000 into Go value of "
                 "type uint16"),
        decoding("UnknownOutboundType", [](Json& c) { c["outbounds"][1]["type"] = "vmesss"; },
                 "outbounds[1]: unknown outbound type: vmesss"),
        decoding("UnknownTlsField",
                 [](Json& c) {
                   // `enabled` is a known field, so `sni` alone is refused. The message gives the
                   // full path down to it.
                   c["outbounds"][2]["tls"] = {{"enabled", true}, {"sni", "b.test"}};
                 },
                 "outbounds[2].tls.sni: json: unknown field \"sni\""),
        decoding("UnknownClashApiField",
                 [](Json& c) { c["experimental"]["clash_api"]["external-controller"] = ""; },
                 "experimental.clash_api.external-controller: json: unknown field "
                 "\"external-controller\""),
        decoding("BadDuration",
                 [](Json& c) {
                   // The outer braces make an array holding one object, hence rule_set[0] in the
                   // message. In "1 day" the number ends at the space, so the unit quoted back is
                   // " day" with the space included.
                   c["route"]["rule_set"] = {{{"type", "remote"},
                                              {"tag", "ads"},
                                              {"format", "binary"},
                                              {"url", "https://r.test/ads.srs"},
                                              {"update_interval", "1 day"}}};
                 },
                 "route.rule_set[0].update_interval: time: unknown unit \" day\" in duration "
                 "\"1 day\""),
        decoding("DuplicateTag", [](Json& c) { c["outbounds"][2]["tag"] = "node-a"; },
                 "duplicate outbound/endpoint tag: node-a"),
        SingBoxRefusal{"DanglingSelectorMember",
                       [](Json& c) { c["outbounds"][0]["outbounds"].push_back("node-x"); }, "",
                       kStart + "dependency[node-x] not found for outbound[proxy]"},
        SingBoxRefusal{"DanglingFinal", [](Json& c) { c["route"]["final"] = "gone"; }, "",
                       kStart + "default outbound not found: gone"},
        SingBoxRefusal{
            "DanglingRuleSet",
            [](Json& c) {
              // The rule is appended after the one already in singbox_config(), so the message
              // counts it as rule[1].
              c["route"]["rules"].push_back({{"rule_set", "ads"}, {"outbound", "direct"}});
            },
            "", kStart + "initialize rule[1]: rule-set not found: ads"},
        SingBoxRefusal{"DanglingDnsFinal",
                       [](Json& c) {
                         // The server itself is valid; only `final` names a tag that none of the
                         // servers has.
                         c["dns"] = {{"servers", {{{"type", "local"}, {"tag", "local"}}}},
                                     {"final", "remote"}};
                       },
                       "", kStart + "default DNS server not found: remote"},
        SingBoxRefusal{"GeoIpRuleItem", [](Json& c) { c["route"]["rules"][0]["geoip"] = "cn"; },
                       "initialize router: parse rule[0]: geoip database is deprecated in "
                       "sing-box 1.8.0 and removed in sing-box 1.12.0",
                       kCreate +
                           "initialize router: parse rule[0]: geoip database is deprecated in "
                           "sing-box 1.8.0 and removed in sing-box 1.12.0"},
        SingBoxRefusal{"ClashApiStoreSelected",
                       [](Json& c) { c["experimental"]["clash_api"]["store_selected"] = true; },
                       "create clash-server: cache_file and related fields in Clash API is "
                       "deprecated in sing-box 1.8.0, use experimental.cache_file instead.",
                       kCreate +
                           "create clash-server: cache_file and related fields in Clash API is "
                           "deprecated in sing-box 1.8.0, use experimental.cache_file instead."}),
    [](const auto& test) { return std::string(test.param.name); });

// What the engine takes is taken: typed objects, a field name in other letter case, null for
// any field.
TEST(TestEngineSingBox, CheckTakesWhatTheEngineTakes) {
  // All the accepted forms go into one configuration, so a single silent check covers them. If it
  // fails, the printed line names the form that was refused.
  EngineDir dir("sing-box");
  Json config = singbox_config(free_port(), free_port());
  // "TLS" must be read as `tls`. `alpn` is given as one string where a list is also usual.
  config["outbounds"][1]["TLS"] = {{"enabled", true}, {"server_name", "a.test"}, {"alpn", "h2"}};
  config["outbounds"][2]["transport"] = {
      {"type", "ws"}, {"path", "/"}, {"headers", {{"Host", "b.test"}}}};
  // A rule may carry an action and no outbound.
  config["route"]["rules"].push_back({{"action", "sniff"}});
  // A reject action's options take names they do not know.
  config["route"]["rules"].push_back(
      {{"domain", "r.test"}, {"action", "reject"}, {"outbound", "x"}});
  // Null counts as a field left out. The next line does the same to a number, where the text "443"
  // is refused in the table.
  config["route"]["rules"][0]["invert"] = nullptr;
  config["inbounds"][0]["listen_port"] = nullptr;
  // A logical rule nests whole rules and has one outbound for the combination. The nested
  // clash_mode is written in lower case.
  config["route"]["rules"].push_back(
      {{"type", "logical"},
       {"mode", "and"},
       {"rules", {{{"domain_suffix", "x.test"}}, {{"clash_mode", "global"}, {"invert", true}}}},
       {"outbound", "node-b"}});
  dir.write("config.json", config.dump());
  auto [out, status] = run_engine(dir, {"check", "-D", dir.path().string(), "-c", "config.json"});
  EXPECT_TRUE(status.exited_with(0)) << out;
  EXPECT_EQ(out, "");
}

// With experimental.cache_file the selector choice and the mode survive a restart.
TEST(TestEngineSingBox, CacheFileKeepsSelectionAndMode) {
  // The second pass, without the cache file, is the control: it shows that the cache keeps the
  // choices and that a plain restart loses them.
  for (const bool cached : {true, false}) {
    RunningSingBox engine([&](std::uint16_t controller, std::uint16_t mixed) {
      Json config = singbox_config(controller, mixed);
      if (cached) config["experimental"]["cache_file"] = {{"enabled", true}};
      return config;
    });
    ASSERT_TRUE(engine.ready) << engine.output();
    // Both settings are moved away from their defaults, node-a and Rule, so that a kept value can
    // be told from a reset one.
    ASSERT_EQ(engine.send(http::verb::put, "/proxies/proxy", R"({"name":"node-b"})").status, 204u);
    ASSERT_EQ(engine.send(http::verb::patch, "/configs", R"({"mode":"Direct"})").status, 204u);
    engine.restart();
    ASSERT_TRUE(engine.ready) << engine.output();
    EXPECT_EQ(engine.get("/proxies/proxy").json()["now"], cached ? "node-b" : "node-a");
    EXPECT_EQ(engine.get("/configs").json()["mode"], cached ? "Direct" : "Rule");
  }
}

// A tun inbound needs a device an unprivileged engine cannot make: sing-box dies at start.
Json with_tun(std::uint16_t controller, std::uint16_t mixed) {
  // Has the signature of a configuration builder, so it can be called directly or handed to
  // RunningSingBox.
  Json config = singbox_config(controller, mixed);
  config["inbounds"].push_back({{"type", "tun"},
                                {"tag", "tun-in"},
                                {"address", {"172.19.0.1/30"}},
                                {"auto_route", true},
                                {"stack", "mixed"}});
  return config;
}

// The same configuration is run twice: with no behaviour set the start fails, and with
// `tun_starts` the engine comes up.
TEST(TestEngineSingBox, TunInboundFailsUnlessTheDeviceIsMade) {
  EngineDir dir("sing-box");
  dir.write("config.json", with_tun(free_port(), free_port()).dump());
  auto [out, status] =
      run_engine(dir, {"run", "-D", dir.path().string(), "-c", "config.json", "--disable-color"});
  EXPECT_TRUE(status.exited_with(1));
  // Searched for and not compared whole, so that other lines may stand around it. The tag `tun-in`
  // from with_tun() appears in the brackets.
  EXPECT_NE(out.find("FATAL[0000] start service: start inbound/tun[tun-in]: configure tun "
                     "interface: operation not permitted\n"),
            std::string::npos)
      << out;

  RunningSingBox made(with_tun, Json{{"tun_starts", true}});
  EXPECT_TRUE(made.ready) << made.output();
}

// Without --disable-color every level word is coloured, even into a file.
TEST(TestEngineSingBox, LevelWordsAreColouredUnlessDisabled) {
  EngineDir dir("sing-box");
  const std::uint16_t controller = free_port();
  dir.write("config.json", singbox_config(controller, free_port()).dump());
  // This engine has to stay up while its output is read, so it is held as a process and not run to
  // its end.
  EngineProcess process(dir, {"run", "-D", dir.path().string(), "-c", "config.json"});
  Client client;
  // The line looked for below announces the controller, so the output is read only once the
  // controller answers.
  ASSERT_TRUE(client.wait_ready(controller, kSecret)) << process.output();
  // The reset code comes directly after INFO: only the level word is coloured, and the time in
  // brackets is plain.
  EXPECT_NE(process.output().find("\x1b[36mINFO\x1b[0m[0000] clash-api: restful api listening"),
            std::string::npos)
      << process.output();
}

}  // namespace
}  // namespace korvalen::test_engine::testing
