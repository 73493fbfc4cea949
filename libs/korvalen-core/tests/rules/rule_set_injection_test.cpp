/*
 * Checks how cached rule sets are chosen and written into a configuration: as inline providers
 * with RULE-SET lines for mihomo, and as inline rule_set entries with logical route rules for
 * sing-box. Selection comes first. It passes over sets that are disabled or whose target is
 * missing, then refuses bad ids, empty payloads and bad entries among the rest. With nothing
 * selected the text comes back unchanged. Otherwise the new rules go ahead of the profile's, under
 * names made of a fixed prefix and the set's id, and a clash with a name in the profile is an
 * error.
 */
#include "korvalen/rules/rule_set_injection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvalen/render/render_error.h"
#include "rules_test_util.h"

namespace korvalen::rules {
namespace {

using store::RuleSet;
using store::RuleSetBehavior;
using testing::error_of;
using testing::in_both_languages;
using testing::read_json_doc;
using testing::read_yaml_doc;
using testing::value_of;

// An enabled set of the Domain kind is the default, so a test spells out only what it is about.
RuleSet rule_set(std::string id, std::string target, std::vector<std::string> payload,
                 RuleSetBehavior behavior = RuleSetBehavior::Domain, bool enabled = true) {
  RuleSet set;
  // Must come first: the name and the address below are built from set.id, after the parameter has
  // been moved from.
  set.id = std::move(id);
  set.name = "list " + set.id;
  set.url = "https://example.com/" + set.id;
  set.behavior = behavior;
  set.target = std::move(target);
  set.enabled = enabled;
  set.payload = std::move(payload);
  return set;
}

// The group "a,b" exists so that its refusal as a target cannot be put down to a missing name. The
// comment at the head disappears once the document is rewritten, which tells a rewrite from an
// untouched text.
constexpr std::string_view kMihomo = R"(# the profile
proxies:
  - {name: node, type: direct}
proxy-groups:
  - {name: Proxy, type: select, proxies: [node]}
  - {name: "a,b", type: select, proxies: [node]}
rules:
  - DOMAIN,x.com,Proxy
  - MATCH,DIRECT
)";

// "type" stands before "tag" and "rules" before "final", the reverse of the sorted order in which
// the keys are written, so a rewrite shows in the text.
constexpr std::string_view kSingBox =
    R"({"outbounds":[{"type":"direct","tag":"DIRECT"},{"type":"socks","tag":"out"}],)"
    R"("route":{"rules":[{"outbound":"out"}],"final":"out"}})";

TEST(RuleSetSelection, PicksEnabledSetsWithExistingTargets) {
  const nlohmann::json config = read_yaml_doc(kMihomo);
  // "gone" has an empty payload and still causes no error, because a set without its target is
  // passed over before the payload is looked at. A plain proxy such as "node" is a valid target
  // here, unlike for mihomo process rules.
  const std::vector<RuleSet> sets = {
      rule_set("off", "Proxy", {"a.com"}, RuleSetBehavior::Domain, /*enabled=*/false),
      rule_set("gone", "Gone", {}),
      rule_set("node", "node", {"a.com"}),
      rule_set("case", "proxy", {"a.com"}),
      rule_set("group", "Proxy", {"a.com"}),
      rule_set("fixed", "REJECT", {"10.0.0.0/8"}, RuleSetBehavior::IpCidr),
  };
  const auto selected = value_of(select_enabled_rule_sets(config, sets));
  ASSERT_EQ(selected.size(), 3u);
  // The result points into `sets`, in the order of that list, so the list has to outlive it and
  // must not be resized meanwhile.
  EXPECT_EQ(selected[0], &sets[2]);
  EXPECT_EQ(selected[1], &sets[4]);
  EXPECT_EQ(selected[2], &sets[5]);
}

TEST(RuleSetSelection, Refusals) {
  const nlohmann::json config = read_yaml_doc(kMihomo);
  // Takes the sets by value, which is fine only because the error alone leaves the lambda;
  // pointers from a successful selection would refer to a list that is gone.
  const auto error = [&](std::vector<RuleSet> sets) {
    return error_of(select_enabled_rule_sets(config, sets));
  };
  in_both_languages(
      {"Invalid or duplicate rule-set ID", "规则集标识无效或重复"},
      [&](const std::string& expected) {
        // Empty, with a space, with a dot, with non-ASCII letters, and one character over the
        // limit of 80.
        for (const std::string& id :
             std::vector<std::string>{"", "a b", "a.b", "规则", std::string(81, 'a')}) {
          EXPECT_EQ(error({rule_set(id, "Proxy", {"a.com"})}), expected) << id;
        }
        // The second "x" is refused although its target and payload differ, as both would be
        // written under the same name.
        EXPECT_EQ(error({rule_set("x", "Proxy", {"a.com"}), rule_set("x", "DIRECT", {"b.com"})}),
                  expected);
      });
  // 76 plus 4 characters make the longest id that passes, and the ending covers the dash, the
  // underscore, an upper-case letter and a digit.
  EXPECT_TRUE(select_enabled_rule_sets(
      config, {rule_set(std::string(76, 'a') + "-_Z9", "Proxy", {"a.com"})}));
  // The copy whose target is gone is passed over before ids are compared.
  EXPECT_EQ(value_of(select_enabled_rule_sets(config, {rule_set("x", "Gone", {"a.com"}),
                                                       rule_set("x", "Proxy", {"b.com"})}))
                .size(),
            1u);
  in_both_languages({"Enabled rule set has no cached entries", "启用的规则集没有缓存"},
                    [&](const std::string& expected) {
                      EXPECT_EQ(error({rule_set("x", "Proxy", {})}), expected);
                    });
  in_both_languages({"Invalid port", "端口无效"}, [&](const std::string& expected) {
    // The first entry is fine and the second is not: one bad entry refuses the whole selection.
    EXPECT_EQ(
        error({rule_set("x", "Proxy", {"DST-PORT,80", "DST-PORT,0"}, RuleSetBehavior::Classical)}),
        expected);
  });
}

TEST(MihomoRuleSets, NothingSelectedLeavesTheTextAlone) {
  EXPECT_EQ(value_of(apply_rule_sets_mihomo("a: [unclosed", {})), "a: [unclosed");
  // Either reason for passing over a set is enough to leave the profile alone, comment included.
  const std::vector<RuleSet> sets = {
      rule_set("off", "Proxy", {"a.com"}, RuleSetBehavior::Domain, false),
      rule_set("gone", "Gone", {"a.com"})};
  EXPECT_EQ(value_of(apply_rule_sets_mihomo(kMihomo, sets)), kMihomo);
}

TEST(MihomoRuleSets, ProvidersAndRulesAheadOfTheProfile) {
  // One set of each behaviour, and together they use both built-in targets and a group.
  const std::vector<RuleSet> sets = {
      rule_set("ads", "REJECT", {"+.Ads.Example.com", ".track.com", "*.cdn.net"}),
      rule_set("lan", "DIRECT", {"10.0.0.0/8"}, RuleSetBehavior::IpCidr),
      rule_set("apps", "Proxy", {"PROCESS-NAME,curl", "DST-PORT,443"}, RuleSetBehavior::Classical),
  };
  const std::string result = value_of(apply_rule_sets_mihomo(kMihomo, sets));
  // Comments are not kept when the document is written anew, while the order of its keys is.
  EXPECT_EQ(result.find("# the profile"), std::string::npos);
  EXPECT_LT(result.find("proxies:"), result.find("proxy-groups:"));
  EXPECT_LT(result.find("proxy-groups:"), result.find("rule-providers:"));
  // Starting from the profile itself makes the comparison cover the keys that must not change.
  nlohmann::json expected = read_yaml_doc(kMihomo);
  // Payload entries go in as they were cached: "+.Ads.Example.com" keeps its upper case here,
  // while the sing-box form of the same entry is lower-cased.
  expected["rule-providers"] = read_json_doc(R"({
    "korvalen-ruleset-ads": {"type": "inline", "behavior": "domain",
                             "payload": ["+.Ads.Example.com", ".track.com", "*.cdn.net"]},
    "korvalen-ruleset-lan": {"type": "inline", "behavior": "ipcidr", "payload": ["10.0.0.0/8"]},
    "korvalen-ruleset-apps": {"type": "inline", "behavior": "classical",
                              "payload": ["PROCESS-NAME,curl", "DST-PORT,443"]}})");
  // The RULE-SET lines follow the order of the sets and come before the profile's rules. mihomo
  // takes the first rule that matches, so behind MATCH they would have no effect.
  expected["rules"] = read_json_doc(R"([
    "RULE-SET,korvalen-ruleset-ads,REJECT", "RULE-SET,korvalen-ruleset-lan,DIRECT",
    "RULE-SET,korvalen-ruleset-apps,Proxy", "DOMAIN,x.com,Proxy", "MATCH,DIRECT"])");
  EXPECT_EQ(read_yaml_doc(result), expected);
}

