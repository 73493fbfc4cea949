/*
 * Checks how a subscription profile is rewritten into the text a core starts from, as YAML for
 * mihomo and as JSON for sing-box. Most tests build settings with one helper, run the profile
 * through a second one that reports a failure and returns the text, then either compare that text
 * whole or parse it again and look at single keys. Whole comparisons pin key order, quoting and
 * indentation, while parsed ones pin values and the order of lists. The message language is state
 * outside the settings: the helper sets it to English before each run, and the refusal test, which
 * switches it, puts it back. The last test holds set_routing_mode to the output of
 * apply_runtime_settings, so a change to one has to be matched in the other.
 */
#include "korvalen/render/runtime_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/store/message_language.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::render {
namespace {

using store::EngineKind;

// Fields not set here keep the defaults of RuntimeSettings, and the tests rely on two of them: LAN
// access is off and the mode is Rule unless a test changes it. A controller_port of 0 means that
// no controller is announced, so the profile's own controller keys are left alone.
RuntimeSettings settings_for(EngineKind engine, bool tun, std::uint16_t controller_port = 9090) {
  RuntimeSettings settings;
  // A recognisable value: the failure test searches error messages for a part of it.
  settings.secret = "controller-secret-0123";
  settings.mixed_port = 7897;
  settings.controller_port = controller_port;
  settings.engine = engine;
  settings.tun = tun;
  settings.unified_delay = true;
  return settings;
}

// Returns a string, so it can't use ASSERT, which needs a void function. On failure the EXPECT
// marks the test as failed and the caller goes on with an empty text; checks that only look for an
// absent key would pass on that text, but the test has failed by then. Tests that expect a refusal
// call apply_runtime_settings directly.
std::string applied(std::string_view config, const RuntimeSettings& settings) {
  // Set on each call, so that the error printed below does not depend on the language an earlier
  // test left behind.
  store::set_message_language("en");
  const auto result = apply_runtime_settings(config, settings);
  EXPECT_TRUE(result) << result.error();
  return result ? *result : std::string();
}

// ---- mihomo ----

constexpr std::string_view kProfile = R"(port: 7890
mixed-port: 1080
socks-port: 7891
allow-lan: true
bind-address: 0.0.0.0
mode: global
external-controller: 0.0.0.0:9999
external-controller-tls: 0.0.0.0:9443
secret: profile-secret
listeners:
  - {name: open, type: mixed, port: 1081, listen: 0.0.0.0}
tun: {enable: true, device: theirs}
dns: {enable: false, nameserver: [1.1.1.1], fake-ip-range: 198.18.0.1/16}
proxies: []
rules:
  - MATCH,DIRECT
)";

// The profile tries to open listeners of its own and to listen on 0.0.0.0. port, socks-port,
// external-controller-tls, listeners and tun disappear, while mixed-port, the addresses, the mode
// and the secret take the client's values. The four private ranges have to stand in front of
// MATCH,DIRECT: mihomo takes the first rule that matches, and MATCH matches everything, so rules
// behind it would have no effect.
TEST(RuntimeSettingsMihomo, RuntimeOwnsPortsAddressControllerAndTun) {
  // A key the profile already has is overwritten where it stands, so mixed-port still leads and
  // secret still precedes dns. Keys it lacks, here unified-delay up to profile, are appended
  // behind rules. Flow collections come back in block style, and addresses come back quoted. With
  // TUN off the profile's dns section keeps its enable: false.
  const std::string expected = R"(mixed-port: 7897
allow-lan: false
bind-address: '127.0.0.1'
mode: rule
external-controller: '127.0.0.1:9090'
secret: controller-secret-0123
dns:
  enable: false
  nameserver:
    - '1.1.1.1'
  fake-ip-range: '198.18.0.1/16'
proxies: []
rules:
  - IP-CIDR,100.64.0.0/10,DIRECT,no-resolve
  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve
  - IP-CIDR,172.16.0.0/12,DIRECT,no-resolve
  - IP-CIDR,192.168.0.0/16,DIRECT,no-resolve
  - MATCH,DIRECT
unified-delay: true
tcp-concurrent: true
log-level: info
profile:
  store-selected: true
)";
  EXPECT_EQ(applied(kProfile, settings_for(EngineKind::Mihomo, false)), expected);
}

// dns.listen, tunnels, iptables and ebpf open listeners or capture traffic of their own: they go
// with or without TUN capture, and the profile's other DNS keys stay.
TEST(RuntimeSettingsMihomo, ProfileDnsServerTunnelsAndCaptureAreRemoved) {
  const std::string config =
      "dns: {enable: true, listen: '0.0.0.0:53', nameserver: [1.1.1.1]}\n"
      "tunnels: [{network: [tcp], address: '0.0.0.0:6553', target: '1.1.1.1:53', proxy: x}]\n"
      "iptables: {enable: true}\n"
      "ebpf: {redirect-to-tun: [eth0]}\n"
      "rules: [MATCH,DIRECT]\n";
  // Both values are needed because TUN capture writes into the dns section itself, as the next
  // test shows, so listen has to go on that path as well.
  for (const bool tun : {false, true}) {
    const auto document = yaml::read_yaml(applied(config, settings_for(EngineKind::Mihomo, tun)));
    ASSERT_TRUE(document);
    for (const char* key : {"tunnels", "iptables", "ebpf"}) {
      EXPECT_EQ(document->find(key), nullptr) << key << " tun " << tun;
    }
    const yaml::Node* dns = document->find("dns");
    // find gives a null pointer for a missing key, and the two checks below dereference this one,
    // so the test has to stop here if the section is gone.
    ASSERT_NE(dns, nullptr);
    EXPECT_EQ(dns->find("listen"), nullptr) << tun;
    // Shows that only listen was taken out and the section was not dropped or replaced as a whole.
    EXPECT_NE(dns->find("nameserver"), nullptr) << tun;
  }
}

