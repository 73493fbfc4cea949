/*
 * Adds the custom policy groups of one profile to a mihomo or a sing-box configuration. The apply
 * functions work on text: they parse it, let the matching inject function change the document, and
 * write it back only if a group went in; otherwise the source text is returned as it came. Both
 * inject functions run build_entries with their own conflict test and entry builder, and add
 * entries to the document only once all of them are built. Groups that lost members are reported
 * as degraded beside the result, while a name conflict fails the whole call.
 */
#include "korvalen/groups/group_injection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <utility>

#include "document_fields.h"
#include "korvalen/groups/group_members.h"
#include "korvalen/groups/group_validation.h"
#include "korvalen/groups/source_nodes.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::groups {

namespace {

using nlohmann::json;
using store::Group;

constexpr text::Bilingual kInvalidSourceGroups{"Invalid source groups", "来源策略组格式无效"};
constexpr text::Bilingual kNotSingBox{
    "Native sing-box config has no outbounds array or route object",
    "原生 sing-box 配置缺少 outbounds 数组或 route 对象"};
constexpr text::Bilingual kClashesWithOutbound{
    "Custom group \"{}\" conflicts with a native sing-box outbound; rename the custom group and "
    "update again",
    "自定义组「{}」与原生 sing-box 出站重名，请修改自定义组名称后重新更新"};

// Outbound types that route by policy or select among others rather than reach a server.
constexpr std::array<std::string_view, 6> kNonNodeOutboundTypes = {
    "dns", "block", "direct", "urltest", "selector", "compatible"};

using ConflictTest = std::function<std::optional<std::string>(std::string_view name)>;
using EntryBuilder = std::function<json(const Group& group, std::vector<std::string> members)>;

// A group can be in both lists: one with some members missing is kept and also reported as
// degraded. The injected names are those of the kept entries.
struct Entries {
  std::vector<json> kept;
  std::vector<DegradedGroup> degraded;
  std::set<std::string> injected;
};

// The pointers refer into `groups`, which must stay alive and unchanged while they are used. The
// order of the list is kept and becomes the order of the added entries.
std::vector<const Group*> groups_of_profile(const std::vector<Group>& groups,
                                            std::string_view profile_id) {
  std::vector<const Group*> taken;
  for (const Group& group : groups) {
    if (group.profile_id == profile_id) taken.push_back(&group);
  }
  return taken;
}

// A group without members is reported and left out rather than failing the render, so one
// vanished node does not take the whole profile down with it.
Result<Entries, std::string> build_entries(const std::vector<const Group*>& taken,
                                           const std::vector<std::string>& nodes,
                                           const ConflictTest& conflict,
                                           const EntryBuilder& build) {
  Entries entries;
  for (const Group* group : taken) {
    // The name is tested before the members are chosen, so a clash fails the render even for a
    // group that would have been skipped.
    if (auto message = conflict(group->name)) return unexpected(std::move(*message));
    GroupMembers selected = select_group_members(nodes, *group);
    // With members [A] and missing [B] the group is reported with skipped false and still built
    // from A. With no members it is reported with skipped true, even if nothing is listed as
    // missing.
    const bool skipped = selected.members.empty();
    if (skipped || !selected.missing.empty()) {
      entries.degraded.push_back({group->id, group->name, std::move(selected.missing), skipped});
    }
    if (skipped) continue;
    entries.kept.push_back(build(*group, std::move(selected.members)));
    entries.injected.insert(group->name);
  }
  return entries;
}

// A select group carries no test settings; the other kind needs a URL, an interval and a
// tolerance. The interval stays a bare number here, unlike in singbox_entry.
json mihomo_entry(const Group& group, std::vector<std::string> members) {
  json entry = {{"name", group.name}, {"proxies", std::move(members)}};
  if (group.kind == store::GroupKind::Select) {
    entry["type"] = "select";
    return entry;
  }
  entry["type"] = "url-test";
  entry["url"] = group.url;
  entry["interval"] = group.interval;
  entry["tolerance"] = group.tolerance;
  return entry;
}

json singbox_entry(const Group& group, std::vector<std::string> members) {
  json entry = {{"tag", group.name}, {"outbounds", std::move(members)}};
  if (group.kind == store::GroupKind::Select) {
    entry["type"] = "selector";
    return entry;
  }
  entry["type"] = "urltest";
  entry["url"] = group.url;
  // sing-box reads durations as text with a unit, so 300 becomes "300s".
  entry["interval"] = std::to_string(group.interval) + "s";
  entry["tolerance"] = group.tolerance;
  return entry;
}

// The tags of the outbounds that reach a server, first place kept.
std::vector<std::string> singbox_nodes(const json& outbounds) {
  std::vector<std::string> nodes;
  // The views point into the strings of `outbounds`, not into `nodes`, whose strings move when the
  // vector grows.
  std::set<std::string_view> seen;
  for (const json& outbound : outbounds) {
    const json& tag = detail::field(outbound, "tag");
    const json& type = detail::field(outbound, "type");
    // An entry that is not a mapping reads as null for both fields and is passed over here.
    if (!tag.is_string() || !type.is_string()) continue;
    const auto& name = tag.get_ref<const std::string&>();
    if (name.empty() || is_builtin_policy_name(name)) continue;
    if (std::ranges::find(kNonNodeOutboundTypes, type.get_ref<const std::string&>()) !=
        kNonNodeOutboundTypes.end()) {
      continue;
    }
    // For a direct "D", a vmess "A", a selector "G" and a second vmess "A", the result is just
    // "A".
    if (seen.insert(name).second) nodes.push_back(name);
  }
  return nodes;
}

// JSON has no form for infinities and NaN (a YAML source may hold them); writing them as null
// would change the configuration's meaning without a word.
bool has_non_finite_number(const json& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (!value.is_structured()) return false;
  // Iterating a mapping visits its values, so nested mappings and lists are searched alike.
  for (const json& item : value) {
    if (has_non_finite_number(item)) return true;
  }
  return false;
}

// The number test has to come first because dump writes a non-finite number as null without an
// error. The strict handler makes dump throw on text that is not valid UTF-8, which becomes the
// same failure message.
Result<std::string, std::string> write_compact_json(const json& document) {
  if (has_non_finite_number(document)) return unexpected(text::pick(kGroupSerializationFailed));
  try {
    return document.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return unexpected(text::pick(kGroupSerializationFailed));
  }
}

}  // namespace

