/*
 * Puts a profile's custom groups and the flag emoji into a source, then checks that no group name
 * also belongs to something else. For mihomo the steps share one SourceDocument tree and run in a
 * fixed order: validate, inject, add flags, check names. A sing-box source is handled as text, and
 * its result is read again for the check. The names reported as injected travel from the injection
 * to the check, which would otherwise take each new group for a clash with itself.
 */
#include "korvalen/import/groups_and_flags.h"

#include <algorithm>
#include <utility>

#include "korvalen/groups/group_validation.h"
#include "korvalen/import/flag_emoji.h"
#include "korvalen/json/json_reader.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::import {

namespace {

using render::RenderError;

constexpr text::Bilingual kInvalidRenderedSource{"Invalid rendered source", "渲染后配置无效"};
constexpr text::Bilingual kClashAfterFlags{
    "Custom group \"{}\" conflicts with a subscription node or group after flag enrichment; "
    "rename the custom group and update",
    "旗帜补全后自定义组「{}」与订阅节点或分组重名，请修改自定义组名称后重新更新"};

// The same walk over either tree: JSON text read by the strict reader, anything else by the
// YAML reader.
const json::Value* json_member(const json::Value& value, std::string_view key) {
  return value.is_object() ? value.find(key) : nullptr;
}

// Accepts a null list, so the result of json_member can be passed straight in. Entries without a
// string under `key` are passed over, not reported.
void append_texts(const json::Value* list, std::string_view key, std::vector<std::string>& names) {
  if (list == nullptr || !list->is_array()) return;
  for (const json::Value& entry : list->items) {
    const json::Value* text = json_member(entry, key);
    if (text != nullptr && text->is_string()) names.push_back(text->string);
  }
}

// Repeated names are kept, because check_name_clashes counts how often each occurs.
std::vector<std::string> counted_names(const json::Value& root) {
  std::vector<std::string> names;
  const json::Value* outbounds = json_member(root, "outbounds");
  // Outbound tags are read only when "proxies" is absent and "outbounds" is an array; otherwise
  // the names come from both Clash lists, which share one count.
  if (root.is_object() && root.find("proxies") == nullptr && outbounds != nullptr &&
      outbounds->is_array()) {
    append_texts(outbounds, "tag", names);
    return names;
  }
  append_texts(json_member(root, "proxies"), "name", names);
  append_texts(json_member(root, "proxy-groups"), "name", names);
  return names;
}

// Unwraps tags on the mapping and on the member, so a tagged value is read like a plain one. The
// pointer leads into the tree and is valid only while the tree is.
const yaml::Node* yaml_member(const yaml::Node& value, std::string_view key) {
  const yaml::Node& mapping = value.untagged();
  if (!mapping.is_mapping()) return nullptr;
  const yaml::Node* member = mapping.find(key);
  return member == nullptr ? nullptr : &member->untagged();
}

void append_texts(const yaml::Node* list, std::string_view key, std::vector<std::string>& names) {
  if (list == nullptr || !list->is_sequence()) return;
  for (const yaml::Node& entry : list->items()) {
    const yaml::Node* text = yaml_member(entry, key);
    if (text != nullptr && text->is_string()) names.push_back(text->as_string());
  }
}

// Has to pick names by the same rule as the JSON overload, or the outcome of the check would
// depend on which reader accepted the text.
std::vector<std::string> counted_names(const yaml::Node& root) {
  std::vector<std::string> names;
  const yaml::Node* outbounds = yaml_member(root, "outbounds");
  if (root.untagged().is_mapping() && yaml_member(root, "proxies") == nullptr &&
      outbounds != nullptr && outbounds->is_sequence()) {
    append_texts(outbounds, "tag", names);
    return names;
  }
  append_texts(yaml_member(root, "proxies"), "name", names);
  append_texts(yaml_member(root, "proxy-groups"), "name", names);
  return names;
}

// YAML is tried only on text the JSON reader refuses, and an error is returned only when both
// readers fail.
Result<std::vector<std::string>, RenderError> names_in(std::string_view text) {
  if (auto parsed = json::parse(text)) return counted_names(*parsed);
  if (auto parsed = yaml::read_yaml(text, yaml::kConfigReadLimits)) return counted_names(*parsed);
  return unexpected(RenderError::message(text::pick(kInvalidRenderedSource)));
}

}  // namespace

namespace {

Result<void, RenderError> check_name_clashes(const std::vector<std::string>& names,
                                             std::string_view profile_id,
                                             const std::vector<store::Group>& groups,
                                             const std::set<std::string>& injected) {
  for (const store::Group& group : groups) {
    if (group.profile_id != profile_id) continue;
    // An injected group is in `names` once by right, so one occurrence passes and two fail. For a
    // group that was not injected the allowance is 0, and a single occurrence is already a clash.
    const auto allowed = injected.contains(group.name) ? 1 : 0;
    if (std::ranges::count(names, group.name) > allowed) {
      return unexpected(RenderError::message(text::format(kClashAfterFlags, {group.name})));
    }
  }
  return {};
}

}  // namespace