TEST(MihomoRuleSets, ContainersOfTheProfile) {
  // DIRECT needs no group, so the small configurations below can leave out "proxy-groups".
  const std::vector<RuleSet> sets = {rule_set("x", "DIRECT", {"a.com"})};
  // An empty mapping is a usable container, and the missing "rules" list is created.
  EXPECT_EQ(read_yaml_doc(value_of(apply_rule_sets_mihomo("rule-providers: {}\n", sets))),
            read_json_doc(R"({"rule-providers": {"korvalen-ruleset-x":
                {"behavior": "domain", "payload": ["a.com"], "type": "inline"}},
                "rules": ["RULE-SET,korvalen-ruleset-x,DIRECT"]})"));
  const auto error = [&](std::string_view config) {
    return error_of(apply_rule_sets_mihomo(config, sets));
  };
  in_both_languages({"rule-providers must be an object", "rule-providers 必须为对象"},
                    [&](const std::string& expected) {
                      // A key without a value reads as null, which is refused and not treated as
                      // missing.
                      EXPECT_EQ(error("rule-providers:\n"), expected);
                      EXPECT_EQ(error("rule-providers: [a]\n"), expected);
                    });
  in_both_languages(
      {"Rule-set name conflicts with a profile provider", "规则集名称与订阅 provider 冲突"},
      [&](const std::string& expected) {
        // The name alone decides: the profile's provider is of another type and still clashes.
        EXPECT_EQ(error("rule-providers: {korvalen-ruleset-x: {type: http}}\n"), expected);
      });
  in_both_languages({"rules must be a list", "rules 必须为列表"}, [&](const std::string& expected) {
    // Refused here, whereas apply_process_rules_mihomo replaces such a value.
    EXPECT_EQ(error("rules: {a: 1}\n"), expected);
  });
  in_both_languages({"Config must be an object", "配置必须为对象"},
                    [&](const std::string& expected) {
                      EXPECT_EQ(error("- a\n"), expected);
                      EXPECT_EQ(error(""), expected);
                    });
  in_both_languages({"Invalid config YAML", "配置 YAML 无效"}, [&](const std::string& expected) {
    // The reader's own error is not passed on as it is for process rules; the caller gets this
    // fixed text in the chosen language.
    EXPECT_EQ(error("a: [unclosed\n"), expected);
  });
}