// Capture needs the core's own DNS: queries to port 53 are hijacked, so enable turns from false to
// true even though the profile switched it off, while the profile's fake-ip-range stays. The
// profile's tun section is replaced, device name included. There are no rules in the input, so no
// private-range rules appear in the output either.
TEST(RuntimeSettingsMihomo, TunOnWritesDeviceDnsAndSniffer) {
  RuntimeSettings settings = settings_for(EngineKind::Mihomo, true);
  settings.allow_lan = true;
  // dns and tun lead because the profile has them, in that order; the rest is appended. The two
  // inet6-route-address entries are the lower and the upper half of the IPv6 space, so together
  // they cover all of it, and the exclude lists then take the local ranges out again.
  const std::string expected = R"(dns:
  enable: true
  fake-ip-range: '198.18.0.1/16'
  enhanced-mode: fake-ip
  ipv6: true
tun:
  device: Korvalen
  enable: true
  stack: gvisor
  auto-route: true
  auto-redirect: true
  auto-detect-interface: true
  inet6-address:
    - fdfe:dcba:9876::1/126
  inet6-route-address:
    - '::/1'
    - '8000::/1'
  inet6-route-exclude-address:
    - fe80::/10
    - fc00::/7
    - ff00::/9
  route-exclude-address:
    - '192.168.0.0/16'
    - '100.64.0.0/10'
    - '10.0.0.0/8'
    - '172.16.0.0/12'
  dns-mode: native
  dns-hijack:
    - any:53
    - tcp://any:53
mixed-port: 7897
allow-lan: true
unified-delay: true
tcp-concurrent: true
bind-address: '*'
mode: rule
log-level: info
sniffer:
  enable: true
  override-destination: true
  force-dns-mapping: true
  parse-pure-ip: true
  sniff:
    TLS:
      ports:
        - 443
        - 8443
    HTTP:
      ports:
        - 80
        - '8080-8880'
      override-destination: true
profile:
  store-selected: true
external-controller: '127.0.0.1:9090'
secret: controller-secret-0123
)";
  EXPECT_EQ(applied("dns: {enable: false, fake-ip-range: 198.18.0.1/16}\ntun: {device: theirs}\n",
                    settings),
            expected);
}

// A subscription must not open the controller to web pages, serve a web UI or DNS from it, or make
// the mixed port ask for credentials; the credentials go even when no controller is announced.
TEST(RuntimeSettingsMihomo, ProfileKeysThatReshapeTheControllerOrLockThePortAreRemoved) {
  const std::string config =
      "external-controller-cors: {allow-origins: ['*'], allow-private-network: true}\n"
      "external-ui: ui\nexternal-ui-name: xd\nexternal-ui-url: 'https://example.com/ui.zip'\n"
      "external-doh-server: /dns-query\n"
      "authentication: ['user:pass']\nskip-auth-prefixes: ['127.0.0.1/8']\n"
      "rules: [MATCH,DIRECT]\n";
  // Each entry pairs a controller port with the keys that must be gone for it. With port 0 just
  // the two credential keys are listed, because the controller keys are then the profile's to
  // keep. The credentials go in both cases, since they concern the mixed port and not the
  // controller.
  const std::vector<std::pair<std::uint16_t, std::vector<const char*>>> cases = {
      {9090,
       {"external-controller-cors", "external-ui", "external-ui-name", "external-ui-url",
        "external-doh-server", "authentication", "skip-auth-prefixes"}},
      {0, {"authentication", "skip-auth-prefixes"}}};
  for (const auto& [controller, removed] : cases) {
    const auto document =
        yaml::read_yaml(applied(config, settings_for(EngineKind::Mihomo, false, controller)));
    ASSERT_TRUE(document);
    for (const char* key : removed) EXPECT_EQ(document->find(key), nullptr) << key << controller;
  }
  // The other half of the port 0 case: the loop above only proves removal, so a rewrite that also
  // stripped external-ui without a controller would pass it.
  const auto kept = yaml::read_yaml(applied(config, settings_for(EngineKind::Mihomo, false, 0)));
  EXPECT_NE(kept->find("external-ui"), nullptr) << "no controller announced: the profile's stays";
}

