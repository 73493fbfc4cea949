#pragma once

// Process rules: the connections of one program sent to a policy, written at the top of a
// mihomo or sing-box rule list. Rules whose target is gone are left out and counted on standard
// error; the renderer sees only the new text or a failure.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"
#include "korvalen/json/json_error.h"
#include "korvalen/store/routing_records.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::rules {

struct FilteredProcessRules {
  std::vector<std::pair<std::string, std::string>> accepted;  // (process, target), rule order
  std::size_t dropped = 0;
  bool operator==(const FilteredProcessRules&) const = default;
};

// Accepts a rule whose process name passes render::is_valid_target_name, whose target holds no
// comma or control character, and whose target is "DIRECT", "REJECT" or one of `known_names`
// (exact bytes); counts the others.
FilteredProcessRules filter_process_rules(const std::vector<store::ProcessRule>& rules,
                                          const std::vector<std::string>& known_names);

// "PROCESS-NAME,{process},{target}" lines ahead of the existing rules; known names are the
// proxy-group names. The document keeps its key order ("rules" keeps its place or comes last).
// An empty rule list, or one with no accepted rule, returns the text as it is. Failures: the
// YAML reader's or writer's, and "Config must be an object" / "配置必须为对象" when rules would
// have to be written into a document that is not a mapping (its content would be lost).
Result<std::string, yaml::YamlError> apply_process_rules_mihomo(
    std::string_view config, const std::vector<store::ProcessRule>& rules);

// The same, in place on the ordered tree. True when the tree changed.
Result<bool, yaml::YamlError> apply_process_rules_mihomo(
    yaml::Node& document, const std::vector<store::ProcessRule>& rules);

// Route rules matching "process_name" ahead of the existing route rules; known names are the
// outbound tags. Reads strict JSON and writes compact JSON with sorted keys. Failures, as a
// JsonError (line 0 for all but the reader's): the reader's error, "route must be an object",
// the texts of make_singbox_route_rule, "Serialize failed".
Result<std::string, json::JsonError> apply_process_rules_singbox(
    std::string_view config, const std::vector<store::ProcessRule>& rules);

// The same, in place on the sorted tree. True when the tree changed.
Result<bool, json::JsonError> apply_process_rules_singbox(
    nlohmann::json& document, const std::vector<store::ProcessRule>& rules);

}  // namespace korvalen::rules