TEST(MihomoRuleSets, RefusesTargetsThatWouldSplitTheRuleLine) {
  // A group name with a comma is a valid mihomo name, but "RULE-SET,name,a,b" would send the
  // set to "a" with "b" as a parameter.
  in_both_languages({"Invalid rule target", "规则目标无效"}, [&](const std::string& expected) {
    EXPECT_EQ(error_of(apply_rule_sets_mihomo(kMihomo, {rule_set("x", "a,b", {"a.com"})})),
              expected);
    // The same target is refused for sing-box, although a route rule there names its outbound in a
    // field of its own.
    EXPECT_EQ(error_of(apply_rule_sets_singbox(R"({"outbounds":[{"tag":"a,b"}]})",
                                               {rule_set("x", "a,b", {"a.com"})})),
              expected);
  });
}

TEST(SingBoxRuleSets, NothingSelectedLeavesTheTextAlone) {
  EXPECT_EQ(value_of(apply_rule_sets_singbox("not json", {})), "not json");
  const std::string config = "{ \"outbounds\": [] }";
  // The outbound list is empty, so the target "out" does not exist and the set is passed over. The
  // extra spaces show that the text was not rewritten.
  EXPECT_EQ(value_of(apply_rule_sets_singbox(config, {rule_set("x", "out", {"a.com"})})), config);
}