// The settings still carry a controller secret here. With port 0 it must not be written over the
// profile's own, or whoever reads the profile's secret could no longer log in to the controller it
// describes. The address gains quotes merely because the document is written out again.
TEST(RuntimeSettingsMihomo, WithoutControllerPortTheProfileControllerStays) {
  const std::string text = applied(
      "external-controller: 127.0.0.1:9999\nsecret: kept\nexternal-controller-unix: c.sock\n",
      settings_for(EngineKind::Mihomo, false, 0));
  EXPECT_NE(text.find("external-controller: '127.0.0.1:9999'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("secret: kept\n"), std::string::npos) << text;
  EXPECT_NE(text.find("external-controller-unix: c.sock\n"), std::string::npos) << text;
}

// The private-range rules are put in front of existing rules; a profile without a rules key does
// not get one made for them.
TEST(RuntimeSettingsMihomo, WithoutRulesTheMergedTextIsReturned) {
  const std::string text = applied("proxies: []\n", settings_for(EngineKind::Mihomo, false));
  EXPECT_EQ(text.find("IP-CIDR"), std::string::npos) << text;
  // Searches the whole text, so with capture off no key or value written by the client may contain
  // these letters.
  EXPECT_EQ(text.find("tun"), std::string::npos) << text;
  // rfind with position 0 can only match at the very start, which makes this a prefix test: the
  // profile's own keys come first and the client's are appended behind them.
  EXPECT_EQ(text.rfind("proxies: []\nmixed-port: 7897\n", 0), 0u) << text;
}

// A tag on a key does not make it a different setting. If keys were matched with their tags, the
// tagged secret and mixed-port would survive beside the client's plain ones. The rules list is
// tagged as well and must still be recognised as a list that takes the private ranges.
TEST(RuntimeSettingsMihomo, TaggedSpellingsOfOwnedKeysAreRemoved) {
  const std::string text = applied(
      "? !custom secret\n: theirs\n? !custom mixed-port\n: 1\nrules: !seq [\"MATCH,DIRECT\"]\n",
      settings_for(EngineKind::Mihomo, false));
  EXPECT_EQ(text.find("theirs"), std::string::npos) << text;
  EXPECT_EQ(text.find("!custom"), std::string::npos) << text;
  // The last of the four ranges stands directly before the profile's first rule, which keeps its
  // double quotes.
  EXPECT_NE(text.find("- IP-CIDR,192.168.0.0/16,DIRECT,no-resolve\n  - \"MATCH,DIRECT\""),
            std::string::npos)
      << text;
}

TEST(RuntimeSettingsMihomo, FailuresNeverCarryTheSecret) {
  RuntimeSettings settings = settings_for(EngineKind::Mihomo, false);
  // The byte 0xff cannot occur in valid UTF-8, so this secret can't be written out and the call
  // has to fail at a point where it has the secret in hand.
  settings.secret = "secret\xff";
  const auto result = apply_runtime_settings("proxies: []\n", settings);
  ASSERT_FALSE(result);
  // Stricter than looking for the value: the message may not contain the word at all, so not even
  // the name of the key.
  EXPECT_EQ(result.error().find("secret"), std::string::npos) << result.error();

  // The flow list is never closed, so the failure comes from reading the profile. The settings
  // hold a valid secret this time, and it must stay out of this message too.
  const auto unreadable = apply_runtime_settings("a: [", settings_for(EngineKind::Mihomo, false));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().find("controller-secret"), std::string::npos);
}

// mihomo applies the file's mode on every start and reload: the picked one is written, whatever
// the profile names.
// mihomo refuses a client whose address lan-allowed-ips leaves out or lan-disallowed-ips names,
// loopback included: the client's own connections to the mixed port (the system proxy, the
// readiness probe, delay and site tests) must stay allowed, and everything else stays as the
// profile has it.
TEST(RuntimeSettingsMihomo, LoopbackStaysAllowedThroughTheLanLists) {
  // One profile with one or both lists, and what each list must hold afterwards, in order. The
  // order is part of the check: added loopback ranges go behind the profile's own entries.
  struct Case {
    const char* name;
    std::string lists;                 // the profile's keys
    std::vector<std::string> allowed;  // empty: key absent
    std::vector<std::string> disallowed;
  };
  const std::vector<Case> cases = {
      {"absent", "", {}, {}},
      {"loopback left out",
       "lan-allowed-ips: [192.168.0.0/16, fd00::/8]\n",
       {"192.168.0.0/16", "fd00::/8", "127.0.0.0/8", "::1/128"},
       {}},
      {"empty", "lan-allowed-ips: []\n", {"127.0.0.0/8", "::1/128"}, {}},
      {"covered", "lan-allowed-ips: [0.0.0.0/0, '::/0']\n", {"0.0.0.0/0", "::/0"}, {}},
      {"partly covered",
       "lan-allowed-ips: [127.0.0.1/32, '::1/128']\n",
       {"127.0.0.1/32", "::1/128", "127.0.0.0/8"},
       {}},
      {"disallowed inside loopback",
       "lan-disallowed-ips: [10.0.0.0/8, 127.0.0.1/32, '::1/128', 127.1.2.3/8]\n",
       {},
       {"10.0.0.0/8"}},
      {"disallowed around loopback",
       "lan-disallowed-ips: [0.0.0.0/0, 124.0.0.0/6, 100.0.0.0/6, 96.0.0.0/3]\n",
       {},
       {"0.0.0.0/2", "64.0.0.0/3", "96.0.0.0/4", "112.0.0.0/5", "120.0.0.0/6", "124.0.0.0/7",
        "126.0.0.0/8", "128.0.0.0/1", "124.0.0.0/7", "126.0.0.0/8", "100.0.0.0/6", "96.0.0.0/4",
        "112.0.0.0/5", "120.0.0.0/6", "124.0.0.0/7", "126.0.0.0/8"}},
      // Entries mihomo would refuse anyway stay for it to name.
      {"unreadable entries",
       "lan-allowed-ips: [nonsense, 127.0.0.1]\nlan-disallowed-ips: [x]\n",
       {"nonsense", "127.0.0.1", "127.0.0.0/8", "::1/128"},
       {"x"}},
  };
  // An absent key and an empty list both read as an empty vector here, so a case that expects
  // nothing accepts either.
  const auto list_of = [](const yaml::Node& document, const char* key) {
    std::vector<std::string> items;
    const yaml::Node* list = document.find(key);
    if (list == nullptr) return items;
    for (const yaml::Node& item : list->untagged().items()) items.push_back(item.as_string());
    return items;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The client's own connections come from loopback whether or not the LAN may connect, so the
    // lists must come out the same both ways.
    for (const bool allow_lan : {false, true}) {
      RuntimeSettings settings = settings_for(EngineKind::Mihomo, false);
      settings.allow_lan = allow_lan;
      const auto document = yaml::read_yaml(applied(c.lists + "rules: []\n", settings));
      ASSERT_TRUE(document);
      EXPECT_EQ(list_of(*document, "lan-allowed-ips"), c.allowed);
      EXPECT_EQ(list_of(*document, "lan-disallowed-ips"), c.disallowed);
    }
  }
}

// ::/0 without ::1 is 128 prefixes, one for each bit of the way down to it.
TEST(RuntimeSettingsMihomo, AllOfIpv6DisallowedKeepsLoopbackOut) {
  const auto document = yaml::read_yaml(
      applied("lan-disallowed-ips: ['::/0']\n", settings_for(EngineKind::Mihomo, false)));
  ASSERT_TRUE(document);
  const yaml::Node* list = document->find("lan-disallowed-ips");
  ASSERT_NE(list, nullptr);
  const std::vector<yaml::Node>& items = list->untagged().items();
  ASSERT_EQ(items.size(), 128u);
  // The pieces are listed by address, the reverse of the order in which the halving finds them:
  // ::/128, then ::2/127 for ::2 and ::3, and so on up to the upper half of the space.
  EXPECT_EQ(items.front().as_string(), "::/128");
  EXPECT_EQ(items[1].as_string(), "::2/127");
  EXPECT_EQ(items.back().as_string(), "8000::/1");
}

TEST(RuntimeSettingsMihomo, WritesThePickedMode) {
  for (const auto& [mode, written] :
       {std::pair{RoutingMode::Rule, "mode: rule\n"},
        std::pair{RoutingMode::Global, "mode: global\n"},
        std::pair{RoutingMode::Direct, "mode: direct\n"}}) {
    RuntimeSettings settings = settings_for(EngineKind::Mihomo, false);
    settings.mode = mode;
    // The profile spells its mode with a capital letter, and the searches below are
    // case-sensitive. So even when Global is picked, the line has to be rewritten as mode: global
    // and can't simply be left as it was.
    const std::string text = applied("mode: Global\nrules: [MATCH,DIRECT]\n", settings);
    EXPECT_NE(text.find(written), std::string::npos) << text;
    EXPECT_EQ(text.find("mode: Global"), std::string::npos) << text;
  }
}

// A name outside the three, the empty one included, gives nullopt and not a default, which leaves
// the choice to the caller. The lower-case names can be parsed back into the same mode.
TEST(RoutingModeNames, ParseInAnyCaseAndNameInLowerCase) {
  EXPECT_EQ(parse_routing_mode("rule"), RoutingMode::Rule);
  EXPECT_EQ(parse_routing_mode("Global"), RoutingMode::Global);
  EXPECT_EQ(parse_routing_mode("DIRECT"), RoutingMode::Direct);
  EXPECT_EQ(parse_routing_mode("script"), std::nullopt);
  EXPECT_EQ(parse_routing_mode(""), std::nullopt);
  EXPECT_EQ(routing_mode_name(RoutingMode::Rule), "rule");
  EXPECT_EQ(routing_mode_name(RoutingMode::Global), "global");
  EXPECT_EQ(routing_mode_name(RoutingMode::Direct), "direct");
}

// ---- sing-box ----

TEST(RuntimeSettingsSingBox, SetsInboundsLogAndController) {
  // The controller is announced and LAN access is on, so both inbounds listen on \"::\" and only
  // the mixed one is moved to the client's port. The profile has no outbounds at all, so DIRECT,
  // REJECT and the GLOBAL selector over them are created for the mode rules to point at.
  RuntimeSettings settings = settings_for(EngineKind::SingBox, false);
  settings.allow_lan = true;
  // Object keys come out sorted by name, because nlohmann::json keeps its objects in a sorted map;
  // arrays keep their order. The logical rule asks for the modes Rule and Direct at once, so no
  // connection can match it: it changes no routing and only makes the configuration name the Rule
  // mode.
  const std::string expected = R"({
  "experimental": {
    "cache_file": {
      "enabled": true
    },
    "clash_api": {
      "default_mode": "Rule",
      "external_controller": "127.0.0.1:9090",
      "secret": "controller-secret-0123"
    }
  },
  "inbounds": [
    {
      "listen": "::",
      "listen_port": 7897,
      "tag": "mixed-in",
      "type": "mixed"
    },
    {
      "listen": "::",
      "type": "socks"
    }
  ],
  "log": {
    "level": "info"
  },
  "outbounds": [
    {
      "tag": "DIRECT",
      "type": "direct"
    },
    {
      "tag": "REJECT",
      "type": "block"
    },
    {
      "default": "DIRECT",
      "outbounds": [
        "DIRECT",
        "REJECT"
      ],
      "tag": "GLOBAL",
      "type": "selector"
    }
  ],
  "route": {
    "rules": [
      {
        "clash_mode": "Global",
        "outbound": "GLOBAL"
      },
      {
        "clash_mode": "Direct",
        "outbound": "DIRECT"
      },
      {
        "mode": "and",
        "outbound": "DIRECT",
        "rules": [
          {
            "clash_mode": "Rule"
          },
          {
            "clash_mode": "Direct"
          }
        ],
        "type": "logical"
      },
      {
        "ip_cidr": [
          "100.64.0.0/10",
          "10.0.0.0/8",
          "172.16.0.0/12",
          "192.168.0.0/16"
        ],
        "outbound": "DIRECT"
      }
    ]
  }
})";
  // clash_api is replaced as a whole, so the old secret and the extra key both vanish, while its
  // neighbour cache_file stays. The log level drops from debug to info.
  EXPECT_EQ(applied(R"({"route":{"rules":[]},"log":{"level":"debug"},
      "inbounds":[{"type":"mixed","tag":"mixed-in","listen":"0.0.0.0","listen_port":1},
                  {"type":"socks","listen":"0.0.0.0"}],
      "experimental":{"cache_file":{"enabled":true},"clash_api":{"secret":"old","extra":1}}})",
                    settings),
            expected);
}

