// mihomo's reading of its YAML through gopkg.in/yaml.v3 and its parse-time checks: scalars read
// as the engine reads them, configurations it refuses with its own words, groups built from
// providers and filters, and what the running settings report.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixtures.h"

namespace korvalen::test_engine::testing {
namespace {

using Json = nlohmann::json;

std::string controller_head(std::uint16_t controller, std::uint16_t mixed) {
  return "mixed-port: " + std::to_string(mixed) +
         "\nexternal-controller: 127.0.0.1:" + std::to_string(controller) + "\nsecret: " + kSecret +
         "\n";
}

struct ScalarCase {
  const char* name;
  const char* line;  // the first line of the configuration
  const char* key;   // of GET /configs
  Json expected;     // a value, or the fatal text as a string when `refused`
  bool refused = false;
};

class MihomoScalars : public ::testing::TestWithParam<ScalarCase> {};

// Each line as yaml.v3 reads it into the engine's types: an octal or hex port, underscores,
// a float cut to an integer, YAML 1.1 booleans into a typed flag, a number kept as written in a
// text field, null leaving the default; and the engine's refusals.
TEST_P(MihomoScalars, ReadAsTheEngineReadsThem) {
  const ScalarCase& c = GetParam();
  RunningMihomo engine({}, !c.refused, [&](std::uint16_t controller, std::uint16_t mixed) {
    return std::string(c.line) + "\n" + controller_head(controller, mixed);
  });
  if (c.refused) {
    const auto status = engine.process->wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited_with(1));
    const std::string fatal = line_with(engine.output(), "level=fatal");
    EXPECT_EQ(fatal.substr(fatal.find(" level=")),
              " level=fatal msg=\"Parse config error: " + c.expected.get<std::string>() + "\"")
        << engine.output();
    return;
  }
  ASSERT_TRUE(engine.ready) << engine.output();
  EXPECT_EQ(engine.get("/configs").json()[c.key], c.expected) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MihomoScalars,
    ::testing::Values(
        ScalarCase{"LeadingZeroIsOctal", "port: 017777", "port", 8191},
        ScalarCase{"OctalPrefix", "port: 0o17777", "port", 8191},
        ScalarCase{"Hexadecimal", "port: 0x1F90", "port", 8080},
        ScalarCase{"Underscores", "port: 1_000", "port", 1000},
        ScalarCase{"FloatCutToInteger", "port: 8080.9", "port", 8080},
        ScalarCase{"QuotedNumberIsNoPort", "port: \"7890\"", "",
                   "yaml: unmarshal errors:\\n  line 1: cannot unmarshal !!str `7890` into int",
                   true},
        ScalarCase{"YesIsTrueForAFlag", "allow-lan: yes", "allow-lan", true},
        ScalarCase{"OnIsTrueForAFlag", "unified-delay: on", "unified-delay", true},
        ScalarCase{"CapitalisedFalse", "ipv6: False", "ipv6", false},
        ScalarCase{"NullKeepsTheDefault", "ipv6: ~", "ipv6", true},
        ScalarCase{"QuotedTrueIsNoFlag", "ipv6: \"true\"", "",
                   "yaml: unmarshal errors:\\n  line 1: cannot unmarshal !!str `true` into bool",
                   true},
        ScalarCase{"NumberKeptAsWrittenInText", "bind-address: 0123", "bind-address", "0123"},
        ScalarCase{"ModeIgnoresCase", "mode: Global", "mode", "global"},
        ScalarCase{"LevelIgnoresCase", "log-level: WARNING", "log-level", "warning"},
        ScalarCase{"UnknownMode", "mode: 1", "", "invalid mode", true},
        ScalarCase{"UnknownLevelSaysMode", "log-level: verbose", "", "invalid mode", true},
        ScalarCase{"DuplicateKey", "mixed-port: 1", "",
                   "yaml: unmarshal errors:\\n  line 2: mapping key \\\"mixed-port\\\" already "
                   "defined at line 1",
                   true},
        ScalarCase{"SequenceDocument", "- a", "",
                   "yaml: line 1: did not find expected '-' indicator", true}),
    [](const auto& test) { return std::string(test.param.name); });

// The mixed port the client writes as 017777 is 8191 to the engine (whether or not that port
// is free here: the engine says which address it listened on or failed to).
TEST(MihomoReading, LeadingZeroMixedPortIsOctal) {
  RunningMihomo engine({}, true, [](std::uint16_t controller, std::uint16_t) {
    return "mixed-port: 017777\nexternal-controller: 127.0.0.1:" + std::to_string(controller) +
           "\nsecret: " + kSecret + "\n";
  });
  ASSERT_TRUE(engine.ready) << engine.output();
  EXPECT_TRUE(engine.output().find("listening at: 127.0.0.1:8191\"") != std::string::npos ||
              engine.output().find("listen tcp 127.0.0.1:8191: bind: ") != std::string::npos)
      << engine.output();
}

struct RefusedCase {
  const char* name;
  const char* body;      // after the controller lines
  const char* expected;  // after "Parse config error: "
};

class MihomoRefusals : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(MihomoRefusals, ParseConfigErrorAndExitOne) {
  const RefusedCase& c = GetParam();
  RunningMihomo engine({}, false, [&](std::uint16_t controller, std::uint16_t mixed) {
    return controller_head(controller, mixed) + c.body;
  });
  const auto status = engine.process->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited_with(1));
  const std::string fatal = line_with(engine.output(), "level=fatal");
  ASSERT_NE(fatal.find(" level=fatal msg="), std::string::npos) << engine.output();
  EXPECT_EQ(fatal.substr(fatal.find(" msg=")),
            std::string(" msg=\"Parse config error: ") + c.expected + "\"");
}

