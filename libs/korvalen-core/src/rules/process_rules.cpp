/*
 * Puts the user's per-process routing rules in front of the rules of a mihomo or sing-box
 * configuration. Both paths first drop the rules whose process name is unusable or whose target
 * the configuration does not offer, report how many went, and turn the rest into the engine's own
 * form. The overloads that take a parsed document edit it in place and return whether they changed
 * it. The overloads that take text parse it, call those, and return the input text as it came when
 * nothing changed.
 */
#include "korvalen/rules/process_rules.h"

#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "korvalen/json/json_reader.h"
#include "korvalen/json/json_to_nlohmann.h"
#include "korvalen/render/target_names.h"
#include "korvalen/rules/user_rules.h"
#include "korvalen/text/bilingual.h"
#include "rule_text.h"

namespace korvalen::rules {

using store::ProcessRule;

namespace {

constexpr text::Bilingual kConfigNotObject{"Config must be an object", "配置必须为对象"};
constexpr std::string_view kRouteNotObject = "route must be an object";
constexpr std::string_view kSerializeFailed = "Serialize failed";

// One write, so that the line is not interleaved with another thread's output.
void report_dropped(std::size_t dropped, std::string_view what) {
  const std::string line =
      "process rules: " + std::to_string(dropped) + " rule(s) dropped, " + std::string(what) + "\n";
  // write() may take only part of the line, so the loop sends the remainder; a call interrupted by
  // a signal is repeated.
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t result = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) return;  // nowhere to report to; the render goes on
    written += static_cast<std::size_t>(result);
  }
}

// Only groups count as targets here: a rule that points straight at an entry of "proxies" is
// dropped by the filter.
std::vector<std::string> proxy_group_names(const yaml::Node& document) {
  std::vector<std::string> names;
  const yaml::Node& root = document.untagged();
  if (!root.is_mapping()) return names;
  const yaml::Node* groups = root.find("proxy-groups");
  if (groups == nullptr || !groups->untagged().is_sequence()) return names;
  for (const yaml::Node& group : groups->untagged().items()) {
    if (!group.untagged().is_mapping()) continue;
    const yaml::Node* name = group.untagged().find("name");
    if (name != nullptr && name->untagged().is_string()) {
      names.push_back(name->untagged().as_string());
    }
  }
  return names;
}

std::vector<std::string> outbound_tags(const nlohmann::json& document) {
  std::vector<std::string> tags;
  if (!document.is_object()) return tags;
  const auto outbounds = document.find("outbounds");
  if (outbounds == document.end() || !outbounds->is_array()) return tags;
  for (const nlohmann::json& outbound : *outbounds) {
    if (!outbound.is_object()) continue;
    const auto tag = outbound.find("tag");
    if (tag != outbound.end() && tag->is_string()) tags.push_back(tag->get<std::string>());
  }
  return tags;
}

json::JsonError message_error(std::string message) {
  return json::JsonError{std::move(message), {}};
}

}  // namespace

// DIRECT and REJECT are accepted even when `known_names` lacks them. The process name must pass
// the target-name check too, because in the mihomo form it stands between commas. Accepted rules
// keep their order.
FilteredProcessRules filter_process_rules(const std::vector<ProcessRule>& rules,
                                          const std::vector<std::string>& known_names) {
  const std::unordered_set<std::string_view> known(known_names.begin(), known_names.end());
  FilteredProcessRules filtered;
  for (const ProcessRule& rule : rules) {
    const bool usable =
        render::is_valid_target_name(rule.process) &&
        !detail::holds_comma_or_control(rule.target) &&
        (rule.target == "DIRECT" || rule.target == "REJECT" || known.contains(rule.target));
    if (usable) {
      filtered.accepted.emplace_back(rule.process, rule.target);
    } else {
      ++filtered.dropped;
    }
  }
  return filtered;
}

