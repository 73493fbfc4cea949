/*
 * Checks conversions that succeed by parsing the JSON result and looking at chosen parts of it,
 * where the golden tests compare whole texts. The first tests feed in small profiles and DNS
 * settings and follow single inputs to the inbound, the DNS servers and their detour. The last one
 * builds a large profile and checks the references between the parts of its result: it gathers the
 * defined tags first and then looks up the names that use them. The tests share no state beyond
 * the helpers and can run in any order.
 */
#include "korvalen/convert/singbox_convert.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "convert_test_util.h"

namespace korvalen::convert {
namespace {

using nlohmann::json;
using testing::convert_json;
using testing::profile_with;

// The counterpart of the refused sections: present, but with nothing in them that would be lost.
// An empty hosts mapping maps no names, a sniffer or tun without enable isn't switched on, and a
// null dns or rules section counts as absent. The failure text prints the section, because the
// loop variable is all that tells the cases apart.
TEST(SingBoxConvert, SectionsThatKeepTheirMeaning) {
  for (const std::string rest :
       {"hosts: {}\n", "sniffer: {}\n", "sniffer: {override-destination: true}\n",
        "tun: {stack: gvisor}\n", "tun: {enable: false}\n", "dns: null\n", "rules:\n",
        "mode: global\nrule-providers: {x: {type: http}}\n"}) {
    EXPECT_TRUE(testing::convert(profile_with(rest))) << rest;
  }
}

TEST(SingBoxConvert, InboundAndDetour) {
  const std::string profile = profile_with(
      "proxy-groups:\n  - {name: Proxy, type: select, proxies: [n]}\nrules:\n  - MATCH,Proxy\n");
  // The converter is called directly here because the port and the LAN flag are under test.
  // Allowing LAN access makes the inbound listen on all addresses, "::", instead of 127.0.0.1.
  const auto lan = convert_to_singbox(profile, 7890, /*allow_lan=*/true, {});
  ASSERT_TRUE(lan);
  const json config = json::parse(*lan);
  EXPECT_EQ(config["inbounds"][0]["listen"], "::");
  EXPECT_EQ(config["inbounds"][0]["listen_port"], 7890);
  // Comparing the whole object also fails on an extra key, while the order of keys doesn't matter.
  // The detour takes its value from the target of the MATCH rule, so queries to the proxy DNS
  // server leave through the group Proxy.
  EXPECT_EQ(config["dns"]["servers"][0], json::parse(R"({"detour":"Proxy","server":"8.8.8.8",
                                                         "tag":"proxy-dns","type":"https"})"));
  // With DIRECT as the final target the detour key has to be absent, not empty.
  const json direct = convert_json(profile_with("rules:\n  - MATCH,DIRECT\n"));
  EXPECT_FALSE(direct["dns"]["servers"][0].contains("detour"));
  EXPECT_EQ(direct["inbounds"][0]["listen"], "127.0.0.1");
}

TEST(SingBoxConvert, CustomDnsServers) {
  store::DnsSettings dns;
  dns.mode = store::DnsMode::Custom;
  dns.proxy_nameservers = {" tls://[2001:db8::1]:8853 "};
  dns.direct_nameservers = {"udp://192.0.2.53:5353"};
  const json servers = convert_json(profile_with(""), dns)["dns"]["servers"];
  EXPECT_EQ(servers[0], json::parse(R"({"type":"tls","tag":"proxy-dns","server":"2001:db8::1",
                                        "server_port":8853})"));
  EXPECT_EQ(servers[1], json::parse(R"({"type":"udp","tag":"local-dns","server":"192.0.2.53",
                                        "server_port":5353})"));
  // Without a port in the address no server_port is written. A host name also gets a
  // domain_resolver pointing at local-dns, because it must be resolved before the server can be
  // reached.
  dns.proxy_nameservers = {"https://dns.example.test"};
  EXPECT_EQ(convert_json(profile_with(""), dns)["dns"]["servers"][0],
            json::parse(R"({"type":"https","tag":"proxy-dns","server":"dns.example.test",
                            "domain_resolver":"local-dns"})"));
}

// What sing-box itself checks when it loads a configuration: tags are unique, every outbound,
// DNS server and rule set named anywhere is defined, and the route has a final outbound.
TEST(SingBoxConvert, MultiNodeProfileIsStructurallyValid) {
  // Cycles through four node types, so 60 nodes give 15 of each, with distinct names, hosts and
  // ports.
  std::string profile = "proxies:\n";
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(i);
    // The texts leave their brace open so that the fields common to all types can follow. For i =
    // 7 the index is 7 % 4 = 3, and the result is a hysteria2 node named 'node 7' with port 1007.
    const char* kinds[] = {"{type: ss, cipher: chacha20-ietf-poly1305, password: p",
                           "{type: vmess, uuid: u, tls: true, network: ws",
                           "{type: trojan, password: p, sni: t.example.test",
                           "{type: hysteria2, password: p, up: 50"};
    profile += "  - " + std::string(kinds[i % 4]) + ", name: 'node " + n + "', server: s" + n +
               ".example.test, port: " + std::to_string(1000 + i) + "}\n";
  }
  // Proxy names Auto and Fast before they are declared, so members must be resolved against the
  // full set of groups. The tolerance of 100 is needed, since a url-test group without a positive
  // one is refused.
  profile +=
      "proxy-groups:\n"
      "  - {name: Proxy, type: select, proxies: [Auto, Fast, DIRECT], default-selected: Fast}\n"
      "  - {name: Auto, type: url-test, include-all-proxies: true, tolerance: 100}\n"
      "  - {name: Fast, type: select, proxies: ['node 1', 'node 2', Auto]}\n"
      "rules:\n  - GEOSITE,category-ads-all,REJECT\n  - GEOIP,CN,DIRECT\n"
      "  - DOMAIN-SUFFIX,example.org,Fast\n  - DST-PORT,22,node 7\n  - MATCH,Proxy\n";
  const json config = convert_json(profile);

