/*
 * Checks that node names get a flag and "|" in front, and that references to a renamed node follow
 * it. Two tests look at the name matching and the REGION_FLAGS table by themselves; the others run
 * whole YAML or JSON texts through enrich_flag_emoji. The text is parsed and written out again, so
 * expected outputs are in block style and have lost their comments even where no name changed.
 */
#include "korvalen/import/flag_emoji.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvalen/yaml/yaml.h"

namespace korvalen::import {
namespace {

// Each flag is two regional indicators, one per letter of the region code: H is U+1F1E6 + 7 =
// U+1F1ED and K is U+1F1E6 + 10 = U+1F1F0.
constexpr std::string_view kHK = "\U0001F1ED\U0001F1F0";
constexpr std::string_view kUS = "\U0001F1FA\U0001F1F8";
constexpr std::string_view kIN = "\U0001F1EE\U0001F1F3";
constexpr std::string_view kSG = "\U0001F1F8\U0001F1EC";
constexpr std::string_view kDE = "\U0001F1E9\U0001F1EA";
constexpr std::string_view kJP = "\U0001F1EF\U0001F1F5";
constexpr std::string_view kTH = "\U0001F1F9\U0001F1ED";
constexpr std::string_view kNL = "\U0001F1F3\U0001F1F1";

std::string flagged(std::string_view flag, std::string_view name) {
  return std::string(flag) + "|" + std::string(name);
}

// Uses EXPECT because ASSERT needs a function returning void. After a failure the caller gets an
// empty string and carries on.
std::string enrich_ok(std::string_view source) {
  auto enriched = enrich_flag_emoji(source);
  EXPECT_TRUE(enriched) << enriched.error().to_string() << "\nin:\n" << source;
  return enriched ? std::move(*enriched) : std::string();
}

// Keywords match without regard to case and inside words: "Australia" holds "us", "Argentina"
// holds "in" and "Node" holds "de". "Singapore" holds "in" as well but gets its own flag, so
// moving rows of the table can change results.
TEST(FlaggedName, FirstKeywordOfTheFirstMatchingRow) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"HK 01", flagged(kHK, "HK 01")},
      {"hk-tunnel", flagged(kHK, "hk-tunnel")},
      {"香港 IPLC", flagged(kHK, "香港 IPLC")},
      {"HONG KONG", flagged(kHK, "HONG KONG")},
      // Plain substrings, rows in table order.
      {"Australia 01", flagged(kUS, "Australia 01")},
      {"Argentina 01", flagged(kIN, "Argentina 01")},
      {"Singapore 02", flagged(kSG, "Singapore 02")},
      {"Node 7", flagged(kDE, "Node 7")},
      // "th" of Thailand (row 14) comes before the Netherlands row.
      {"Netherlands", flagged(kTH, "Netherlands")},
      {"NL-1", flagged(kNL, "NL-1")},
      {"Server 7", "Server 7"},
      {"", ""},
      // Already flagged: two regional indicators next to each other, anywhere.
      {std::string(kJP) + " Tokyo", std::string(kJP) + " Tokyo"},
      {std::string(kUS), std::string(kUS)},
      {"Tokyo " + std::string(kJP), "Tokyo " + std::string(kJP)},
      // One indicator, or two apart, is no flag.
      {"\U0001F1ED HK", flagged(kHK, "\U0001F1ED HK")},
      {"\U0001F1ED \U0001F1F0 HK", flagged(kHK, "\U0001F1ED \U0001F1F0 HK")},
  };
  for (const Case& c : cases) EXPECT_EQ(flagged_name(c.name), c.expected) << c.name;
}

// The flag of a two-letter region code: regional indicators are U+1F1E6 + (letter - 'A'),
// F0 9F 87 A6.. in UTF-8.
std::string indicators(std::string_view code) {
  std::string flag;
  for (char letter : code) {
    flag += "\xF0\x9F\x87";
    // For 'H' this is 0xA6 + 7 = 0xAD. Even 'Z' gives 0xA6 + 25 = 0xBF, the highest continuation
    // byte, so the three bytes before it stay the same for all capital letters.
    flag += static_cast<char>(0xA6 + (letter - 'A'));
  }
  return flag;
}

