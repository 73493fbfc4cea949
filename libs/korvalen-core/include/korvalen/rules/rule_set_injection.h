#pragma once

// Writes the cached rule sets of the store into an engine configuration, ahead of the profile's
// own rules: for mihomo as inline rule providers named "korvalen-ruleset-{id}" with one RULE-SET
// rule each, for sing-box as inline route rule sets tagged the same with one route rule each.
// Nothing is downloaded here. Error texts are in the message language of the moment.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"
#include "korvalen/rules/inline_rule_lists.h"
#include "korvalen/store/routing_records.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::rules {

inline constexpr text::Bilingual kRuleSetEncodeFailed{"Failed to encode rule-set config",
                                                      "规则集配置编码失败"};

// "korvalen-ruleset-{id}".
std::string injected_rule_set_name(std::string_view id);

// The rule sets that apply to `config`, in store order, as pointers into `rule_sets`: enabled
// ones whose target is a name of render::collect_outbound_names (others are passed over
// silently), each with a valid, unrepeated id, a non-empty cache and entries that all still
// convert (checked once per list, see checked_payloads.h). Errors: "Invalid or duplicate
// rule-set ID", "Enabled rule set has no cached entries", or the entry conversion's own text.
Result<std::vector<const store::RuleSet*>, std::string> select_enabled_rule_sets(
    const nlohmann::json& config, const std::vector<store::RuleSet>& rule_sets);

// In place: the selected sets written into the ordered tree as providers ("rule-providers" and
// "rules" keep their places, or come last) and RULE-SET rules. True when the tree changed.
// With `lists`, each provider's "payload" is a placeholder of `lists` rather than the sequence
// of its entries, sharing the items kept with the checked list; the tree is then written with
// them (yaml::write_yaml with the lists).
Result<bool, std::string> apply_rule_sets_mihomo(yaml::Node& document,
                                                 const std::vector<store::RuleSet>& rule_sets,
                                                 yaml::SplicedLists* lists = nullptr);

// The YAML text with the selected sets as providers and RULE-SET rules; the text itself when
// the store has no rule sets or none is selected. A selected set whose target holds a comma or
// a control character is refused with "Invalid rule target", as for sing-box: in a RULE-SET line
// the rest of such a target would be read as further fields.
Result<std::string, std::string> apply_rule_sets_mihomo(
    std::string_view config, const std::vector<store::RuleSet>& rule_sets);

// In place: the selected sets written into the sorted tree as inline route rule sets and route
// rules; the sets' converted rules, kept with their checked lists, go to `lists`, which writes
// the tree. True when the tree changed.
Result<bool, std::string> apply_rule_sets_singbox(nlohmann::json& document,
                                                  const std::vector<store::RuleSet>& rule_sets,
                                                  InlineRuleLists& lists);

// The JSON text (read strictly, written compact with sorted keys) with the selected sets as
// inline route rule sets and route rules; the text itself when none is selected.
Result<std::string, std::string> apply_rule_sets_singbox(
    std::string_view config, const std::vector<store::RuleSet>& rule_sets);

}  // namespace korvalen::rules
