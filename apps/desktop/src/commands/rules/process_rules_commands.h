#pragma once

// Process rules as the UI edits them: one rule added, edited or removed at a time; the backend
// makes the ids. The texts of the name and target checks exist in Chinese only.

#include <optional>
#include <string>

#include "korvalen/base/result.h"
#include "korvalen/store/store_schema.h"

namespace korvalen::desktop {

inline constexpr const char* kInvalidProcessName = "进程名需为 1–128 个字符，不能包含逗号或控制字符";
inline constexpr const char* kEmptyPolicyTarget = "策略目标不能为空";
inline constexpr const char* kStalePolicyTarget = "所选策略目标已失效，请刷新后重新选择";
inline constexpr const char* kProcessRuleNotFound = "rule not found";

// Edits the rule with `id` (present and not empty) or appends a new one with a fresh id, once
// the target is "DIRECT", "REJECT" or a policy of the store rendered with its overrides.
Result<void, std::string> upsert_process_rule(const std::optional<std::string>& id,
                                              const std::string& process,
                                              const std::string& target,
                                              store::StoreSchema& store);

// Removes every rule with `id`; "rule not found" when there is none.
Result<void, std::string> delete_process_rule(const std::string& id, store::StoreSchema& store);

}  // namespace korvalen::desktop