// Lets the apply functions return the source without parsing it when the profile has no groups.
bool has_custom_groups(const std::vector<Group>& groups, std::string_view profile_id) {
  return std::ranges::any_of(groups,
                             [&](const Group& group) { return group.profile_id == profile_id; });
}

Result<InjectedGroups, std::string> inject_custom_groups_mihomo(yaml::Node& document,
                                                                std::string_view profile_id,
                                                                const std::vector<Group>& groups) {
  const std::vector<const Group*> taken = groups_of_profile(groups, profile_id);
  if (taken.empty()) return InjectedGroups{};
  KV_TRY_VOID(validate_custom_groups(groups));

  // The checks read the sorted tree; the entries go into the ordered one, whose key order stays.
  auto sorted = yaml::to_sorted(document);
  // The sorted tree is a separate copy, so names are checked against the source as it was before
  // any entry is added.
  if (!sorted) return unexpected(text::pick(kInvalidSourceMessage));
  const std::vector<std::string> nodes = KV_TRY(list_source_nodes(*sorted));
  Entries entries = KV_TRY(build_entries(
      taken, nodes, [&](std::string_view name) { return find_group_name_conflict(*sorted, name); },
      mihomo_entry));
  // Returning before the document is touched keeps an empty "proxy-groups" from being added. The
  // empty set of injected names tells the caller that nothing changed.
  if (entries.kept.empty()) return InjectedGroups{std::move(entries.degraded), {}};

  yaml::Node& root = document.untagged();
  // Only an absent list is created. One that is present but not a sequence is refused below,
  // before anything has been added to the document.
  if (root.find("proxy-groups") == nullptr) root.set("proxy-groups", yaml::Node::sequence());
  yaml::Node& proxy_groups = root.find("proxy-groups")->untagged();
  if (!proxy_groups.is_sequence()) return unexpected(text::pick(kInvalidSourceGroups));
  for (const json& entry : entries.kept) proxy_groups.items().push_back(yaml::from_sorted(entry));
  return InjectedGroups{std::move(entries.degraded), std::move(entries.injected)};
}

