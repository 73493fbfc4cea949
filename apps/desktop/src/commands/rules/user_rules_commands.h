#pragma once

// The user's own rule list as the UI edits it: always sent back whole, with the list it was
// read as ("expected"), so that a save over someone else's change is refused instead of
// overwriting it.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "korvalen/base/result.h"
#include "korvalen/store/store_schema.h"

namespace korvalen::desktop {

inline constexpr std::size_t kMaxUserRules = 512;
inline constexpr std::size_t kMaxUserRuleIdBytes = 128;
inline constexpr std::size_t kMaxUserRuleTargetBytes = 256;

// One text carries both languages: the UI shows it as it is, whatever its language.
inline constexpr const char* kUserRulesChanged = "Rules changed; reload before saving / 规则已变化，请刷新后重试";
inline constexpr const char* kUserRulePolicyUnavailable = "Policy unavailable / 策略已失效";

// "DIRECT", "REJECT", then the proxy groups and outbounds of the store rendered with its enabled
// overrides; the two fixed names alone when the store does not render or read.
std::vector<std::string> available_rule_targets(const store::StoreSchema& store);

// (later, earlier) index pairs: an enabled rule with an available target that an earlier such
// domain-suffix rule already covers, paired with the first one that does.
std::vector<std::pair<std::size_t, std::size_t>> find_rule_overlaps(
    const std::vector<store::UserRule>& rules, const std::vector<std::string>& targets);

// The checks that need no store: count, values (normalised in place), ids, targets, repeats.
// English texts only.
Result<void, std::string> check_user_rule_list(std::vector<store::UserRule>& rules);

// Replaces the store's list by `rules` when it still equals `expected` and every new or edited
// enabled rule names an available target.
Result<void, std::string> replace_user_rules(const std::vector<store::UserRule>& expected,
                                             const std::vector<store::UserRule>& rules,
                                             store::StoreSchema& store);

// What user_rules_set does with its decoded arguments: the list checks, then the configuration
// change that replaces the stored list.
Result<void, std::string> set_user_rules(App& app, AppState& state,
                                         const std::vector<store::UserRule>& expected,
                                         std::vector<store::UserRule> rules);

}  // namespace korvalen::desktop