  // The tags are collected in a pass of their own because a group may refer to an outbound that
  // comes later in the list. A failed insert means a duplicate tag.
  std::set<std::string> outbound_tags;
  for (const json& outbound : config["outbounds"]) {
    EXPECT_TRUE(outbound_tags.insert(outbound["tag"].get<std::string>()).second) << outbound;
  }
  // 60 nodes, 3 groups and one more outbound make 64. Separate outbounds for both DIRECT and
  // REJECT would make 65 and fail here.
  EXPECT_EQ(outbound_tags.size(), 60u + 3u + 1u);
  const auto expect_outbound = [&](const json& tag) {
    EXPECT_TRUE(tag.is_string() && outbound_tags.contains(tag.get<std::string>())) << tag;
  };
  for (const json& outbound : config["outbounds"]) {
    // Outbounds without a member list are skipped; those with one must have at least one member.
    if (!outbound.contains("outbounds")) continue;
    EXPECT_FALSE(outbound["outbounds"].empty());
    for (const json& member : outbound["outbounds"]) expect_outbound(member);
    if (outbound.contains("default")) expect_outbound(outbound["default"]);
  }
  // Must stop the test when the key is missing, because reading an absent key from a const json
  // object is undefined behaviour.
  ASSERT_TRUE(config["route"].contains("final"));
  expect_outbound(config["route"]["final"]);
  std::set<std::string> rule_set_tags;
  for (const json& rule_set : config["route"]["rule_set"]) {
    EXPECT_TRUE(rule_set_tags.insert(rule_set["tag"].get<std::string>()).second);
    const json& client = rule_set["http_client"];
    if (client.contains("detour")) expect_outbound(client["detour"]);
  }
  for (const json& rule : config["route"]["rules"]) {
    if (rule.contains("outbound")) expect_outbound(rule["outbound"]);
    // A rule without rule sets falls back to an empty array, so the loop simply doesn't run.
    for (const json& tag : rule.value("rule_set", json::array())) {
      EXPECT_TRUE(rule_set_tags.contains(tag.get<std::string>())) << tag;
    }
  }
  std::set<std::string> dns_tags;
  for (const json& server : config["dns"]["servers"]) {
    EXPECT_TRUE(dns_tags.insert(server["tag"].get<std::string>()).second);
    if (server.contains("detour")) expect_outbound(server["detour"]);
  }
  // The fallback DNS server and the default resolver are names too, and must be among the tags
  // collected just above.
  EXPECT_TRUE(dns_tags.contains(config["dns"]["final"].get<std::string>()));
  EXPECT_TRUE(dns_tags.contains(config["route"]["default_domain_resolver"].get<std::string>()));
  EXPECT_EQ(config["inbounds"].size(), 1u);
}

}  // namespace
}  // namespace korvalen::convert