// The mixed inbound the system proxy needs is added; the profile's controller stays, with the
// picked mode as its default mode.
TEST(RuntimeSettingsSingBox, WithoutInboundsTheMixedOneIsAddedAndNoControllerKeepsTheProfiles) {
  // Comparing parsed values ignores spacing and key order, though the order of arrays still
  // counts.
  const nlohmann::json result = nlohmann::json::parse(
      applied(R"({"outbounds":[],"experimental":{"clash_api":{"secret":"kept"}}})",
              settings_for(EngineKind::SingBox, false, 0)));
  EXPECT_EQ(result["inbounds"], nlohmann::json::parse(R"([{"type":"mixed","tag":"mixed-in",
      "listen":"127.0.0.1","listen_port":7897}])"));
  EXPECT_EQ(result["experimental"],
            nlohmann::json::parse(R"({"clash_api":{"secret":"kept","default_mode":"Rule"}})"));
}

// The added mixed inbound becomes mixed-in-2, since a profile inbound of another type holds
// mixed-in. The client's TUN inbound does not give way like that: the profile's inbound tagged
// tun-in is dropped, though it is no TUN inbound, because tags must be unique. The ipv4_only
// strategy goes as well; the TUN inbound has an IPv6 address, and that strategy would leave it
// without IPv6 answers.
TEST(RuntimeSettingsSingBox, TunReplacesTunInboundsAndSniffsFirst) {
  // No experimental section appears, because no controller is announced and the profile brings
  // none, and no log section is made for a profile without one. The sniff rule comes first, then
  // the mode rules, then the private ranges, and the profile's own rule is last.
  const std::string expected = R"({
  "dns": {
    "servers": []
  },
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "tag": "mixed-in",
      "type": "direct"
    },
    {
      "listen": "127.0.0.1",
      "listen_port": 7897,
      "tag": "mixed-in-2",
      "type": "mixed"
    },
    {
      "address": [
        "172.19.0.1/30",
        "fdfe:dcba:9876::1/126"
      ],
      "auto_route": true,
      "route_exclude_address": [
        "192.168.0.0/16",
        "100.64.0.0/10",
        "10.0.0.0/8",
        "172.16.0.0/12",
        "fe80::/10",
        "fc00::/7",
        "ff00::/8"
      ],
      "strict_route": true,
      "tag": "tun-in",
      "type": "tun"
    }
  ],
  "outbounds": [
    {
      "tag": "DIRECT",
      "type": "direct"
    },
    {
      "tag": "REJECT",
      "type": "block"
    },
    {
      "default": "DIRECT",
      "outbounds": [
        "DIRECT",
        "REJECT"
      ],
      "tag": "GLOBAL",
      "type": "selector"
    }
  ],
  "route": {
    "rules": [
      {
        "action": "sniff"
      },
      {
        "clash_mode": "Global",
        "outbound": "GLOBAL"
      },
      {
        "clash_mode": "Direct",
        "outbound": "DIRECT"
      },
      {
        "mode": "and",
        "outbound": "DIRECT",
        "rules": [
          {
            "clash_mode": "Rule"
          },
          {
            "clash_mode": "Direct"
          }
        ],
        "type": "logical"
      },
      {
        "ip_cidr": [
          "100.64.0.0/10",
          "10.0.0.0/8",
          "172.16.0.0/12",
          "192.168.0.0/16"
        ],
        "outbound": "DIRECT"
      },
      {
        "action": "route",
        "outbound": "DIRECT"
      }
    ]
  }
})";
  EXPECT_EQ(applied(R"({"dns":{"servers":[],"strategy":"ipv4_only"},
      "inbounds":[{"type":"tun","tag":"theirs"},{"type":"direct","tag":"mixed-in"},
                  {"type":"direct","tag":"tun-in"}],
      "route":{"rules":[{"action":"route","outbound":"DIRECT"}]}})",
                    settings_for(EngineKind::SingBox, true, 0)),
            expected);
}