Result<void, RenderError> check_custom_group_name_clashes(std::string_view text,
                                                          std::string_view profile_id,
                                                          const std::vector<store::Group>& groups,
                                                          const std::set<std::string>& injected) {
  // Returns before reading the text, so a text that cannot be parsed is an error only for a
  // profile with custom groups.
  if (!groups::has_custom_groups(groups, profile_id)) return {};
  return check_name_clashes(KV_TRY(names_in(text)), profile_id, groups, injected);
}

Result<std::vector<groups::DegradedGroup>, RenderError> apply_groups_and_flags(
    render::SourceDocument& source, std::string_view profile_id, const store::StoreSchema& store) {
  const std::vector<store::Group>& custom_groups = store.custom_groups;
  const bool owns_groups = groups::has_custom_groups(custom_groups, profile_id);
  groups::InjectedGroups injected;
  if (owns_groups) {
    // Validates the groups of all profiles, so a bad group in another profile stops this one too.
    if (auto valid = groups::validate_custom_groups(custom_groups); !valid) {
      return unexpected(RenderError::message(std::move(valid).error()));
    }
    auto tree = source.tree();
    if (!tree) return unexpected(RenderError::message(text::pick(groups::kInvalidSourceMessage)));
    auto applied = groups::inject_custom_groups_mihomo(**tree, profile_id, custom_groups);
    if (!applied) return unexpected(RenderError::message(std::move(applied).error()));
    injected = std::move(*applied);
    // Reported only when a group was really added, so that a source left alone need not be written
    // out again.
    if (!injected.injected.empty()) {
      source.changed([](const std::string&) {
        return RenderError::message(text::pick(groups::kGroupSerializationFailed));
      });
    }
  }
  if (store.engine.flag_emoji) {
    auto tree = source.tree();
    if (!tree) return unexpected(render::render_error_from_yaml(tree.error()));
    enrich_flag_emoji(**tree);
    source.changed([](const std::string& error) { return RenderError::invalid_yaml(error); });
  }
  // This has to follow the flags: flag_proxy_names compares a flagged name only with other
  // proxies, so a node's new name, the flag, '|' and the old name, can equal the name of a group.
  if (owns_groups) {
    auto tree = source.tree();
    if (!tree) return unexpected(RenderError::message(text::pick(kInvalidRenderedSource)));
    KV_TRY_VOID(
        check_name_clashes(counted_names(**tree), profile_id, custom_groups, injected.injected));
  }
  // A member of a local is not moved implicitly on return, so without std::move the list would be
  // copied.
  return std::move(injected.degraded);
}

// The same check for a document that is already parsed. Only sing-box outbounds are counted: a
// document with "proxies", or without an "outbounds" array, gives no names and passes.
Result<void, RenderError> check_native_group_name_clashes(const nlohmann::json& document,
                                                          std::string_view profile_id,
                                                          const std::vector<store::Group>& groups,
                                                          const std::set<std::string>& injected) {
  if (!groups::has_custom_groups(groups, profile_id)) return {};
  std::vector<std::string> names;
  const auto outbounds = document.is_object() ? document.find("outbounds") : document.end();
  if (outbounds != document.end() && outbounds->is_array() && !document.contains("proxies")) {
    for (const nlohmann::json& outbound : *outbounds) {
      const auto tag = outbound.is_object() ? outbound.find("tag") : outbound.end();
      if (tag != outbound.end() && tag->is_string()) names.push_back(tag->get<std::string>());
    }
  }
  return check_name_clashes(names, profile_id, groups, injected);
}

Result<GroupsAndFlags, RenderError> apply_groups_and_flags(std::string source,
                                                           std::string_view profile_id,
                                                           const store::StoreSchema& store,
                                                           bool native_singbox) {
  if (!native_singbox) {
    render::SourceDocument document(std::move(source));
    std::vector<groups::DegradedGroup> degraded =
        KV_TRY(apply_groups_and_flags(document, profile_id, store));
    // If the text still matches the document, it is handed back as it stands instead of being
    // written from the tree.
    if (document.text_current()) {
      return GroupsAndFlags{std::move(document.current_text()), std::move(degraded)};
    }
    auto text = document.text();
    if (!text) return unexpected(document.write_failure()(text.error().to_string()));
    return GroupsAndFlags{std::move(*text), std::move(degraded)};
  }
  // The flag_emoji setting is not consulted on this path.
  auto applied =
      groups::apply_custom_groups_singbox(std::move(source), profile_id, store.custom_groups);
  if (!applied) return unexpected(RenderError::message(std::move(applied).error()));
  // Must run before the return below, which moves the config away.
  KV_TRY_VOID(check_custom_group_name_clashes(applied->config, profile_id, store.custom_groups,
                                              applied->injected));
  return GroupsAndFlags{std::move(applied->config), std::move(applied->degraded)};
}

}  // namespace korvalen::import