// mihomo matches a name by its address for a RULE-SET rule whose set holds IP ranges; sing-box
// sees the address once a "resolve" action has looked it up. One goes before the first such set,
// and the profile's own one behind it (written by the conversion) is then the same lookup again.
TEST(SingBoxRuleSets, NamesResolveOnceBeforeTheFirstSetWithIpRanges) {
  // "names" holds no IP range and "mixed" is the first set that does, through one IP-CIDR entry in
  // a classical list. The lookup therefore belongs between these two.
  const std::vector<RuleSet> sets = {
      rule_set("names", "out", {"a.com"}),
      rule_set("mixed", "out", {"DOMAIN,b.com", "IP-CIDR,10.0.0.0/8"}, RuleSetBehavior::Classical),
      rule_set("ranges", "out", {"192.168.0.0/16"}, RuleSetBehavior::IpCidr),
  };
  const std::string converted = R"({"outbounds":[{"type":"socks","tag":"out"}],"route":{"rules":[)"
                                R"({"domain":["c.com"],"outbound":"out"},{"action":"resolve"},)"
                                R"({"ip_cidr":["1.0.0.0/8"],"outbound":"out"}]}})";
  const nlohmann::json document = read_json_doc(value_of(apply_rule_sets_singbox(converted, sets)));
  const nlohmann::json& rules = document["route"]["rules"];
  // Three sets, one resolve action and two of the profile's three rules: its own resolve action is
  // left out.
  ASSERT_EQ(rules.size(), 6u) << rules;
  // Each set becomes a logical rule whose first condition names the set, hence the path through
  // ["rules"][0].
  EXPECT_EQ(rules[0]["rules"][0]["rule_set"][0], "korvalen-ruleset-names");
  EXPECT_EQ(rules[1], nlohmann::json::parse(R"({"action":"resolve"})"));
  EXPECT_EQ(rules[2]["rules"][0]["rule_set"][0], "korvalen-ruleset-mixed");
  EXPECT_EQ(rules[3]["rules"][0]["rule_set"][0], "korvalen-ruleset-ranges");
  EXPECT_EQ(rules[4], nlohmann::json::parse(R"({"domain":["c.com"],"outbound":"out"})"));
  EXPECT_EQ(rules[5], nlohmann::json::parse(R"({"ip_cidr":["1.0.0.0/8"],"outbound":"out"})"));

  // Sets without IP ranges leave the profile's rules, its resolve action included, as they are.
  const nlohmann::json names = read_json_doc(
      value_of(apply_rule_sets_singbox(converted, {rule_set("names", "out", {"a.com"})})));
  // One new rule ahead of the profile's three, so the profile's resolve action moves from index 1
  // to index 2.
  ASSERT_EQ(names["route"]["rules"].size(), 4u);
  EXPECT_EQ(names["route"]["rules"][2], nlohmann::json::parse(R"({"action":"resolve"})"));
}

TEST(SingBoxRuleSets, InlineSetsAndRouteRulesAheadOfTheProfile) {
  // The four domain entries cover the four ways a domain entry is converted.
  const std::vector<RuleSet> sets = {
      rule_set("ads", "REJECT", {"+.Ads.Example.com", ".track.com", "*.cdn.net", "Plain.com"}),
      rule_set("apps", "out", {"PROCESS-NAME,curl", "DST-PORT,443"}, RuleSetBehavior::Classical),
  };
  // As with process rules, the inverted conditions keep a set from applying in direct or global
  // mode.
  const std::string guards =
      R"({"clash_mode":"direct","invert":true},{"clash_mode":"global","invert":true})";
  // "+." becomes a suffix, a leading "." a pattern with at least one character and a dot before
  // the name, "*" a pattern for exactly one label, and a plain name an exact match. All are
  // lower-cased. Each entry has its own rule object, as a set matches when one of its rules does.
  EXPECT_EQ(
      value_of(apply_rule_sets_singbox(kSingBox, sets)),
      R"({"outbounds":[{"tag":"DIRECT","type":"direct"},{"tag":"out","type":"socks"}],)"
      R"("route":{"final":"out","rule_set":[)"
      R"({"rules":[{"domain_suffix":["ads.example.com"]},{"domain_regex":["^.+\\.track\\.com$"]},)"
      R"({"domain_regex":["^[^.]+\\.cdn\\.net$"]},{"domain":["plain.com"]}],)"
      R"("tag":"korvalen-ruleset-ads","type":"inline"},)"
      R"({"rules":[{"process_name":["curl"]},{"port":[443]}],"tag":"korvalen-ruleset-apps",)"
      R"("type":"inline"}],"rules":[)"
      R"({"action":"reject","mode":"and","rules":[{"rule_set":["korvalen-ruleset-ads"]},)" +
          guards + R"(],"type":"logical"},)" +
          R"({"mode":"and","outbound":"out","rules":[{"rule_set":["korvalen-ruleset-apps"]},)" +
          guards + R"(],"type":"logical"},{"outbound":"out"}]}})");
}