// The profile's inbounds stay, each on loopback unless LAN access is on (a listener on 0.0.0.0
// would be an open proxy on the LAN the user never opened); the first mixed one serves the mixed
// port, and one is added on it when the profile has none. Only a TUN inbound goes while capture
// is off. Nothing but the client may set the system proxy.
TEST(RuntimeSettingsSingBox, ProfileInboundsStayOnLoopbackBesideTheMixedPort) {
  // inbounds is the profile's array as JSON text, and expected is the whole array afterwards, in
  // order: the profile's inbounds first, then the added mixed one, then the TUN one.
  struct Case {
    const char* name;
    std::string inbounds;
    bool allow_lan;
    bool tun;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"none", "[]", false, false,
       R"([{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":7897}])"},
      {"release sample", R"([{"type":"shadowsocks","listen":"::","listen_port":8080,
        "network":"tcp","method":"2022-blake3-aes-128-gcm","password":"pw"}])",
       false, false,
       R"([{"type":"shadowsocks","listen":"127.0.0.1","listen_port":8080,"network":"tcp",
        "method":"2022-blake3-aes-128-gcm","password":"pw"},
        {"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":7897}])"},
      {"socks only", R"([{"type":"socks","tag":"socks-in","listen":"0.0.0.0","listen_port":1080}])",
       false, false,
       R"([{"type":"socks","tag":"socks-in","listen":"127.0.0.1","listen_port":1080},
        {"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":7897}])"},
      {"socks only, LAN",
       R"([{"type":"socks","tag":"socks-in","listen":"127.0.0.1","listen_port":1080}])", true,
       false,
       R"([{"type":"socks","tag":"socks-in","listen":"::","listen_port":1080},
        {"type":"mixed","tag":"mixed-in","listen":"::","listen_port":7897}])"},
      {"IPv6-only listens", R"([{"type":"http","tag":"a","listen":"fd00::5","listen_port":1},
        {"type":"http","tag":"b","listen":"::1","listen_port":2},{"type":"http","tag":"c"}])",
       false, false,
       R"([{"type":"http","tag":"a","listen":"::1","listen_port":1},
        {"type":"http","tag":"b","listen":"::1","listen_port":2},
        {"type":"http","tag":"c","listen":"127.0.0.1"},
        {"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":7897}])"},
      {"TUN only, capture off", R"([{"type":"tun","tag":"tun-in","address":["172.18.0.1/30"]}])",
       false, false,
       R"([{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":7897}])"},
      {"TUN only, capture on", R"([{"type":"tun","tag":"theirs"}])", false, true,
       R"([{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":7897},
        {"type":"tun","tag":"tun-in","address":["172.19.0.1/30","fdfe:dcba:9876::1/126"],
         "auto_route":true,"strict_route":true,"route_exclude_address":["192.168.0.0/16",
         "100.64.0.0/10","10.0.0.0/8","172.16.0.0/12","fe80::/10","fc00::/7","ff00::/8"]}])"},
      // Two listeners on one port would stop the engine: the second mixed inbound keeps its own.
      {"two mixed", R"([{"type":"mixed","tag":"m1","listen_port":1},
        {"type":"mixed","tag":"m2","listen":"0.0.0.0","listen_port":2}])",
       false, false,
       R"([{"type":"mixed","tag":"m1","listen":"127.0.0.1","listen_port":7897},
        {"type":"mixed","tag":"m2","listen":"127.0.0.1","listen_port":2}])"},
      // The added tag is neither an inbound's nor one a rule names; entries that are no
      // inbound at all go.
      {"taken tags", R"([{"type":"socks","tag":"mixed-in","listen_port":1},"odd",
        {"type":"http","tag":"mixed-in-3","listen_port":3}])",
       false, false,
       R"([{"type":"socks","tag":"mixed-in","listen":"127.0.0.1","listen_port":1},
        {"type":"http","tag":"mixed-in-3","listen":"127.0.0.1","listen_port":3},
        {"type":"mixed","tag":"mixed-in-4","listen":"127.0.0.1","listen_port":7897}])"},
      // The system proxy the client sets gives no credentials: the mixed port asks for none.
      {"system proxy and users",
       R"([{"type":"mixed","tag":"m","listen_port":1,"set_system_proxy":true,
        "users":[{"username":"u","password":"p"}]},{"type":"http","tag":"h","listen_port":2,
        "set_system_proxy":true,"users":[{"username":"u","password":"p"}]}])",
       false, false,
       R"([{"type":"mixed","tag":"m","listen":"127.0.0.1","listen_port":7897},
        {"type":"http","tag":"h","listen":"127.0.0.1","listen_port":2,
         "users":[{"username":"u","password":"p"}]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeSettings settings = settings_for(EngineKind::SingBox, c.tun);
    settings.allow_lan = c.allow_lan;
    // The rule is there to occupy the tag mixed-in-2. An added inbound with that tag would start
    // to match the reject rule, and the system proxy's traffic would be refused. It matters only
    // in the case where mixed-in is taken too.
    const nlohmann::json result = nlohmann::json::parse(
        applied(R"({"route":{"rules":[{"inbound":["mixed-in-2"],"action":"reject"}]},
            "inbounds":)" +
                    c.inbounds + "}",
                settings));
    EXPECT_EQ(result["inbounds"], nlohmann::json::parse(c.expected));
  }
}

