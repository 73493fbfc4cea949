#pragma once

// The rule-set operations shared with the update scheduler: looking a stored set up, telling
// whether it changed since it was read, updating one set at once, and the marks and events that
// follow a change.

#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "korvalen/base/result.h"
#include "korvalen/store/store_schema.h"

namespace korvalen::desktop {

// A copy of the first stored set with `id`; "Rule set does not exist" otherwise.
Result<store::RuleSet, std::string> find_rule_set(AppState& state, std::string_view id);

// Whether `sets` still holds `expected` (first set with its id) with every field unchanged;
// "Rule set changed; stale request ignored; please retry" otherwise.
Result<void, std::string> ensure_rule_set_unchanged(const std::vector<store::RuleSet>& sets,
                                                    const store::RuleSet& expected);

// Forgets a failed automatic update filed under `key`, so that the next one is reported again.
void clear_auto_update_mark(std::string_view key);

// "rulesets://updated" with a null payload to every window.
void emit_rulesets_updated(App& app);

// Downloads the stored set `id` again and applies changed entries through a configuration
// change; a failure is kept as the set's last error.
Result<void, std::string> update_rule_set_and_apply(App& app, AppState& state,
                                                    std::string_view id);

}  // namespace korvalen::desktop
