// Feeds arbitrary bytes to the rule-set reader (the first byte picks the behaviour): it may
// refuse, never crash or hang; every entry it keeps must pass the entry check again, convert to
// a one-condition rule, and appear once.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "korvalen/rules/rule_set_source.h"

using korvalen::store::RuleSetBehavior;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const RuleSetBehavior behavior = static_cast<RuleSetBehavior>(data[0] % 3);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto entries = korvalen::rules::parse_rule_set(text, behavior);
  if (!entries) return 0;
  if (entries->empty() || entries->size() > korvalen::rules::kMaxRuleSetEntries) std::abort();
  std::unordered_set<std::string_view> seen;
  for (const auto& entry : *entries) {
    if (!seen.insert(entry).second) std::abort();
    if (!korvalen::rules::check_rule_set_entry(behavior, entry)) std::abort();
    auto rule = korvalen::rules::convert_rule_set_entry(behavior, entry);
    if (!rule || !rule->is_object() || rule->size() != 1) std::abort();
  }
  return 0;
}