// With capture on, the rules that named the profile's own TUN inbound name the client's; with it
// off they name an inbound that no longer exists, which sing-box accepts and never matches.
TEST(RuntimeSettingsSingBox, RulesNamingTheProfilesTunInboundFollowTheCapture) {
  // The tag is referred to in three shapes that all have to be followed: a plain string in a DNS
  // rule, one entry of an array, and a rule nested inside a logical one. socks-in and the port
  // rule beside them must be left as they are.
  const std::string config = R"({"inbounds":[{"type":"tun","tag":"their-tun"}],
      "dns":{"rules":[{"inbound":"their-tun","action":"reject"}]},
      "route":{"rules":[{"inbound":["their-tun","socks-in"],"action":"sniff"},
        {"type":"logical","mode":"or","rules":[{"inbound":"their-tun"},{"port":53}],
         "action":"hijack-dns"}]}})";
  // The profile's rules, behind the sniff rule that capture puts first.
  const auto profile_rule = [](const nlohmann::json& result, const char* action) {
    for (const nlohmann::json& rule : result["route"]["rules"]) {
      if (rule.value("action", "") == action &&
          (rule.contains("inbound") || rule.contains("rules"))) {
        return rule;
      }
    }
    return nlohmann::json();
  };
  const nlohmann::json on =
      nlohmann::json::parse(applied(config, settings_for(EngineKind::SingBox, true)));
  EXPECT_EQ(on["dns"]["rules"][0]["inbound"], "tun-in");
  EXPECT_EQ(profile_rule(on, "sniff")["inbound"],
            nlohmann::json::parse(R"(["tun-in","socks-in"])"));
  EXPECT_EQ(profile_rule(on, "hijack-dns")["rules"][0]["inbound"], "tun-in");
  const nlohmann::json off =
      nlohmann::json::parse(applied(config, settings_for(EngineKind::SingBox, false)));
  // Left as it was: pointing the rule at tun-in would gain nothing, since no TUN inbound exists
  // with capture off.
  EXPECT_EQ(off["dns"]["rules"][0]["inbound"], "their-tun");
  EXPECT_EQ(profile_rule(off, "hijack-dns")["rules"][0]["inbound"], "their-tun");
}

TEST(RuntimeSettingsSingBox, TunEdgeCases) {
  // Each case lists pieces of text the result must contain and pieces it must not.
  struct Case {
    std::string config;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The pieces are matched against the printed text, so they depend on its indentation and on its
  // sorted keys. The absent piece of the second case spells a bare sniff rule directly followed by
  // the profile's, which is how a doubled one would be printed; action comes before x there
  // because keys are sorted.
  const std::vector<Case> cases = {
      // No inbounds and no route at all: both are created.
      {"{}",
       {"\"inbounds\": [\n    {\n      \"listen\"", "\"tag\": \"tun-in\"",
        "\"rules\": [\n      {\n        \"action\": \"sniff\"\n      },\n      {\n        "
        "\"clash_mode\""},
       {}},
      // A sniff rule already first is not doubled.
      {R"({"route":{"rules":[{"action":"sniff","x":1},{"action":"sniff"}]}})",
       {"\"x\": 1"},
       {"\"rules\": [\n      {\n        \"action\": \"sniff\"\n      },\n      {\n        "
        "\"action\": \"sniff\",\n        \"x\""}},
      // Other strategies stay; a route that is no object is replaced.
      {R"({"dns":{"strategy":"prefer_ipv4"},"route":[1]})", {"\"strategy\": \"prefer_ipv4\""}, {}},
  };
  for (const Case& c : cases) {
    const std::string text = applied(c.config, settings_for(EngineKind::SingBox, true, 0));
    for (const std::string& part : c.present) EXPECT_NE(text.find(part), std::string::npos) << text;
    for (const std::string& part : c.absent) EXPECT_EQ(text.find(part), std::string::npos) << text;
  }
}

// The private and carrier-grade NAT ranges go direct, matched on the address only, as the four
// DIRECT rules in front of a mihomo profile's rules send them.
std::string private_rule(const std::string& direct) {
  return R"({"ip_cidr":["100.64.0.0/10","10.0.0.0/8","172.16.0.0/12","192.168.0.0/16"],)"
         R"("outbound":")" +
         direct + R"("})";
}