TEST(SingBoxRuleSets, ContainersOfTheProfile) {
  const std::vector<RuleSet> direct = {rule_set("x", "DIRECT", {"a.com"})};
  // With the DIRECT outbound, the route and both of its lists missing, all of them are created.
  const nlohmann::json added =
      read_json_doc(value_of(apply_rule_sets_singbox(R"({"outbounds":[]})", direct)));
  EXPECT_EQ(added["outbounds"], read_json_doc(R"([{"tag":"DIRECT","type":"direct"}])"));
  EXPECT_EQ(added["route"]["rule_set"].size(), 1u);
  EXPECT_EQ(added["route"]["rules"].size(), 1u);
  // Entries of the profile stay in front, and the new set is appended behind them.
  const nlohmann::json kept = read_json_doc(value_of(apply_rule_sets_singbox(
      R"({"outbounds":[],"route":{"rule_set":[{"tag":"mine","type":"local"}]}})", direct)));
  EXPECT_EQ(kept["route"]["rule_set"][0]["tag"], "mine");
  EXPECT_EQ(kept["route"]["rule_set"][1]["tag"], "korvalen-ruleset-x");

  const auto error = [&](std::string_view config) {
    return error_of(apply_rule_sets_singbox(config, direct));
  };
  in_both_languages({"Missing outbounds", "缺少 outbounds"}, [&](const std::string& expected) {
    // The route alone is not enough, since targets are looked up in the outbound list.
    EXPECT_EQ(error(R"({"route":{}})"), expected);
  });
  in_both_languages({"route must be an object", "route 必须为对象"},
                    [&](const std::string& expected) {
                      // A null route is refused like a list; only a missing one is created.
                      EXPECT_EQ(error(R"({"outbounds":[],"route":null})"), expected);
                      EXPECT_EQ(error(R"({"outbounds":[],"route":[]})"), expected);
                    });
  in_both_languages({"route.rule_set must be a list", "route.rule_set 必须为列表"},
                    [&](const std::string& expected) {
                      EXPECT_EQ(error(R"({"outbounds":[],"route":{"rule_set":{}}})"), expected);
                    });
  in_both_languages(
      {"Rule-set name conflicts with a profile rule_set", "规则集名称与订阅 rule_set 冲突"},
      [&](const std::string& expected) {
        EXPECT_EQ(error(R"({"outbounds":[],"route":{"rule_set":[{"tag":"korvalen-ruleset-x"}]}})"),
                  expected);
      });
  in_both_languages({"route.rules must be a list", "route.rules 必须为列表"},
                    [&](const std::string& expected) {
                      // apply_process_rules_singbox would replace this value, while rule sets
                      // refuse it.
                      EXPECT_EQ(error(R"({"outbounds":[],"route":{"rules":"x"}})"), expected);
                    });
  in_both_languages({"Config must be an object", "配置必须为对象"},
                    [&](const std::string& expected) { EXPECT_EQ(error("[]"), expected); });
  in_both_languages({"Invalid config JSON", "配置 JSON 无效"}, [&](const std::string& expected) {
    EXPECT_EQ(error("outbounds: []\n"), expected);
    // A repeated key counts as invalid JSON, so no decision is needed about which of the two lists
    // holds.
    EXPECT_EQ(error(R"({"outbounds":[],"outbounds":[]})"), expected);
  });
}

TEST(RenderErrorFromJson, AddsThePlaceWhenKnown) {
  // Position {0, 0} stands for an unknown place, and then no line or column is written. The
  // "invalid yaml" prefix is used for JSON errors too.
  EXPECT_EQ(render::render_error_message(render::render_error_from_json({"bad thing", {0, 0}})),
            "invalid yaml: bad thing");
  EXPECT_EQ(render::render_error_message(render::render_error_from_json({"bad thing", {3, 7}})),
            "invalid yaml: bad thing at line 3 column 7");
}

}  // namespace
}  // namespace korvalen::rules
