#pragma once

// The "rules" list of a Clash configuration to sing-box route rules and the route's final
// outbound. Only rule types that a route rule expresses with the same meaning are converted;
// every other rule refuses the conversion with its position.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"
#include "korvalen/convert/convert_error.h"
#include "korvalen/convert/group_conversion.h"

namespace korvalen::convert {

struct ConvertedRules {
  // One object per rule, in order; {"action": "reject"} last when the closing MATCH rejects.
  std::vector<nlohmann::json> rules;
  // The target of the closing MATCH rule; "DIRECT" without one or when it rejects.
  std::string final_outbound = "DIRECT";
  bool reject_catch_all = false;
};

// The text of every entry, in order, as views into `entries`. The first entry that is not a
// text fails with Parse "rules entry {}: expected string rule, got {}" (1-based position, kind).
Result<std::vector<std::string_view>, ConvertError> string_rule_entries(
    const std::vector<nlohmann::json>& entries);

// Parse: "rules entry {}: {}" with the 1-based `position` and `message`.
ConvertError rule_entry_error(std::size_t position, std::string_view message);

// `defined_outbounds` holds what a rule may target besides "DIRECT" and "REJECT".
Result<ConvertedRules, ConvertError> convert_rules(const std::vector<nlohmann::json>& entries,
                                                   const OutboundNames& defined_outbounds);

}  // namespace korvalen::convert
