#pragma once

// The "rules" list of a Clash configuration to sing-box route rules and the route's final
// outbound. Only rule types that a route rule expresses with the same meaning are converted;
// every other rule refuses the conversion with its position.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"
#include "korvalen/convert/convert_error.h"
#include "korvalen/convert/group_conversion.h"

namespace korvalen::convert {

class JsonTextWriter;

// One route rule: an action alone ({"action": "resolve"}, {"action": "reject"}), or one
// condition (its key with a list of the one value) and where a match goes (its "outbound", or the
// "reject" action). Held as these parts, not as a tree: a profile has thousands of rules.
struct RouteRule {
  enum class Action : std::uint8_t { Route, Reject, Resolve };

  Action action = Action::Route;
  std::string_view key;  // "domain", "port", "rule_set", ... (a literal); empty for none
  std::variant<std::string, std::uint16_t> value;
  std::string outbound;  // where a Route rule sends a match

  nlohmann::json to_json() const;
  // As dump(2) writes to_json() when it stands `indent` spaces deep. Throws the writer's
  // nlohmann::json::exception for a text that is not UTF-8, as dump does.
  void write(JsonTextWriter& out, unsigned indent) const;
  // The rule-set tag of a "rule_set" condition, or nothing.
  std::optional<std::string_view> rule_set_tag() const;
};

struct ConvertedRules {
  // Every rule, in order: {"action": "resolve"} before the first IP rule, {"action": "reject"}
  // last when the closing MATCH rejects.
  std::vector<RouteRule> rules;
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
