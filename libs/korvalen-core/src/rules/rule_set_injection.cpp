/*
 * Puts enabled rule sets into a profile for one of two engines: a YAML document for mihomo or a
 * JSON document for sing-box. Both paths first select the sets whose target is an outbound name of
 * the document, then add one inline definition per set plus one routing rule that refers to it,
 * and place the new rules ahead of the profile's own. The document overloads edit in place and
 * return whether anything was added; the text overloads parse, call them and write the result. A
 * document left by a failure may be half changed.
 */
#include "korvalen/rules/rule_set_injection.h"

#include <memory>
#include <unordered_set>
#include <utility>

#include "korvalen/json/json_reader.h"
#include "korvalen/json/json_to_nlohmann.h"
#include "korvalen/render/target_names.h"
#include "korvalen/rules/checked_payloads.h"
#include "korvalen/rules/inline_rule_lists.h"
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
constexpr text::Bilingual kInvalidTarget{"Invalid rule target", "规则目标无效"};

constexpr std::size_t kMaxIdBytes = 80;

// Works for each Result here whose error is a string; one of the message's two language texts
// becomes the error.
Unexpected<std::string> fail(const text::Bilingual& message) {
  return unexpected(text::pick(message));
}

// The id becomes part of a provider name and a tag; these characters are safe in both engines.
bool is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  for (const char c : id) {
    // A comma is refused among the rest, which keeps the id from splitting the comma-separated
    // RULE-SET line it is put into.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The new rules, then the rules the document held.
nlohmann::json prepend(nlohmann::json new_rules, nlohmann::json* existing) {
  // Null stands for a profile without rules. Otherwise both values must be arrays, since get_ref
  // throws on another type; the caller checks the profile's list before it calls.
  if (existing == nullptr) return new_rules;
  auto& items = new_rules.get_ref<nlohmann::json::array_t&>();
  auto& old = existing->get_ref<nlohmann::json::array_t&>();
  items.reserve(items.size() + old.size());
  // The elements are moved, so the old array holds emptied values until the caller overwrites it.
  for (nlohmann::json& item : old) items.push_back(std::move(item));
  return new_rules;
}

// True only for the bare {"action": "resolve"}. A step with a second key, such as a match
// condition or a server, does something narrower or different and does not count.
bool is_resolve_step(const nlohmann::json& rule) {
  return rule.is_object() && rule.size() == 1 && rule.contains("action") &&
         rule["action"] == "resolve";
}

// Elements that are not objects, or whose tag is missing or not a string, cannot clash with a name
// and are passed over.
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

// The prefix keeps injected names apart from the profile's own: id "ads" gives
// "korvalen-ruleset-ads". Both engines use this one name for the definition and for the rule that
// refers to it, so the two must not be built differently.
std::string injected_rule_set_name(std::string_view id) {
  return "korvalen-ruleset-" + std::string(id);
}

namespace {

using Checked = std::vector<std::shared_ptr<const CheckedPayload>>;

// The selection of select_enabled_rule_sets among `names`; each selected set's checked entries
// go to `checked` in the same order, with `form` made.
Result<std::vector<const RuleSet*>, std::string> select_rule_sets(
    const std::vector<std::string>& name_list, const std::vector<RuleSet>& rule_sets,
    CheckedPayload::Form form, Checked* checked = nullptr) {
  keep_checked_payloads(rule_sets);
  // Both sets hold views, of `name_list` and of the ids in `rule_sets`. The result points into
  // `rule_sets` alone, so a temporary name list is fine, but the rule sets must stay alive and
  // unmoved while the result is used.
  const std::unordered_set<std::string_view> names(name_list.begin(), name_list.end());
  std::unordered_set<std::string_view> ids;
  std::vector<const RuleSet*> selected;
  for (const RuleSet& rule_set : rule_sets) {
    // This test comes before the checks, so a disabled set, or one whose target the profile lacks,
    // cannot make the call fail, even with a bad id or no entries. Duplicate ids count only among
    // the selected sets.
    if (!rule_set.enabled || !names.contains(rule_set.target)) continue;
    if (!is_valid_id(rule_set.id) || ids.contains(rule_set.id)) return fail(kBadId);
    if (rule_set.payload.empty()) return fail(kNoEntries);
    auto payload = KV_TRY(checked_payload(rule_set, form));
    // Pushed once per selected set, so checked[i] belongs to selected[i]; the callers index both
    // with one counter.
    if (checked != nullptr) checked->push_back(std::move(payload));
    ids.insert(rule_set.id);
    selected.push_back(&rule_set);
  }
  return selected;
}

// With `items`, the payload is the placeholder of those items in `lists`.
yaml::Node provider_entry(const RuleSet& rule_set, yaml::SplicedLists* lists,
                          std::shared_ptr<const yaml::SplicedLists::List> items) {
  yaml::Node provider = yaml::Node::mapping();
  provider.set("type", yaml::Node::string("inline"));
  provider.set("behavior",
               yaml::Node::string(std::string(store::rule_set_behavior_text(rule_set.behavior))));
  if (lists != nullptr) {
    provider.set("payload", lists->add(std::move(items)));
    return provider;
  }
  // Without `lists` every cached entry is copied into a string node of its own.
  std::vector<yaml::Node> payload;
  payload.reserve(rule_set.payload.size());
  for (const std::string& entry : rule_set.payload) payload.push_back(yaml::Node::string(entry));
  provider.set("payload", yaml::Node::sequence(std::move(payload)));
  return provider;
}

}  // namespace

Result<std::vector<const RuleSet*>, std::string> select_enabled_rule_sets(
    const nlohmann::json& config, const std::vector<RuleSet>& rule_sets) {
  return select_rule_sets(render::collect_outbound_names(config), rule_sets,
                          CheckedPayload::Form::None);
}

// False means that no set was selected and nothing was added. When `lists` is given, the document
// holds placeholders for the payloads and has to be written together with it.
Result<bool, std::string> apply_rule_sets_mihomo(yaml::Node& document,
                                                 const std::vector<RuleSet>& rule_sets,
                                                 yaml::SplicedLists* lists) {
  if (rule_sets.empty()) return false;
  if (!yaml::check_sorted_form(document)) return fail(kInvalidYaml);
  yaml::Node& root = document.untagged();
  if (!root.is_mapping()) return fail(kNotObject);

  Checked checked;
  const std::vector<const RuleSet*> selected = KV_TRY(select_rule_sets(
      render::collect_outbound_names(root), rule_sets,
      lists != nullptr ? CheckedPayload::Form::YamlItems : CheckedPayload::Form::None, &checked));
  if (selected.empty()) return false;

  if (const yaml::Node* present = root.find("rule-providers");
      present != nullptr && !present->untagged().is_mapping()) {
    return fail(kProvidersNotObject);
  }
  // The mapping is created only once a set is known to be selected. It is looked up again
  // afterwards because the earlier lookup may have found nothing.
  if (root.find("rule-providers") == nullptr) root.set("rule-providers", yaml::Node::mapping());
  yaml::Node& providers = root.find("rule-providers")->untagged();

  std::vector<yaml::Node> new_rules;
  new_rules.reserve(selected.size());
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const RuleSet* rule_set = selected[i];
    std::string name = injected_rule_set_name(rule_set->id);
    // Ids are unique by now, so a hit here is a provider that the profile brought along.
    if (providers.find(name) != nullptr) return fail(kProviderConflict);
    // The target is the last field of a comma-separated line; a comma inside it would be read as
    // the start of another field.
    if (detail::holds_comma_or_control(rule_set->target)) return fail(kInvalidTarget);
    // Id "ads" with target "Proxy" gives "RULE-SET,korvalen-ruleset-ads,Proxy". The name is copied
    // here first, because the next statement moves it away.
    new_rules.push_back(yaml::Node::string("RULE-SET," + name + "," + rule_set->target));
    providers.members().emplace_back(
        yaml::Node::string(std::move(name)),
        provider_entry(*rule_set, lists, lists != nullptr ? checked[i]->yaml_items() : nullptr));
  }

  yaml::Node* rules = root.find("rules");
  if (rules != nullptr && !rules->untagged().is_sequence()) return fail(kRulesNotList);
  if (rules == nullptr) {
    root.set("rules", yaml::Node::sequence(std::move(new_rules)));
  } else {
    auto& items = rules->untagged().items();
    // mihomo takes the first rule that matches, so the injected rules go to the front, in the
    // order of `rule_sets`; behind a catch-all rule they would have no effect.
    items.insert(items.begin(), std::make_move_iterator(new_rules.begin()),
                 std::make_move_iterator(new_rules.end()));
  }
  return true;
}