// Global and Direct exist for sing-box only as clash_mode rules: they go in front of the
// configuration's rules (behind its leading sniff and DNS hijack), Global to the GLOBAL selector
// the user picks in (the configuration's own GLOBAL where it has one), Direct to a direct
// outbound; behind them the private ranges go direct; the picked mode is the default mode.
TEST(RuntimeSettingsSingBox, ModeRulesAndDefaultMode) {
  struct Case {
    std::string label;
    std::string config;
    RoutingMode mode;
    std::string rules;          // the route's rules afterwards, as JSON
    std::string default_mode;   // experimental.clash_api.default_mode
    std::string outbound_tags;  // the outbounds' tags afterwards, as JSON
  };
  // The user rules' guards: inverted items in logical rules, spelled in lower case.
  const std::string guarded =
      R"({"type":"logical","mode":"and","outbound":"Mine","rules":[{"domain":["a.test"]},)"
      R"({"clash_mode":"direct","invert":true},{"clash_mode":"global","invert":true}]})";
  // Mode names follow the spelling the configuration uses, and so does the default mode: global in
  // the first case, GLOBAL in the fourth. A new tag avoids outbounds and endpoints alike: DIRECT
  // is a selector and DIRECT-2 an endpoint, so the direct outbound becomes DIRECT-3. REJECT and
  // GLOBAL are added only when a GLOBAL selector has to be built, so not where the profile routes
  // Global itself or has its own GLOBAL. The private ranges go behind the last mode rule and ahead
  // of the profile's other rules, or its Global and Direct modes would not cover private
  // addresses.
  const std::vector<Case> cases = {
      {"converted: the guards' spelling, the existing DIRECT",
       R"({"outbounds":[{"type":"selector","tag":"Proxy"},{"type":"direct","tag":"DIRECT"}],
           "route":{"final":"Proxy","rules":[)" + guarded + R"(]}})",
       RoutingMode::Global,
       R"([{"clash_mode":"global","outbound":"GLOBAL"},)"
       R"({"clash_mode":"direct","outbound":"DIRECT"},)"
       R"({"type":"logical","mode":"and","rules":[{"clash_mode":"Rule"},{"clash_mode":"direct"}],"outbound":"DIRECT"},)" +
           private_rule("DIRECT") + "," + guarded + "]",
       "global", R"(["Proxy","DIRECT","REJECT","GLOBAL"])"},
      {"a direct outbound under another tag is used",
       R"({"outbounds":[{"type":"vless","tag":"node"},{"type":"direct","tag":"out"}],
           "route":{"rules":[{"action":"sniff"},{"protocol":"dns","action":"hijack-dns"},
                             {"domain":["b.test"],"outbound":"node"}]}})",
       RoutingMode::Direct,
       R"([{"action":"sniff"},{"protocol":"dns","action":"hijack-dns"},
           {"clash_mode":"Global","outbound":"GLOBAL"},{"clash_mode":"Direct","outbound":"out"},
           {"type":"logical","mode":"and","rules":[{"clash_mode":"Rule"},{"clash_mode":"Direct"}],"outbound":"out"},)" +
           private_rule("out") + R"(,{"domain":["b.test"],"outbound":"node"}])",
       "Direct", R"(["node","out","REJECT","GLOBAL"])"},
      {"a DIRECT tag that is no direct outbound is not taken over",
       R"({"outbounds":[{"type":"selector","tag":"DIRECT"}],"endpoints":[{"tag":"DIRECT-2"}],
           "route":{"final":"DIRECT"}})",
       RoutingMode::Rule,
       R"([{"clash_mode":"Global","outbound":"GLOBAL"},
           {"clash_mode":"Direct","outbound":"DIRECT-3"},
           {"type":"logical","mode":"and","rules":[{"clash_mode":"Rule"},{"clash_mode":"Direct"}],"outbound":"DIRECT-3"},)" +
           private_rule("DIRECT-3") + "]",
       "Rule", R"(["DIRECT","DIRECT-3","REJECT","GLOBAL"])"},
      {"the configuration's own mode rules stay alone, in its spelling, ahead of the ranges",
       R"({"outbounds":[{"type":"direct","tag":"direct"}],
           "route":{"rules":[{"clash_mode":"GLOBAL","outbound":"direct"},
                             {"clash_mode":"direct","outbound":"direct"},
                             {"domain":["c.test"],"outbound":"direct"}]}})",
       RoutingMode::Global,
       R"([{"type":"logical","mode":"and","rules":[{"clash_mode":"Rule"},{"clash_mode":"direct"}],"outbound":"direct"},
           {"clash_mode":"GLOBAL","outbound":"direct"},
           {"clash_mode":"direct","outbound":"direct"},)" +
           private_rule("direct") + R"(,{"domain":["c.test"],"outbound":"direct"}])",
       "GLOBAL", R"(["direct"])"},
      {"only the missing mode is added",
       R"({"outbounds":[{"type":"direct","tag":"d"}],
           "route":{"rules":[{"clash_mode":"Direct","outbound":"d"}]}})",
       RoutingMode::Direct,
       R"([{"clash_mode":"Global","outbound":"GLOBAL"},{"type":"logical","mode":"and","rules":[{"clash_mode":"Rule"},{"clash_mode":"Direct"}],"outbound":"d"},
           {"clash_mode":"Direct","outbound":"d"},)" +
           private_rule("d") + "]",
       "Direct", R"(["d","REJECT","GLOBAL"])"},
      {"nothing to route to: a direct outbound is added", R"({"route":{}})", RoutingMode::Rule,
       R"([{"clash_mode":"Global","outbound":"GLOBAL"},
           {"clash_mode":"Direct","outbound":"DIRECT"},
           {"type":"logical","mode":"and","rules":[{"clash_mode":"Rule"},{"clash_mode":"Direct"}],"outbound":"DIRECT"},)" +
           private_rule("DIRECT") + "]",
       "Rule", R"(["DIRECT","REJECT","GLOBAL"])"},
      {"a GLOBAL of the profile's own is what Global uses",
       R"({"outbounds":[{"type":"http","tag":"a"},{"type":"urltest","tag":"GLOBAL","outbounds":["a"]},
                        {"type":"direct","tag":"DIRECT"}],"route":{"final":"DIRECT"}})",
       RoutingMode::Global,
       R"([{"clash_mode":"Global","outbound":"GLOBAL"},
           {"clash_mode":"Direct","outbound":"DIRECT"},
           {"type":"logical","mode":"and","rules":[{"clash_mode":"Rule"},{"clash_mode":"Direct"}],"outbound":"DIRECT"},)" +
           private_rule("DIRECT") + "]",
       "Global", R"(["a","GLOBAL","DIRECT"])"},
  };
  for (const Case& c : cases) {
    RuntimeSettings settings = settings_for(EngineKind::SingBox, false);
    settings.mode = c.mode;
    const nlohmann::json result = nlohmann::json::parse(applied(c.config, settings));
    EXPECT_EQ(result["route"]["rules"], nlohmann::json::parse(c.rules)) << c.label;
    EXPECT_EQ(result["experimental"]["clash_api"]["default_mode"], c.default_mode) << c.label;
    // The tags are compared in order, which also shows that outbounds are added behind the
    // configuration's own and that those are neither moved nor renamed.
    nlohmann::json tags = nlohmann::json::array();
    for (const nlohmann::json& outbound : result["outbounds"]) tags.push_back(outbound["tag"]);
    EXPECT_EQ(tags, nlohmann::json::parse(c.outbound_tags)) << c.label;
  }
}