// False means the document is untouched, either because there were no rules or because none
// survived the filter. A document that is not a mapping offers no groups, so only rules for DIRECT
// or REJECT get as far as the error below; with none of those the result is false, not an error.
Result<bool, yaml::YamlError> apply_process_rules_mihomo(yaml::Node& document,
                                                         const std::vector<ProcessRule>& rules) {
  if (rules.empty()) return false;
  const FilteredProcessRules filtered = filter_process_rules(rules, proxy_group_names(document));
  if (filtered.dropped != 0) {
    report_dropped(filtered.dropped, "target group no longer exists");
  }
  if (filtered.accepted.empty()) return false;

  yaml::Node& root = document.untagged();
  if (!root.is_mapping()) {
    return unexpected(yaml::YamlError{text::pick(kConfigNotObject), 0, 0});
  }
  std::vector<yaml::Node> lines;
  lines.reserve(filtered.accepted.size());
  for (const auto& [process, target] : filtered.accepted) {
    // A process curl with the target DIRECT becomes "PROCESS-NAME,curl,DIRECT".
    lines.push_back(yaml::Node::string("PROCESS-NAME," + process + "," + target));
  }
  yaml::Node* existing = root.find("rules");
  // mihomo takes the first rule that matches, so these go ahead of the profile's own; at the end,
  // a catch-all rule would hide them. A "rules" value that is not a sequence is replaced.
  if (existing != nullptr && existing->untagged().is_sequence()) {
    auto& items = existing->untagged().items();
    items.insert(items.begin(), std::make_move_iterator(lines.begin()),
                 std::make_move_iterator(lines.end()));
  } else {
    root.set("rules", yaml::Node::sequence(std::move(lines)));
  }
  return true;
}

Result<std::string, yaml::YamlError> apply_process_rules_mihomo(
    std::string_view config, const std::vector<ProcessRule>& rules) {
  // Returns before parsing, so without rules even a malformed configuration passes through
  // unchanged.
  if (rules.empty()) return std::string(config);
  yaml::Node document = KV_TRY(yaml::read_yaml(config, yaml::kConfigReadLimits));
  // Hands back the original text instead of writing the parsed tree, which keeps the profile's
  // layout when no rule was applied.
  if (!KV_TRY(apply_process_rules_mihomo(document, rules))) return std::string(config);
  return yaml::write_yaml(document);
}

Result<bool, json::JsonError> apply_process_rules_singbox(nlohmann::json& document,
                                                          const std::vector<ProcessRule>& rules) {
  if (rules.empty()) return false;
  const FilteredProcessRules filtered = filter_process_rules(rules, outbound_tags(document));
  if (filtered.dropped != 0) {
    report_dropped(filtered.dropped, "target outbound no longer exists");
  }
  if (filtered.accepted.empty()) return false;

  // A document that is not an object gets the same message as a malformed route.
  if (!document.is_object()) return unexpected(message_error(std::string(kRouteNotObject)));
  if (!document.contains("route")) document["route"] = nlohmann::json::object();
  if (!document["route"].is_object()) {
    return unexpected(message_error(std::string(kRouteNotObject)));
  }

  nlohmann::json new_rules = nlohmann::json::array();
  // Each rule matches a single process name, given as a list of one, and the target is turned into
  // a route rule by the shared helper. One failed conversion ends the call before any rule is put
  // in the route.
  for (const auto& [process, target] : filtered.accepted) {
    nlohmann::json match = {{"process_name", nlohmann::json::array({process})}};
    auto rule = make_singbox_route_rule(document, std::move(match), target);
    if (!rule) return unexpected(message_error(std::move(rule).error()));
    new_rules.push_back(std::move(*rule));
  }
  // Looked up after the loop, since the helper was handed the whole document.
  nlohmann::json& route = document["route"];
  const auto existing = route.find("rules");
  if (existing != route.end() && existing->is_array()) {
    auto& items = new_rules.get_ref<nlohmann::json::array_t&>();
    // The profile's rules are moved behind the new ones, because sing-box too tries rules in
    // order. This must happen before the assignment below, which overwrites the old list.
    for (nlohmann::json& item : *existing) items.push_back(std::move(item));
  }
  route["rules"] = std::move(new_rules);
  return true;
}

Result<std::string, json::JsonError> apply_process_rules_singbox(
    std::string_view config, const std::vector<ProcessRule>& rules) {
  if (rules.empty()) return std::string(config);
  nlohmann::json document = json::to_nlohmann(KV_TRY(json::parse(config)));
  if (!KV_TRY(apply_process_rules_singbox(document, rules))) return std::string(config);
  // A failed dump is reported with a fixed message instead of partial text.
  auto text = detail::dump_compact(document);
  if (!text) return unexpected(message_error(std::string(kSerializeFailed)));
  return std::move(*text);
}

}  // namespace korvalen::rules