Result<std::string, std::string> apply_rule_sets_mihomo(std::string_view config,
                                                        const std::vector<RuleSet>& rule_sets) {
  if (rule_sets.empty()) return std::string(config);
  auto document = yaml::read_yaml(config, yaml::kConfigReadLimits);
  if (!document) return fail(kInvalidYaml);
  // When no set applies, the caller gets its own text back byte for byte, not a rewritten form of
  // it.
  if (!KV_TRY(apply_rule_sets_mihomo(*document, rule_sets))) return std::string(config);
  auto text = yaml::write_yaml(*document);
  if (!text) return fail(kRuleSetEncodeFailed);
  return std::move(*text);
}

// Same contract as the mihomo form, except that `lists` is required: the rules of each set stay in
// it and the document refers to them.
Result<bool, std::string> apply_rule_sets_singbox(nlohmann::json& document,
                                                  const std::vector<RuleSet>& rule_sets,
                                                  InlineRuleLists& lists) {
  if (rule_sets.empty()) return false;
  if (!document.is_object()) return fail(kNotObject);

  Checked checked;
  const std::vector<const RuleSet*> selected =
      KV_TRY(select_rule_sets(render::collect_outbound_names(document), rule_sets,
                              CheckedPayload::Form::HeadlessRules, &checked));
  if (selected.empty()) return false;

  const auto present = document.find("route");
  if (present != document.end() && !present->is_object()) return fail(kRouteNotObject);
  if (present == document.end()) document["route"] = nlohmann::json::object();

  nlohmann::json rule_set_list = nlohmann::json::array();
  {
    nlohmann::json& route = document["route"];
    const auto profile_sets = route.find("rule_set");
    if (profile_sets != route.end()) {
      if (!profile_sets->is_array()) return fail(kRuleSetNotList);
      // Taken out of the document so that new entries can be appended to a local list; the
      // profile's key holds null until the list is put back at the end. An error return in between
      // leaves it that way.
      rule_set_list = std::move(*profile_sets);
    }
  }

  nlohmann::json new_rules = nlohmann::json::array();
  bool resolving = false;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const RuleSet* rule_set = selected[i];
    const std::string name = injected_rule_set_name(rule_set->id);
    if (holds_tag(rule_set_list, name)) return fail(kRuleSetConflict);
    // mihomo matches a name by its address for a RULE-SET rule whose set holds IP ranges;
    // sing-box's ranges see the address once a "resolve" action has looked it up (with the
    // costs the conversion names where it writes its own).
    std::shared_ptr<const HeadlessRuleList> rules = checked[i]->headless_rules();
    // One lookup step serves all later sets, and it goes directly before the first set that needs
    // it. With a domain set A and IP sets B and C the order is A, resolve, B, C, so a name matched
    // by A is routed without a lookup. Source ranges do not ask for one, as the source is an
    // address already.
    if (!resolving && rules->holds_key("ip_cidr")) {
      new_rules.push_back({{"action", "resolve"}});
      resolving = true;
    }
    rule_set_list.push_back(
        {{"type", "inline"}, {"tag", name}, {"rules", lists.add(std::move(rules))}});
    // The double braces make an object and the explicit array keeps the single name in a list:
    // {"rule_set": ["korvalen-ruleset-ads"]}.
    nlohmann::json match = {{"rule_set", nlohmann::json::array({name})}};
    new_rules.push_back(
        KV_TRY(make_singbox_route_rule(document, std::move(match), rule_set->target)));
  }

  nlohmann::json& route = document["route"];
  const auto rules = route.find("rules");
  if (rules != route.end() && !rules->is_array()) return fail(kRouteRulesNotList);
  // A name is looked up once: the profile's own lookup behind these sets would only repeat it.
  if (resolving && rules != route.end()) {
    // Has to run before the lists are joined, or it would remove the step added above as well.
    std::erase_if(rules->get_ref<nlohmann::json::array_t&>(), is_resolve_step);
  }
  nlohmann::json merged = prepend(std::move(new_rules), rules != route.end() ? &*rules : nullptr);
  // From here nothing can fail: both lists are complete, and the assignments replace the values
  // that were moved from.
  route["rule_set"] = std::move(rule_set_list);
  route["rules"] = std::move(merged);
  return true;
}

Result<std::string, std::string> apply_rule_sets_singbox(std::string_view config,
                                                         const std::vector<RuleSet>& rule_sets) {
  if (rule_sets.empty()) return std::string(config);
  auto read = json::parse(config);
  if (!read) return fail(kInvalidJson);
  nlohmann::json document = json::to_nlohmann(std::move(*read));
  // Has to outlive the edit, since the document's rule lists are written out through it below.
  InlineRuleLists lists;
  if (!KV_TRY(apply_rule_sets_singbox(document, rule_sets, lists))) return std::string(config);
  auto text = lists.write(document, false);
  if (!text) return fail(kRuleSetEncodeFailed);
  return std::move(*text);
}

}  // namespace korvalen::rules