TEST(RegionFlags, EachRowShowsTheFlagOfItsCode) {
  for (const RegionFlag& row : REGION_FLAGS) {
    // The United Kingdom's code is GB; every other row leads with its code.
    const std::string_view code = row.keywords[0] == "UK" ? "GB" : row.keywords[0];
    EXPECT_EQ(row.flag, indicators(code)) << row.chinese_name;
    // Fails if the lookup answers a row's leading keyword with another row's flag, for example
    // because a row placed earlier matches it too.
    EXPECT_EQ(region_flag_for(row.keywords[0]), row.flag) << row.chinese_name;
  }
}

TEST(EnrichFlagEmoji, RenamesNodesAndGroupReferences) {
  // Near misses are mixed in with the real references. 'HK 01 ' has a trailing space and is not
  // the node's name, proxies: HK 01 is a scalar and not a list, the provider's filter is a
  // pattern, and the name 7 is a number; all of them must stay as they are.
  const std::string source =
      "# comment\n"
      "mixed-port: 7890\n"
      "proxies:\n"
      "  - type: ss\n"
      "    name: HK 01\n"
      "    server: hk.example\n"
      "  - {name: Server 7, type: ss}\n"
      "  - {name: 7, type: ss}\n"
      "  - plain\n"
      "proxy-groups:\n"
      "  - name: Proxy\n"
      "    type: select\n"
      "    proxies: [HK 01, DIRECT, 'HK 01 ']\n"
      "    default-selected: HK 01\n"
      "  - {name: Other, proxies: HK 01, default-selected: 5}\n"
      "  - just text\n"
      "proxy-providers:\n"
      "  p: {type: http, filter: HK 01}\n"
      "rules:\n"
      "  - MATCH,HK 01\n";
  EXPECT_EQ(enrich_ok(source),
            "mixed-port: 7890\n"
            "proxies:\n"
            "  - type: ss\n"
            "    name: 🇭🇰|HK 01\n"
            "    server: hk.example\n"
            "  - name: Server 7\n"
            "    type: ss\n"
            "  - name: 7\n"
            "    type: ss\n"
            "  - plain\n"
            "proxy-groups:\n"
            "  - name: Proxy\n"
            "    type: select\n"
            "    proxies:\n"
            "      - 🇭🇰|HK 01\n"
            "      - DIRECT\n"
            "      - 'HK 01 '\n"
            "    default-selected: 🇭🇰|HK 01\n"
            "  - name: Other\n"
            "    proxies: HK 01\n"
            "    default-selected: 5\n"
            "  - just text\n"
            "proxy-providers:\n"
            "  p:\n"
            "    type: http\n"
            "    filter: HK 01\n"
            "rules:\n"
            "  - MATCH,🇭🇰|HK 01\n");
}

// A rule, a sub-rule, a dialer-proxy or a DNS server naming a node by its old name would make
// the engine refuse the configuration.
TEST(EnrichFlagEmoji, RenamesEveryReferenceByProxyName) {
  // Just the target field of a rule is a reference: HK 01 as a DOMAIN value or inside the AND
  // condition stays. A SUB-RULE target names an entry of sub-rules, so it and that key keep the
  // old name. Spaces around a target are ignored in the lookup and dropped when it is replaced. In
  // a DNS server the name runs from "#" to the next "&".
  const std::string source =
      "proxies:\n"
      "  - {name: HK 01, type: ss}\n"
      "  - {name: JP 2, type: ss, dialer-proxy: HK 01}\n"
      "rules:\n"
      "  - DOMAIN,a.example,HK 01\n"
      "  - ' IP-CIDR , 10.0.0.0/8 , JP 2 , no-resolve'\n"
      "  - AND,((DOMAIN,HK 01),(NETWORK,udp)),HK 01\n"
      "  - SUB-RULE,(NETWORK,tcp),HK 01\n"
      "  - DOMAIN,HK 01,DIRECT\n"
      "  - MATCH,JP 2\n"
      "sub-rules:\n"
      "  HK 01: ['DOMAIN-SUFFIX,b.example,HK 01']\n"
      "dns:\n"
      "  nameserver: ['https://1.1.1.1/dns-query#HK 01', 'tls://8.8.8.8#JP 2&h3=true', 8.8.4.4]\n"
      "  nameserver-policy: {'+.c.example': 'https://9.9.9.9/dns-query#HK 01'}\n";
  EXPECT_EQ(enrich_ok(source),
            "proxies:\n"
            "  - name: 🇭🇰|HK 01\n"
            "    type: ss\n"
            "  - name: 🇯🇵|JP 2\n"
            "    type: ss\n"
            "    dialer-proxy: 🇭🇰|HK 01\n"
            "rules:\n"
            "  - DOMAIN,a.example,🇭🇰|HK 01\n"
            "  - ' IP-CIDR , 10.0.0.0/8 ,🇯🇵|JP 2, no-resolve'\n"
            "  - AND,((DOMAIN,HK 01),(NETWORK,udp)),🇭🇰|HK 01\n"
            "  - SUB-RULE,(NETWORK,tcp),HK 01\n"
            "  - DOMAIN,HK 01,DIRECT\n"
            "  - MATCH,🇯🇵|JP 2\n"
            "sub-rules:\n"
            "  HK 01:\n"
            "    - DOMAIN-SUFFIX,b.example,🇭🇰|HK 01\n"
            "dns:\n"
            "  nameserver:\n"
            "    - https://1.1.1.1/dns-query#🇭🇰|HK 01\n"
            "    - tls://8.8.8.8#🇯🇵|JP 2&h3=true\n"
            "    - '8.8.4.4'\n"
            "  nameserver-policy:\n"
            "    '+.c.example': https://9.9.9.9/dns-query#🇭🇰|HK 01\n");
}