// The GLOBAL selector offers what mihomo's GLOBAL offers for the same profile: DIRECT and REJECT
// first, then every node and group in the profile's order, and it starts on DIRECT, as mihomo's
// does. REJECT is the configuration's block outbound where it has one.
TEST(RuntimeSettingsSingBox, GlobalOffersWhatMihomosGlobalOffers) {
  struct Case {
    std::string label;
    std::string config;
    std::string global;  // the GLOBAL outbound afterwards
    std::string added;   // the outbounds added behind the configuration's, as JSON
  };
  // In the first case no block outbound exists, so one tagged REJECT is added. In the second the
  // block outbound is tagged no and takes the second place; the socks node that happens to be
  // tagged REJECT is an ordinary node and is offered behind it, so nothing has to be added.
  const std::vector<Case> cases = {
      {"nodes, then groups, then endpoints; no DNS, direct or block outbound among them",
       R"({"outbounds":[{"type":"http","tag":"b"},{"type":"shadowsocks","tag":"a"},
                        {"type":"selector","tag":"Proxy","outbounds":["a","b"]},
                        {"type":"urltest","tag":"Auto","outbounds":["a","b"]},
                        {"type":"dns","tag":"dns-out"},{"type":"direct","tag":"DIRECT"}],
           "endpoints":[{"type":"wireguard","tag":"wg"}],"route":{"final":"Proxy"}})",
       R"({"type":"selector","tag":"GLOBAL","default":"DIRECT",
           "outbounds":["DIRECT","REJECT","b","a","Proxy","Auto","wg"]})",
       R"([{"type":"block","tag":"REJECT"}])"},
      {"the configuration's block outbound, whatever its tag",
       R"({"outbounds":[{"type":"block","tag":"no"},{"type":"direct","tag":"d"},
                        {"type":"socks","tag":"REJECT"}]})",
       R"({"type":"selector","tag":"GLOBAL","default":"d","outbounds":["d","no","REJECT"]})", "[]"},
  };
  for (const Case& c : cases) {
    const nlohmann::json input = nlohmann::json::parse(c.config);
    const nlohmann::json result =
        nlohmann::json::parse(applied(c.config, settings_for(EngineKind::SingBox, false)));
    const nlohmann::json& outbounds = result["outbounds"];
    // The configuration's own outbounds, the added ones and the GLOBAL selector, which is the one
    // more. Stops the test on a mismatch, since back() below needs an array that is not empty.
    ASSERT_EQ(outbounds.size(),
              input["outbounds"].size() + nlohmann::json::parse(c.added).size() + 1)
        << c.label << "\n"
        << outbounds;
    EXPECT_EQ(outbounds.back(), nlohmann::json::parse(c.global)) << c.label;
    nlohmann::json added = nlohmann::json::array();
    // Collects what lies between the configuration's outbounds and the GLOBAL selector at the end.
    // In the first case there are 6 of its own and 8 in all, so only index 6, REJECT, is taken; in
    // the second, 3 and 4 leave nothing.
    for (std::size_t i = input["outbounds"].size(); i + 1 < outbounds.size(); ++i) {
      added.push_back(outbounds[i]);
    }
    EXPECT_EQ(added, nlohmann::json::parse(c.added)) << c.label;
    // With capture off and no sniff rule in the profile, the rule for the Global mode is the very
    // first one.
    EXPECT_EQ(result["route"]["rules"][0]["outbound"], "GLOBAL") << c.label;
  }
}

// With TUN on the sniff rule still comes first, the mode rules right behind it.
TEST(RuntimeSettingsSingBox, TunSniffsBeforeTheModeRules) {
  RuntimeSettings settings = settings_for(EngineKind::SingBox, true);
  settings.mode = RoutingMode::Global;
  const nlohmann::json result = nlohmann::json::parse(
      applied(R"({"outbounds":[{"type":"direct","tag":"DIRECT"}],"route":{"final":"DIRECT"}})",
              settings));
  // Global is picked here, yet the rules are the ones written for Rule in the cases above: the
  // picked mode goes into default_mode, and the rules themselves decide by clash_mode while the
  // core runs.
  EXPECT_EQ(result["route"]["rules"], nlohmann::json::parse(R"([{"action":"sniff"},
      {"clash_mode":"Global","outbound":"GLOBAL"},{"clash_mode":"Direct","outbound":"DIRECT"},
      {"type":"logical","mode":"and","rules":[{"clash_mode":"Rule"},{"clash_mode":"Direct"}],
       "outbound":"DIRECT"},)" + private_rule("DIRECT") + "]"));
}

// The first text is no JSON: the parser finds the closing brace, the sixth character, where a
// value should be. The second is valid JSON but an array, which has no place for the client's
// keys.
TEST(RuntimeSettingsSingBox, Refusals) {
  struct Case {
    std::string config;
    std::string english;
    std::string chinese;
  };
  const std::vector<Case> cases = {
      {"{\"a\":}", "Invalid sing-box config JSON: expected value at line 1 column 6",
       "sing-box 配置非法 JSON: expected value at line 1 column 6"},
      {"[1]", "sing-box config must be a JSON object", "sing-box 配置必须是 JSON 对象"},
  };
  for (const Case& c : cases) {
    for (const auto& [lang, expected] : {std::pair{"en", c.english}, std::pair{"zh", c.chinese}}) {
      // Has to come before the call, since the error is returned as finished text in the language
      // set at that time.
      store::set_message_language(lang);
      const auto result = apply_runtime_settings(c.config, settings_for(EngineKind::SingBox, true));
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), expected);
    }
  }
  // Other tests call apply_runtime_settings without setting a language first, so they would
  // otherwise get Chinese messages when they run after this one.
  store::set_message_language("en");
}

// A text made in one mode, given another, reads as if it had been made in that one: a core
// started again from it runs in the mode picked since (sing-box's in the text's own spelling).
TEST(RoutingModeOfAText, ReadsAsIfMadeInTheModeGiven) {
  // The upper-case GLOBAL is the spelling that has to survive: the default mode must read GLOBAL
  // when Global is given, even if the text was made in Rule or Direct. The empty experimental
  // object gives the controller settings a section that already exists.
  const std::string singbox_profile =
      R"({"outbounds":[{"type":"direct","tag":"direct"}],"experimental":{},)"
      R"("route":{"rules":[{"clash_mode":"GLOBAL","outbound":"direct"}]}})";
  const RoutingMode modes[] = {RoutingMode::Rule, RoutingMode::Global, RoutingMode::Direct};
  // kProfile is copied into a std::string because both pairs in the braced list must have the same
  // type.
  for (const auto& [engine, profile] : {std::pair{EngineKind::Mihomo, std::string(kProfile)},
                                        std::pair{EngineKind::SingBox, singbox_profile}}) {
    for (const RoutingMode made_in : modes) {
      // All nine combinations run for each engine, including those where both modes are equal;
      // there the text has to come back unchanged.
      for (const RoutingMode given : modes) {
        SCOPED_TRACE(std::string(engine == EngineKind::Mihomo ? "mihomo " : "sing-box ") +
                     std::string(routing_mode_name(made_in)) + " -> " +
                     std::string(routing_mode_name(given)));
        RuntimeSettings settings = settings_for(engine, false);
        settings.mode = made_in;
        const std::string made = applied(profile, settings);
        settings.mode = given;
        const auto set = set_routing_mode(made, engine, given);
        ASSERT_TRUE(set) << set.error();
        // Compares the whole text, so setting the mode may not reorder keys, change quoting or
        // touch any other setting. Whatever apply_runtime_settings derives from the mode,
        // set_routing_mode has to derive in the same way.
        EXPECT_EQ(*set, applied(profile, settings));
      }
    }
  }
  // A text that can't be read is reported as a failure for either engine and is not handed back
  // with its old mode, which the caller would take for the new one.
  EXPECT_FALSE(set_routing_mode("a: [", EngineKind::Mihomo, RoutingMode::Global));
  EXPECT_FALSE(set_routing_mode("{\"a\":}", EngineKind::SingBox, RoutingMode::Global));
}

}  // namespace
}  // namespace korvalen::render
