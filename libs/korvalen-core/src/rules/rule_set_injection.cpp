#include "korvalen/rules/rule_set_injection.h"

#include <unordered_set>
#include <utility>

#include "korvalen/json/json_reader.h"
#include "korvalen/json/json_to_nlohmann.h"
#include "korvalen/render/target_names.h"
#include "korvalen/rules/rule_set_source.h"
#include "korvalen/rules/user_rules.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/yaml/yaml.h"
#include "rule_text.h"

namespace korvalen::rules {

using store::RuleSet;

namespace {

constexpr text::Bilingual kInvalidYaml{"Invalid config YAML", "配置 YAML 无效"};
constexpr text::Bilingual kInvalidJson{"Invalid config JSON", "配置 JSON 无效"};
constexpr text::Bilingual kNotObject{"Config must be an object", "配置必须为对象"};
constexpr text::Bilingual kBadId{"Invalid or duplicate rule-set ID", "规则集标识无效或重复"};
constexpr text::Bilingual kNoEntries{"Enabled rule set has no cached entries",
                                     "启用的规则集没有缓存"};
constexpr text::Bilingual kProvidersNotObject{"rule-providers must be an object",
                                              "rule-providers 必须为对象"};
constexpr text::Bilingual kProviderConflict{"Rule-set name conflicts with a profile provider",
                                            "规则集名称与订阅 provider 冲突"};
constexpr text::Bilingual kRulesNotList{"rules must be a list", "rules 必须为列表"};
constexpr text::Bilingual kRouteNotObject{"route must be an object", "route 必须为对象"};
constexpr text::Bilingual kRuleSetNotList{"route.rule_set must be a list",
                                          "route.rule_set 必须为列表"};
constexpr text::Bilingual kRuleSetConflict{"Rule-set name conflicts with a profile rule_set",
                                           "规则集名称与订阅 rule_set 冲突"};
constexpr text::Bilingual kRouteRulesNotList{"route.rules must be a list",
                                             "route.rules 必须为列表"};
constexpr text::Bilingual kEncodeFailed{"Failed to encode rule-set config", "规则集配置编码失败"};
constexpr text::Bilingual kInvalidTarget{"Invalid rule target", "规则目标无效"};

constexpr std::size_t kMaxIdBytes = 80;

Unexpected<std::string> fail(const text::Bilingual& message) {
  return unexpected(text::pick(message));
}

// The id becomes part of a provider name and a tag; these characters are safe in both engines.
bool is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The new rules, then the rules the document held.
nlohmann::json prepend(nlohmann::json new_rules, nlohmann::json* existing) {
  if (existing == nullptr) return new_rules;
  auto& items = new_rules.get_ref<nlohmann::json::array_t&>();
  auto& old = existing->get_ref<nlohmann::json::array_t&>();
  items.reserve(items.size() + old.size());
  for (nlohmann::json& item : old) items.push_back(std::move(item));
  return new_rules;
}

bool holds_tag(const nlohmann::json& list, const std::string& tag) {
  for (const nlohmann::json& element : list) {
    if (!element.is_object()) continue;
    const auto found = element.find("tag");
    if (found != element.end() && found->is_string() &&
        found->get_ref<const std::string&>() == tag) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string injected_rule_set_name(std::string_view id) {
  return "korvalen-ruleset-" + std::string(id);
}

Result<std::vector<const RuleSet*>, std::string> select_enabled_rule_sets(
    const nlohmann::json& config, const std::vector<RuleSet>& rule_sets) {
  const std::vector<std::string> name_list = render::collect_outbound_names(config);
  const std::unordered_set<std::string_view> names(name_list.begin(), name_list.end());
  std::unordered_set<std::string_view> ids;
  std::vector<const RuleSet*> selected;
  for (const RuleSet& rule_set : rule_sets) {
    if (!rule_set.enabled || !names.contains(rule_set.target)) continue;
    if (!is_valid_id(rule_set.id) || ids.contains(rule_set.id)) return fail(kBadId);
    if (rule_set.payload.empty()) return fail(kNoEntries);
    for (const std::string& entry : rule_set.payload) {
      KV_TRY_VOID(check_rule_set_entry(rule_set.behavior, entry));
    }
    ids.insert(rule_set.id);
    selected.push_back(&rule_set);
  }
  return selected;
}

Result<std::string, std::string> apply_rule_sets_mihomo(std::string_view config,
                                                        const std::vector<RuleSet>& rule_sets) {
  if (rule_sets.empty()) return std::string(config);
  auto read = yaml::read_yaml_sorted(config);
  if (!read) return fail(kInvalidYaml);
  nlohmann::json document = std::move(*read);
  if (!document.is_object()) return fail(kNotObject);

  const std::vector<const RuleSet*> selected =
      KV_TRY(select_enabled_rule_sets(document, rule_sets));
  if (selected.empty()) return std::string(config);

  const auto present = document.find("rule-providers");
  if (present != document.end() && !present->is_object()) return fail(kProvidersNotObject);
  nlohmann::json& providers = document["rule-providers"];
  if (providers.is_null()) providers = nlohmann::json::object();

  nlohmann::json new_rules = nlohmann::json::array();
  for (const RuleSet* rule_set : selected) {
    std::string name = injected_rule_set_name(rule_set->id);
    if (providers.contains(name)) return fail(kProviderConflict);
    if (detail::holds_comma_or_control(rule_set->target)) return fail(kInvalidTarget);
    new_rules.push_back("RULE-SET," + name + "," + rule_set->target);
    providers.emplace(
        std::move(name),
        nlohmann::json{
            {"type", "inline"},
            {"behavior", std::string(store::rule_set_behavior_text(rule_set->behavior))},
            {"payload", rule_set->payload},
        });
  }

  const auto rules = document.find("rules");
  if (rules != document.end() && !rules->is_array()) return fail(kRulesNotList);
  nlohmann::json merged =
      prepend(std::move(new_rules), rules != document.end() ? &*rules : nullptr);
  document["rules"] = std::move(merged);

  auto text = yaml::write_yaml(document);
  if (!text) return fail(kEncodeFailed);
  return std::move(*text);
}

Result<std::string, std::string> apply_rule_sets_singbox(std::string_view config,
                                                         const std::vector<RuleSet>& rule_sets) {
  if (rule_sets.empty()) return std::string(config);
  auto read = json::parse(config);
  if (!read) return fail(kInvalidJson);
  nlohmann::json document = json::to_nlohmann(std::move(*read));
  if (!document.is_object()) return fail(kNotObject);

  const std::vector<const RuleSet*> selected =
      KV_TRY(select_enabled_rule_sets(document, rule_sets));
  if (selected.empty()) return std::string(config);

  const auto present = document.find("route");
  if (present != document.end() && !present->is_object()) return fail(kRouteNotObject);
  if (present == document.end()) document["route"] = nlohmann::json::object();

  nlohmann::json rule_set_list = nlohmann::json::array();
  {
    nlohmann::json& route = document["route"];
    const auto profile_sets = route.find("rule_set");
    if (profile_sets != route.end()) {
      if (!profile_sets->is_array()) return fail(kRuleSetNotList);
      rule_set_list = std::move(*profile_sets);
    }
  }

  nlohmann::json new_rules = nlohmann::json::array();
  for (const RuleSet* rule_set : selected) {
    const std::string name = injected_rule_set_name(rule_set->id);
    if (holds_tag(rule_set_list, name)) return fail(kRuleSetConflict);
    nlohmann::json headless = nlohmann::json::array();
    headless.get_ref<nlohmann::json::array_t&>().reserve(rule_set->payload.size());
    for (const std::string& entry : rule_set->payload) {
      headless.push_back(KV_TRY(convert_rule_set_entry(rule_set->behavior, entry)));
    }
    rule_set_list.push_back({{"type", "inline"}, {"tag", name}, {"rules", std::move(headless)}});
    nlohmann::json match = {{"rule_set", nlohmann::json::array({name})}};
    new_rules.push_back(
        KV_TRY(make_singbox_route_rule(document, std::move(match), rule_set->target)));
  }

  nlohmann::json& route = document["route"];
  const auto rules = route.find("rules");
  if (rules != route.end() && !rules->is_array()) return fail(kRouteRulesNotList);
  nlohmann::json merged = prepend(std::move(new_rules), rules != route.end() ? &*rules : nullptr);
  route["rule_set"] = std::move(rule_set_list);
  route["rules"] = std::move(merged);

  auto text = detail::dump_compact(document);
  if (!text) return fail(kEncodeFailed);
  return std::move(*text);
}

}  // namespace korvalen::rules
