// The renderer runs the rule-set injection, the user rules and the process rules in that order;
// each puts its rules in front, so the finished list reads the other way round.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvalen/rules/process_rules.h"
#include "korvalen/rules/rule_set_injection.h"
#include "korvalen/rules/user_rules.h"
#include "rules_test_util.h"

namespace korvalen::rules {
namespace {

using testing::read_json_doc;
using testing::read_yaml_doc;
using testing::value_of;

// One list per step, so the test can hand each step exactly one rule and read the finished order
// entry by entry.
struct StoreLists {
  std::vector<store::RuleSet> rule_sets;
  std::vector<store::UserRule> user_rules;
  std::vector<store::ProcessRule> process_rules;
};

// Gives each rule its own match value (the id ads, user.com, curl), so every entry in the finished
// list can be traced to the step that wrote it. The target has to exist in the test config, since
// the user rule step drops a rule for mihomo whose target it cannot find.
StoreLists lists_for(const std::string& target) {
  StoreLists lists;
  store::RuleSet set;
  set.id = "ads";
  set.target = target;
  set.enabled = true;
  set.payload = {"+.ads.com"};
  lists.rule_sets.push_back(set);
  lists.user_rules.push_back({"u", store::UserRuleKind::Domain, "user.com", target, true});
  lists.process_rules.push_back({"p", "curl", target});
  return lists;
}

TEST(RuleStepOrder, ProcessThenUserThenRuleSetThenProfileRules) {
  const StoreLists mihomo_lists = lists_for("Proxy");
  std::string mihomo = R"(proxies: [{name: node, type: direct}]
proxy-groups: [{name: Proxy, type: select, proxies: [node]}]
rules: ["DOMAIN-SUFFIX,profile.com,Proxy", "MATCH,DIRECT"]
)";
  // Each call takes the text the previous one returned, and the last to run ends up on top.
  // Swapping two calls would swap their lines in the expected list.
  mihomo = value_of(apply_rule_sets_mihomo(mihomo, mihomo_lists.rule_sets));
  mihomo = value_of(apply_user_rules(mihomo, mihomo_lists.user_rules, /*singbox=*/false));
  mihomo = value_of(apply_process_rules_mihomo(mihomo, mihomo_lists.process_rules));
  // The profile's own two rules keep their order at the end. MATCH accepts all traffic, so a rule
  // placed after it would never be reached.
  EXPECT_EQ(read_yaml_doc(mihomo)["rules"], read_json_doc(R"([
      "PROCESS-NAME,curl,Proxy", "DOMAIN,user.com,Proxy", "RULE-SET,korvalen-ruleset-ads,Proxy",
      "DOMAIN-SUFFIX,profile.com,Proxy", "MATCH,DIRECT"])"));

  // Here the target is "out", the tag of the only outbound in the sing-box config.
  const StoreLists singbox_lists = lists_for("out");
  std::string singbox =
      R"({"outbounds":[{"type":"socks","tag":"out"}],"route":{"rules":[{"domain":["profile.com"],"outbound":"out"}]}})";
  singbox = value_of(apply_rule_sets_singbox(singbox, singbox_lists.rule_sets));
  singbox = value_of(apply_user_rules(singbox, singbox_lists.user_rules, /*singbox=*/true));
  singbox = value_of(apply_process_rules_singbox(singbox, singbox_lists.process_rules));
  std::vector<std::string> matches;
  const nlohmann::json document = read_json_doc(singbox);
  for (const nlohmann::json& rule : document["route"]["rules"]) {
    // A written user rule is a logical rule whose first nested entry is the match, followed by
    // clash_mode guards, so only rules[0] is compared. The profile's rule has no nested "rules"
    // and is compared whole.
    matches.push_back(rule.contains("rules") ? rule["rules"][0].dump() : rule.dump());
  }
  EXPECT_EQ(matches, (std::vector<std::string>{
                         R"({"process_name":["curl"]})",
                         R"({"domain":["user.com"]})",
                         R"({"rule_set":["korvalen-ruleset-ads"]})",
                         R"({"domain":["profile.com"],"outbound":"out"})",
                     }));
}

}  // namespace
}  // namespace korvalen::rules