Result<InjectedGroups, std::string> inject_custom_groups_singbox(json& root,
                                                                 std::string_view profile_id,
                                                                 const std::vector<Group>& groups) {
  const std::vector<const Group*> taken = groups_of_profile(groups, profile_id);
  if (taken.empty()) return InjectedGroups{};
  KV_TRY_VOID(validate_custom_groups(groups));

  // "route" present as null is no route object either: the rules steps after this one write
  // into it.
  const bool shaped = detail::field(root, "outbounds").is_array() &&
                      (!root.contains("route") || root["route"].is_object());
  // The order of the tests matters: an "outbounds" array proves that root is a mapping, so
  // indexing it cannot throw, and the contains test keeps the indexing from adding a null "route".
  if (!shaped) return unexpected(text::pick(kNotSingBox));
  json& outbounds = root["outbounds"];

  // Collected before any entry is added, so custom groups are offered the source's servers and not
  // one another.
  const std::vector<std::string> nodes = singbox_nodes(outbounds);
  const auto conflict = [&](std::string_view name) -> std::optional<std::string> {
    // Compares with the tags of all outbounds, including the selectors and direct ones that
    // singbox_nodes leaves out, because a tag must be unique in the whole list.
    if (detail::lists_entry_named(outbounds, "tag", name)) {
      return text::format(kClashesWithOutbound, {name});
    }
    return std::nullopt;
  };
  Entries entries = KV_TRY(build_entries(taken, nodes, conflict, singbox_entry));
  if (entries.kept.empty()) return InjectedGroups{std::move(entries.degraded), {}};

  for (json& entry : entries.kept) outbounds.push_back(std::move(entry));
  // On this failure root already holds the new entries, so the caller must discard it.
  if (has_non_finite_number(root)) return unexpected(text::pick(kGroupSerializationFailed));
  return InjectedGroups{std::move(entries.degraded), std::move(entries.injected)};
}

Result<AppliedCustomGroups, std::string> apply_custom_groups_mihomo(
    std::string source, std::string_view profile_id, const std::vector<Group>& groups) {
  if (!has_custom_groups(groups, profile_id)) return AppliedCustomGroups{std::move(source), {}, {}};
  // Validating before the parse reports a bad group ahead of an unreadable source. The inject
  // function validates again because it can also be called on its own.
  KV_TRY_VOID(validate_custom_groups(groups));
  auto document = yaml::read_yaml(source, yaml::kConfigReadLimits);
  if (!document) return unexpected(text::pick(kInvalidSourceMessage));
  InjectedGroups injected = KV_TRY(inject_custom_groups_mihomo(*document, profile_id, groups));
  // The text is returned byte for byte instead of being rewritten, and the skipped groups are
  // still reported.
  if (injected.injected.empty()) {
    return AppliedCustomGroups{std::move(source), std::move(injected.degraded), {}};
  }
  auto written = yaml::write_yaml(*document);
  if (!written) return unexpected(text::pick(kGroupSerializationFailed));
  return AppliedCustomGroups{std::move(*written), std::move(injected.degraded),
                             std::move(injected.injected)};
}

// Reads the source with the YAML reader, which takes JSON as well, and writes JSON on one line.
// The sorted tree does not keep key order, so a rewritten configuration has its keys in
// alphabetical order, unlike the mihomo path, which edits the ordered document.
Result<AppliedCustomGroups, std::string> apply_custom_groups_singbox(
    std::string source, std::string_view profile_id, const std::vector<Group>& groups) {
  if (!has_custom_groups(groups, profile_id)) return AppliedCustomGroups{std::move(source), {}, {}};
  KV_TRY_VOID(validate_custom_groups(groups));
  auto document = yaml::read_yaml_sorted(source, yaml::kConfigReadLimits);
  if (!document) return unexpected(text::pick(kInvalidSourceMessage));
  InjectedGroups injected = KV_TRY(inject_custom_groups_singbox(*document, profile_id, groups));
  if (injected.injected.empty()) {
    return AppliedCustomGroups{std::move(source), std::move(injected.degraded), {}};
  }
  std::string written = KV_TRY(write_compact_json(*document));
  return AppliedCustomGroups{std::move(written), std::move(injected.degraded),
                             std::move(injected.injected)};
}

}  // namespace korvalen::groups