// "HK 01" would become "🇭🇰|HK 01", which another node already is: it keeps its name.
TEST(EnrichFlagEmoji, NeverGivesTwoNodesOneName) {
  // HK 02 shows that a clash holds back one node and not the whole text. The rule must keep HK 01
  // too, since the first node still has that name.
  const std::string source =
      "proxies:\n"
      "  - {name: HK 01, type: ss}\n"
      "  - {name: 🇭🇰|HK 01, type: ss}\n"
      "  - {name: HK 02, type: ss}\n"
      "rules: ['MATCH,HK 01']\n";
  // The untouched rule keeps its single quotes, whereas a renamed one is written with quotes only
  // if it needs them, as the DOMAIN-SUFFIX rule in the test above shows.
  EXPECT_EQ(enrich_ok(source),
            "proxies:\n"
            "  - name: HK 01\n"
            "    type: ss\n"
            "  - name: 🇭🇰|HK 01\n"
            "    type: ss\n"
            "  - name: 🇭🇰|HK 02\n"
            "    type: ss\n"
            "rules:\n"
            "  - 'MATCH,HK 01'\n");
}

TEST(EnrichFlagEmoji, OnceIsEnough) {
  const std::string source =
      "proxies: [{name: HK 01}, {name: Japan 2}, {name: Server}]\n"
      "proxy-groups: [{name: G, proxies: [HK 01, Japan 2, Server]}]\n";
  const std::string once = enrich_ok(source);
  // Without this check, a function that handed its input straight back would pass the next one.
  EXPECT_NE(once, source);
  EXPECT_EQ(enrich_ok(once), once);
}

TEST(EnrichFlagEmoji, TagsCountAsTheValuesTheyTag) {
  const std::string enriched = enrich_ok(
      "proxies: !list\n  - !node {name: !str HK 01}\n"
      "proxy-groups:\n  - {name: G, proxies: [!ref HK 01]}\n");
  // Compares parsed values and not text, so the test does not depend on how tags are written out.
  auto read = yaml::read_yaml_sorted(enriched);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ((*read)["proxies"][0]["name"], flagged(kHK, "HK 01"));
  EXPECT_EQ((*read)["proxy-groups"][0]["proxies"][0], flagged(kHK, "HK 01"));
}

// None of these texts has a sequence of proxies, so nothing is renamed, yet each is written out
// again. Keys keep their source order: b stays before a.
TEST(EnrichFlagEmoji, AlwaysRewritesTheText) {
  struct Case {
    std::string source;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"# only a comment\nb: 1\na: 2\n", "b: 1\na: 2\n"},
      {"proxies: {name: HK}\n", "proxies:\n  name: HK\n"},
      {"- {name: HK}\n", "- name: HK\n"},
      // Scalars keep the quoting they were read with.
      {R"({"outbounds":[{"tag":"HK"}]})", "\"outbounds\":\n  - \"tag\": \"HK\"\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(enrich_ok(c.source), c.expected) << c.source;
}

TEST(EnrichFlagEmoji, UnreadableTextFails) {
  auto enriched = enrich_flag_emoji("proxies: [\n");
  ASSERT_FALSE(enriched);
  // Asks just for some message, which leaves the reader free to change its wording.
  EXPECT_FALSE(enriched.error().message.empty());
}

}  // namespace
}  // namespace korvalen::import
