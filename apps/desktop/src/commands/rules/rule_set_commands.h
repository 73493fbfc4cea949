#pragma once

// Rule sets as the UI edits them: listed without their cached entries, added or edited from a
// draft (downloaded when the URL or behaviour is new), moved, enabled, disabled, removed and
// updated at once.

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/store/store_schema.h"

namespace korvalen::desktop {

inline constexpr std::size_t kMaxRuleSets = 32;
inline constexpr std::size_t kMaxRuleSetNameChars = 80;
inline constexpr std::uint32_t kMinRuleSetIntervalSecs = 300;
inline constexpr std::uint32_t kMaxRuleSetIntervalSecs = 604'800;

// "DIRECT", "REJECT", then the proxy groups, proxies and outbounds of the store rendered (with
// its overrides when asked); the two fixed names alone when it does not render or read.
std::vector<std::string> list_rule_set_targets(const store::StoreSchema& store,
                                               bool with_overrides);

Result<void, std::string> check_rule_set_target(const store::StoreSchema& store,
                                                const std::string& target, bool with_overrides);

// Writes the finished `record` into the store: in place of the stored set with its id (which
// must still equal `expected`, the copy read before an edit), or appended as a new one.
Result<void, std::string> apply_rule_set_draft(const store::RuleSet& record,
                                               const std::optional<store::RuleSet>& expected,
                                               const std::atomic<bool>& safe_mode,
                                               store::StoreSchema& store);

// "up", "down", "enable", "disable" or "remove" on the stored set with `id`.
Result<void, std::string> apply_rule_set_action(const std::string& id, const std::string& action,
                                                const std::atomic<bool>& safe_mode,
                                                store::StoreSchema& store);

}  // namespace korvalen::desktop
