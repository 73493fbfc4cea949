/*
 * Clash rule lines are turned into sing-box route rules here, and the rule-set tags those rules
 * name into definitions. Conversion may insert a resolve action or turn the closing MATCH into a
 * final outbound, so the number of rules can differ from the number of entries. Rules are mostly
 * compared as JSON trees; a separate test ties the direct text writer to the dump of the same
 * tree. The tests on definitions then settle which tags become downloads, which become local files
 * and which are refused.
 */
#include "korvalen/convert/rule_conversion.h"

#include <gtest/gtest.h>

#include "convert_test_util.h"
#include "korvalen/convert/json_text_writer.h"
#include "korvalen/convert/route_rule_sets.h"

namespace korvalen::convert {
namespace {

using nlohmann::json;

// The outbounds the entries below may target. REJECT is absent because it becomes an action, not
// an outbound.
const OutboundNames kDefined{"DIRECT", "Proxy", "n"};

// A refusal is recorded as a failure and an empty result returned, so the calling test goes on
// without reading a missing value.
ConvertedRules rules_of(std::vector<json> entries) {
  auto converted = convert_rules(entries, kDefined);
  EXPECT_TRUE(converted) << convert_error_message(converted.error());
  return converted ? std::move(*converted) : ConvertedRules{};
}

// The rules as trees, in order.
std::vector<json> trees_of(const ConvertedRules& converted) {
  std::vector<json> trees;
  for (const RouteRule& rule : converted.rules) trees.push_back(rule.to_json());
  return trees;
}

// Without a MATCH the final outbound is DIRECT, and MATCH,Proxy sets it without adding a rule.
// Rejecting is no outbound, so MATCH,REJECT becomes a closing rule holding only the action; the
// final outbound stays DIRECT and the flag records the case.
TEST(RuleConversion, FinalOutbound) {
  const ConvertedRules none = rules_of({});
  EXPECT_TRUE(none.rules.empty());
  EXPECT_EQ(none.final_outbound, "DIRECT");
  EXPECT_FALSE(none.reject_catch_all);

  const ConvertedRules proxy = rules_of({"DOMAIN,a.test,n", "MATCH,Proxy"});
  EXPECT_EQ(proxy.rules.size(), 1u);
  EXPECT_EQ(proxy.final_outbound, "Proxy");

  const ConvertedRules reject = rules_of({"MATCH,REJECT"});
  EXPECT_EQ(trees_of(reject), std::vector<json>{json::parse(R"({"action":"reject"})")});
  EXPECT_EQ(reject.final_outbound, "DIRECT");
  EXPECT_TRUE(reject.reject_catch_all);
}

TEST(RuleConversion, Shapes) {
  const ConvertedRules converted = rules_of({
      " DOMAIN-SUFFIX , ads.example ,\tREJECT ",
      "GEOIP,CN,Proxy",
      "GEOIP," + std::string(64, 'a') + ",DIRECT",
      "GEOSITE,a!-@_b,DIRECT",
      "DST-PORT,0,DIRECT",
  });
  const std::vector<json> rules = trees_of(converted);
  // Five entries give six rules, because a resolve action goes in before the first GEOIP. The
  // GEOSITE rule is therefore at index 4 and the port at 5.
  ASSERT_EQ(rules.size(), 6u);
  EXPECT_EQ(rules[0], json::parse(R"({"domain_suffix":["ads.example"],"action":"reject"})"));
  EXPECT_EQ(rules[1], json::parse(R"({"action":"resolve"})"));
  // The country code is lower-cased in the tag, CN to geoip-cn.
  EXPECT_EQ(rules[2], json::parse(R"({"rule_set":["geoip-cn"],"outbound":"Proxy"})"));
  EXPECT_EQ(rules[4]["rule_set"][0], "geosite-a!-@_b");
  EXPECT_EQ(rules[5]["port"][0], 0);
  // nlohmann compares signed and unsigned numbers by value, so the equality above would not notice
  // a change of number type.
  EXPECT_TRUE(rules[5]["port"][0].is_number_unsigned());
}

// sing-box lower-cases the host it matches and never a rule's value; mihomo lower-cases the
// value of its domain rules, so they match whatever the case of either.
TEST(RuleConversion, DomainValuesAreLowerCased) {
  const std::vector<json> rules = trees_of(rules_of({
      "DOMAIN,WWW.Example.TEST,DIRECT",
      "DOMAIN-SUFFIX,Example.Test,DIRECT",
      "DOMAIN-KEYWORD,GoOgle,DIRECT",
      "DOMAIN-SUFFIX,BÜCHER.Example,DIRECT",
      "PROCESS-NAME,Curl,DIRECT",
  }));
  ASSERT_EQ(rules.size(), 5u);
  EXPECT_EQ(rules[0]["domain"][0], "www.example.test");
  EXPECT_EQ(rules[1]["domain_suffix"][0], "example.test");
  EXPECT_EQ(rules[2]["domain_keyword"][0], "google");
  // Lower-casing reaches beyond ASCII: Ü becomes ü.
  EXPECT_EQ(rules[3]["domain_suffix"][0], "bücher.example");
  // Only domain values are folded; a process name keeps its case.
  EXPECT_EQ(rules[4]["process_name"][0], "Curl");
}

// A Clash IP rule without no-resolve (the converter takes no other) matches a name by its
// address, as mihomo matches it; sing-box's IP conditions see a name's addresses only once a
// "resolve" action has looked them up. One goes before the first IP rule, none without one.
TEST(RuleConversion, NamesResolveBeforeTheFirstIpRule) {
  // Each rule as its action, else its match key.
  const auto actions = [](const std::vector<json>& rules) {
    std::vector<std::string> shapes;
    for (const json& rule : trees_of(rules_of(rules))) {
      if (rule.contains("action")) {
        shapes.push_back(rule["action"]);
        continue;
      }
      // A rule with an outbound has one other member, its condition. A rejecting rule is listed as
      // "reject" instead, so its condition does not appear.
      for (const auto& [key, value] : rule.items()) {
        if (key != "outbound") shapes.push_back(key);
      }
    }
    return shapes;
  };
  using Shapes = std::vector<std::string>;
  // Three rules depend on addresses, yet a single resolve before the first of them serves them
  // all.
  EXPECT_EQ(actions({"DOMAIN,a.test,DIRECT", "IP-CIDR,10.0.0.0/8,DIRECT",
                     "IP-CIDR6,2001:db8::/32,DIRECT", "GEOIP,CN,DIRECT"}),
            (Shapes{"domain", "resolve", "ip_cidr", "ip_cidr", "rule_set"}));
  EXPECT_EQ(actions({"GEOIP,CN,DIRECT", "DOMAIN,a.test,DIRECT"}),
            (Shapes{"resolve", "rule_set", "domain"}));
  // The first "reject" is the IP rule itself, the second the closing catch-all.
  EXPECT_EQ(actions({"IP-CIDR6,2001:db8::/32,REJECT", "MATCH,REJECT"}),
            (Shapes{"resolve", "reject", "reject"}));
  // GEOSITE also becomes a rule_set condition but matches names, so it must not bring in a
  // resolve.
  EXPECT_EQ(actions({"DOMAIN,a.test,DIRECT", "GEOSITE,cn,DIRECT", "DST-PORT,443,DIRECT"}),
            (Shapes{"domain", "rule_set", "port"}));
}

// A rule is written as dump(2) writes its tree, at any depth, with its members in key order.
TEST(RuleConversion, ARuleIsWrittenAsItsTreeIsDumped) {
  const ConvertedRules converted = rules_of({
      "DOMAIN,a.test,n",               // condition before "outbound"
      "DOMAIN-SUFFIX,b.test,REJECT",   // "action" before the condition
      "IP-CIDR,10.0.0.0/8,Proxy",      // after a resolve action
      "DST-PORT,443,n",                // "outbound" before "port"
      "PROCESS-NAME,\"q\\x\",DIRECT",  // a text that needs escaping
      "GEOSITE,cn,REJECT",
      "MATCH,REJECT",  // the closing reject, an action alone
  });
  // Seven entries plus the resolve action inserted before the IP rule.
  ASSERT_EQ(converted.rules.size(), 8u);
  for (const RouteRule& rule : converted.rules) {
    for (const unsigned indent : {0u, 6u}) {
      std::string written;
      JsonTextWriter writer(written);
      rule.write(writer, indent);
      std::string dumped = rule.to_json().dump(2);
      // Indents every line but the first, as the writer leaves the start of the first line to its
      // caller. The search resumes just after the newline found, and the inserted spaces hold
      // none, so each line is shifted once.
      for (std::size_t at = dumped.find('\n'); at != std::string::npos;
           at = dumped.find('\n', at + 1)) {
        dumped.insert(at + 1, indent, ' ');
      }
      EXPECT_EQ(written, dumped);
    }
  }
  // The byte 0xC3 opens a two-byte UTF-8 character that never ends. Writing must throw as
  // nlohmann's own dump does, not emit broken JSON.
  RouteRule bad;
  bad.key = "domain";
  bad.value = std::string("caf\xC3");
  bad.outbound = "n";
  std::string written;
  JsonTextWriter writer(written);
  EXPECT_THROW(bad.write(writer, 0), nlohmann::json::exception);
}

TEST(RouteRuleSets, Definitions) {
  const std::vector<json> rules = {
      json::parse(R"({"rule_set":["geoip-CN","my-list"],"outbound":"x"})"),
      json::parse(R"({"rule_set":"geoip-single","outbound":"x"})"),
      json::parse(R"({"rule_set":[5,"geoip-CN","geosite-geolocation-!cn"]})"),
  };
  const auto direct = collect_route_rule_sets(rules, "DIRECT");
  ASSERT_TRUE(direct);
  // Only arrays of tags are read, so "geoip-single", given as a plain string, is passed over, as
  // is the number 5. The repeated geoip-CN yields one definition, and the order is that of first
  // appearance.
  ASSERT_EQ(direct->size(), 3u);
  EXPECT_EQ((*direct)[0], json({{"type", "remote"},
                                {"tag", "geoip-CN"},
                                {"format", "binary"},
                                {"url", std::string(kGeoRuleSetBaseUrl) + "geo/geoip/CN.srs"},
                                {"update_interval", "24h"},
                                {"http_client", {{"domain_resolver", "local-dns"}}}}));
  EXPECT_EQ(
      (*direct)[1],
      json::parse(R"({"type":"local","tag":"my-list","format":"binary","path":"my-list.srs"})"));
  EXPECT_EQ((*direct)[2]["url"],
            std::string(kGeoRuleSetBaseUrl) + "geo/geosite/geolocation-!cn.srs");
  // The second argument decides how the lists are fetched: DIRECT gives a domain resolver, any
  // other outbound used here a detour. A local set is not downloaded and so gets no http_client.
  const auto detoured = collect_route_rule_sets(rules, "Proxy");
  ASSERT_TRUE(detoured);
  EXPECT_EQ((*detoured)[0]["http_client"], json({{"detour", "Proxy"}}));
  EXPECT_FALSE((*detoured)[1].contains("http_client"));
}

// The lengths sit one above the limits: 65 characters for geoip, where Shapes passes 64, and 129
// for geosite, where 128 passes below. An empty name, dots and a leading @ are refused as well.
TEST(RouteRuleSets, InvalidGeoTags) {
  struct Case {
    std::string tag;
    std::string english;
    std::string chinese;
  };
  const std::string geoip_en = "Invalid GEOIP rule-set payload";
  const std::string geoip_zh = "规则集 GEOIP 参数包含非法字符";
  const std::string geosite_en = "Invalid GEOSITE rule-set payload";
  const std::string geosite_zh = "规则集 GEOSITE 参数包含非法字符";
  for (const Case& c :
       std::vector<Case>{{"geoip-", geoip_en, geoip_zh},
                         {"geoip-c.n", geoip_en, geoip_zh},
                         {"geoip-" + std::string(65, 'a'), geoip_en, geoip_zh},
                         {"geosite-a..b", geosite_en, geosite_zh},
                         {"geosite-@x", geosite_en, geosite_zh},
                         {"geosite-" + std::string(129, 'a'), geosite_en, geosite_zh}}) {
    for (const bool english : {true, false}) {
      // The language is chosen before the call because the error carries its text in that
      // language. The setting outlasts the call, hence the return to "en" after the loop.
      store::set_message_language(english ? "en" : "zh");
      const auto definition = rule_set_definition(c.tag, "DIRECT");
      ASSERT_FALSE(definition) << c.tag;
      EXPECT_EQ(definition.error(), ConvertError::parse(english ? c.english : c.chinese));
    }
  }
  store::set_message_language("en");
  EXPECT_TRUE(rule_set_definition("geosite-" + std::string(128, 'a'), "DIRECT"));
  // The prefix is matched with its case, so GEOIP-cn is no geo tag but an ordinary local set named
  // after its file. "geo" without a hyphen is local too.
  EXPECT_EQ(rule_set_definition("GEOIP-cn", "DIRECT")->at("path"), "GEOIP-cn.srs");
  EXPECT_EQ(rule_set_definition("geo", "DIRECT")->at("type"), "local");
}

// The file a geo tag names below the mirror: what the client caches before a sing-box start.
TEST(RouteRuleSets, GeoFiles) {
  EXPECT_EQ(geo_rule_set_file("geoip-CN"), "geo/geoip/CN.srs");
  EXPECT_EQ(geo_rule_set_file("geosite-geolocation-!cn"), "geo/geosite/geolocation-!cn.srs");
  // Refused geo tags and names of ordinary lists both give nothing here, whereas
  // rule_set_definition returns an error for the former and a local set for the latter.
  for (const std::string_view tag :
       {"geoip-c.n", "geosite-../x", "geoip-", "GEOIP-cn", "my-list"}) {
    EXPECT_EQ(geo_rule_set_file(tag), std::nullopt) << tag;
  }
  // The path is used as given and the tag keeps its geo name, so rules naming geoip-CN still find
  // the set when it is read from disk.
  EXPECT_EQ(local_rule_set_definition("geoip-CN", "/r/geoip-CN.srs"),
            json::parse(R"({"type":"local","tag":"geoip-CN","format":"binary",
                            "path":"/r/geoip-CN.srs"})"));
}

}  // namespace
}  // namespace korvalen::convert