constexpr const char* kNodes =
    "proxies:\n"
    "  - {name: HK, type: ss, server: h.test, port: 1, cipher: aes-128-gcm, password: p}\n"
    "  - {name: JP, type: trojan, server: j.test, port: 1, password: p}\n";

INSTANTIATE_TEST_SUITE_P(
    Table, MihomoRefusals,
    ::testing::Values(
        RefusedCase{"RuleSetWithoutProvider", "rules:\n  - RULE-SET,ads,REJECT\n",
                    "rules[0] [RULE-SET,ads,REJECT] error: rule set ads not found"},
        RefusedCase{"MalformedIpCidr", "rules:\n  - IP-CIDR,10.0.0.0/33,DIRECT,no-resolve\n",
                    "rules[0] [IP-CIDR,10.0.0.0/33,DIRECT,no-resolve] error: payload error"},
        RefusedCase{"RuleWithoutTarget", "rules:\n  - DIRECT\n",
                    "rules[0] [DIRECT] error: format invalid"},
        RefusedCase{"UnknownRuleTarget", "rules:\n  - MATCH,Nope\n",
                    "rules[0] [MATCH,Nope] error: proxy [Nope] not found"},
        RefusedCase{"GroupWithUnknownMember",
                    "proxy-groups:\n  - {name: G, type: select, proxies: [DIRECT, Nope]}\n",
                    "proxy group[0]: G: 'Nope' not found"},
        RefusedCase{"GroupWithUnknownProvider",
                    "proxy-groups:\n  - {name: G, type: select, use: [nope]}\n",
                    "proxy group[0]: G: 'nope' not found"},
        RefusedCase{"GroupWithoutMembers", "proxy-groups:\n  - {name: G, type: select}\n",
                    "proxy group[0]: G: `use` or `proxies` missing"},
        RefusedCase{"GroupOfUnknownType",
                    "proxy-groups:\n  - {name: G, type: selector, proxies: [DIRECT]}\n",
                    "proxy group[0]: unsupported type: selector"},
        RefusedCase{"GroupLoop",
                    "proxy-groups:\n  - {name: A, type: select, proxies: [B]}\n"
                    "  - {name: B, type: select, proxies: [A]}\n",
                    "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
        RefusedCase{"GroupNamedLikeAProxy",
                    "proxies:\n  - {name: HK, type: ss}\n"
                    "proxy-groups:\n  - {name: HK, type: select, proxies: [DIRECT]}\n",
                    "proxy group HK: the duplicate name"},
        RefusedCase{"DuplicateProxyName",
                    "proxies:\n  - {name: HK, type: ss}\n  - {name: HK, type: trojan}\n",
                    "proxy HK is the duplicate name"},
        RefusedCase{"UnsupportedProxyType", "proxies:\n  - {name: HK, type: shadowsocks}\n",
                    "proxy 0: unsupport proxy type: shadowsocks"},
        RefusedCase{"GeoIpWithoutDatabase", "rules:\n  - GEOIP,CN,DIRECT\n",
                    "rules[0] [GEOIP,CN,DIRECT] error: can't download MMDB: Get "
                    "\\\"https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/"
                    "geoip.metadb\\\": dial tcp: lookup github.com: no such host"},
        RefusedCase{"GeoSiteWithoutDatabase", "rules:\n  - GEOSITE,cn,DIRECT\n",
                    "rules[0] [GEOSITE,cn,DIRECT] error: can't download GeoSite.dat: Get "
                    "\\\"https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/"
                    "geosite.dat\\\": dial tcp: lookup github.com: no such host"},
        RefusedCase{
            "RuleProviderOfUnknownBehavior",
            "rule-providers:\n  ads: {type: inline, behavior: domains, payload: [a.test]}\n",
            "unsupported behavior type: domains"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(MihomoReading, GeoRulesStartWithTheirDatabases) {
  RunningMihomo engine({}, false, [](std::uint16_t controller, std::uint16_t mixed) {
    return controller_head(controller, mixed) +
           "rules:\n  - GEOIP,LAN,DIRECT\n  - GEOIP,CN,DIRECT\n  - GEOSITE,cn,DIRECT\n"
           "  - MATCH,DIRECT\n";
  });
  ASSERT_TRUE(engine.process->wait_exit().has_value());  // no database yet
  std::string mmdb(4096, 'g');
  mmdb += "\xAB\xCD\xEFMaxMind.com";
  write_text(engine.dir.path() / "geoip.metadb", mmdb);
  write_text(engine.dir.path() / "geosite.dat", "sites");
  engine.start(
      {"-d", engine.dir.path().string(), "-f", (engine.dir.path() / "config.yaml").string()});
  ASSERT_TRUE(engine.ready) << engine.output();
  EXPECT_EQ(engine.get("/rules").json()["rules"][1]["payload"], "cn");
}

// Groups built from providers, include-all and filters, as mihomo builds them.
TEST(MihomoReading, ProviderAndFilteredGroups) {
  RunningMihomo engine({}, false, [](std::uint16_t controller, std::uint16_t mixed) {
    return controller_head(controller, mixed) + kNodes +
           "proxy-providers:\n"
           "  inline-one:\n"
           "    type: inline\n"
           "    payload:\n"
           "      - {name: P-HK, type: ss, server: a.test, port: 1}\n"
           "      - {name: P-US, type: vmess, server: b.test, port: 1}\n"
           "  from-file: {type: file, path: ./providers/nodes.yaml}\n"
           "  remote: {type: http, url: 'http://127.0.0.1:9/never', path: ./providers/gone.yaml}\n"
           "proxy-groups:\n"
           "  - {name: All, type: select, include-all: true}\n"
           "  - {name: HongKong, type: url-test, include-all: true, filter: 'HK'}\n"
           "  - {name: UsOnly, type: select, use: [inline-one], filter: 'US|JP'}\n"
           "  - {name: NoSs, type: select, proxies: [JP], use: [from-file],"
           " exclude-type: 'Shadowsocks'}\n"
           "  - {name: Nothing, type: select, use: [inline-one], filter: 'XX'}\n"
           "  - {name: Later, type: fallback, proxies: [All, HongKong]}\n"
           "rules:\n  - MATCH,Later\n";
  });
  std::filesystem::create_directories(engine.dir.path() / "providers");
  write_text(engine.dir.path() / "providers" / "nodes.yaml",
             "proxies:\n  - {name: F-JP, type: trojan}\n  - {name: F-SG, type: ss}\n");
  engine.start(
      {"-d", engine.dir.path().string(), "-f", (engine.dir.path() / "config.yaml").string()});
  ASSERT_TRUE(engine.ready) << engine.output();
  const Json proxies = engine.get("/proxies").json()["proxies"];
  EXPECT_EQ(proxies["All"]["all"], Json({"HK", "JP", "F-JP", "F-SG", "P-HK", "P-US"}));
  EXPECT_EQ(proxies["HongKong"]["all"], Json({"HK", "P-HK"}));
  EXPECT_EQ(proxies["UsOnly"]["all"], Json({"P-US"}));
  EXPECT_EQ(proxies["NoSs"]["all"], Json({"JP", "F-JP"}));
  EXPECT_EQ(proxies["Nothing"]["all"], Json({"COMPATIBLE"}));
  EXPECT_EQ(proxies["P-US"]["type"], "Vmess");
  // Provider proxies are no members of GLOBAL.
  EXPECT_EQ(proxies["GLOBAL"]["all"], Json({"DIRECT", "REJECT", "HK", "JP", "All", "HongKong",
                                            "UsOnly", "NoSs", "Nothing", "Later"}));
  const Json providers = engine.get("/providers/proxies").json()["providers"];
  EXPECT_EQ(providers["inline-one"]["vehicleType"], "Inline");
  EXPECT_EQ(providers["remote"]["proxies"], Json::array());
  EXPECT_NE(engine.output().find("level=error msg=\"initial proxy provider remote error: "),
            std::string::npos)
      << engine.output();
}

// Selections come back after a restart while profile.store-selected is on (the default), from
// the cache file in the home directory.
TEST(MihomoReading, StoredSelectionsSurviveARestart) {
  for (const bool stored : {true, false}) {
    RunningMihomo engine({}, true, [&](std::uint16_t controller, std::uint16_t mixed) {
      return mihomo_config(controller, mixed) +
             (stored ? "" : "profile:\n  store-selected: false\n");
    });
    ASSERT_TRUE(engine.ready) << engine.output();
    ASSERT_EQ(engine.send(http::verb::put, "/proxies/Proxy", R"({"name":"US 02/b"})").status, 204u);
    engine.restart();
    ASSERT_TRUE(engine.ready) << engine.output();
    EXPECT_EQ(engine.get("/proxies/Proxy").json()["now"], stored ? "US 02/b" : "HK-01");
    EXPECT_EQ(std::filesystem::exists(engine.dir.path() / "cache.db"), stored);
  }
}

// A TUN device the engine cannot make reads as off; unified-delay reads as configured.
TEST(MihomoReading, TunReadsOffUnlessTheDeviceWasMade) {
  for (const bool made : {false, true}) {
    RunningMihomo engine(Json{{"tun_starts", made}}, true,
                         [](std::uint16_t controller, std::uint16_t mixed) {
                           return controller_head(controller, mixed) +
                                  "unified-delay: true\n"
                                  "tun: {enable: true, stack: system, device: Korvalen}\n";
                         });
    ASSERT_TRUE(engine.ready) << engine.output();
    const Json configs = engine.get("/configs").json();
    EXPECT_EQ(configs["tun"]["enable"], made);
    EXPECT_EQ(configs["tun"]["device"], "Korvalen");
    EXPECT_EQ(configs["tun"]["stack"], "System");
    EXPECT_EQ(configs["unified-delay"], true);
    EXPECT_EQ(
        engine.output().find("level=error msg=\"Start TUN listening error: ") == std::string::npos,
        made)
        << engine.output();
  }
}

}  // namespace
}  // namespace korvalen::test_engine::testing
