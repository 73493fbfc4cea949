/*
 * Works out which nodes of one subscription document a custom group can use, or words the reason
 * it cannot be used. resolve_custom_group_members lists the document's nodes, checks the group's
 * name against the document, splits the stored selection into found and missing members, and only
 * then chooses an error. The document is only read, and nothing is kept between calls. An error
 * does not always mean an empty result: when explicit members are missing, the found names, the
 * missing names and the message are returned together.
 */
#include "korvalen/groups/group_members.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

#include "document_fields.h"
#include "korvalen/groups/source_nodes.h"
#include "korvalen/store/message_language.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/unicode.h"

namespace korvalen::groups {

namespace {

using store::Group;

constexpr text::Bilingual kClashesWithGroup{
    "Custom group \"{}\" conflicts with a subscription group of the same name; rename the "
    "custom group and update again",
    "自定义组「{}」与订阅分组重名，请修改自定义组名称后重新更新"};
constexpr text::Bilingual kClashesWithNode{
    "Custom group \"{}\" conflicts with a subscription node of the same name; rename the custom "
    "group and update again",
    "自定义组「{}」与订阅节点重名，请修改自定义组名称后重新更新"};
constexpr text::Bilingual kFilterMatchedNothing{
    "Custom group \"{}\" matched no available nodes with the current filter",
    "自定义组「{}」按当前过滤条件未匹配到可用节点"};
constexpr text::Bilingual kNoCandidates{"Custom group \"{}\" has no candidate nodes",
                                        "自定义组「{}」解析后没有候选节点"};
constexpr text::Bilingual kUnsupportedMembers{
    "Custom group \"{}\" contains unsupported members (nested groups and DIRECT are not "
    "supported)",
    "自定义组「{}」包含不支持的成员（不支持嵌套组或 DIRECT 候选）"};

// The two languages put the count and the name in opposite order.
std::string missing_nodes_message(std::size_t count, std::string_view name) {
  const std::string number = std::to_string(count);
  if (store::english_messages()) {
    return text::format_text(
        "{} node(s) in custom group \"{}\" are missing from the current subscription",
        {number, name});
  }
  return text::format_text("自定义组「{}」有 {} 个节点已不在当前订阅中", {name, number});
}

// A missing member that names something other than a plain server: the group itself, a
// built-in policy, another proxy group or a policy-type proxy. Engines either refuse these or
// give them a meaning the editor does not offer, so they are explained apart from nodes that
// simply left the subscription.
bool is_unsupported_member(const nlohmann::json& document, const Group& group,
                           std::string_view member) {
  // list_source_nodes leaves out proxies of a built-in type, so a member naming one arrives here
  // as missing although the document lists it; is_builtin_proxy is what recognises it.
  return member == group.name || is_builtin_policy_name(member) ||
         detail::lists_entry_named(detail::field(document, "proxy-groups"), "name", member) ||
         is_builtin_proxy(document, member);
}

}  // namespace

// Only the node side is lower-cased here, so the caller must pass a filter that already is. The
// filter is a plain substring, not a pattern: "hk" keeps "HK 01", returned in its original
// spelling and in subscription order. An empty filter matches every node.
std::vector<std::string> nodes_matching_filter(const std::vector<std::string>& nodes,
                                               std::string_view lower_filter) {
  std::vector<std::string> matching;
  for (const std::string& node : nodes) {
    if (text::to_lower_unicode(node).find(lower_filter) != std::string::npos) {
      matching.push_back(node);
    }
  }
  return matching;
}

// In filter mode the stored members are ignored and `missing` stays empty. In explicit mode both
// lists follow the order of group.members, not that of the subscription, and repeats are kept.
GroupMembers select_group_members(const std::vector<std::string>& nodes, const Group& group) {
  if (group.membership == store::GroupMembership::Filter) {
    return {nodes_matching_filter(nodes, text::to_lower_unicode(group.filter)), {}};
  }
  // The set holds views into `nodes`, which must not change while the set is in use.
  const std::unordered_set<std::string_view> node_names(nodes.begin(), nodes.end());
  GroupMembers selected;
  for (const std::string& member : group.members) {
    const bool is_node = node_names.contains(member);
    (is_node ? selected.members : selected.missing).push_back(member);
  }
  return selected;
}

// Searches the document's own lists rather than the result of list_source_nodes, so a proxy of a
// built-in type clashes too. A name found in both lists gets the group message; nullopt means the
// name is free.
std::optional<std::string> find_group_name_conflict(const nlohmann::json& document,
                                                    std::string_view name) {
  if (detail::lists_entry_named(detail::field(document, "proxy-groups"), "name", name)) {
    return text::format(kClashesWithGroup, {name});
  }
  if (detail::lists_entry_named(detail::field(document, "proxies"), "name", name)) {
    return text::format(kClashesWithNode, {name});
  }
  return std::nullopt;
}

bool is_builtin_proxy(const nlohmann::json& document, std::string_view name) {
  const nlohmann::json& proxies = detail::field(document, "proxies");
  if (!proxies.is_array()) return false;
  for (const nlohmann::json& proxy : proxies) {
    // An entry with the right name but another type does not end the search: a later entry of the
    // same name may still be a built-in one.
    if (!proxy.is_object() || !detail::text_equals(detail::field(proxy, "name"), name)) continue;
    const nlohmann::json& type = detail::field(proxy, "type");
    if (type.is_string() && std::ranges::find(kBuiltinProxyTypes, type.get<std::string>()) !=
                                kBuiltinProxyTypes.end()) {
      return true;
    }
  }
  return false;
}

// A result without an error has at least one member and nothing missing.
GroupResolution resolve_custom_group_members(const nlohmann::json& document, const Group& group) {
  auto nodes = list_source_nodes(document);
  if (!nodes) return {{}, {}, std::move(nodes).error()};
  if (auto conflict = find_group_name_conflict(document, group.name)) {
    return {{}, {}, std::move(conflict)};
  }

  GroupMembers selected = select_group_members(*nodes, group);
  if (group.membership == store::GroupMembership::Filter) {
    if (selected.members.empty()) {
      return {{}, {}, text::format(kFilterMatchedNothing, {group.name})};
    }
    return {std::move(selected.members), {}, std::nullopt};
  }
  // Each stored member lands in one of the two lists, so if both are empty the group's own member
  // list was empty.
  if (selected.missing.empty()) {
    if (selected.members.empty()) return {{}, {}, text::format(kNoCandidates, {group.name})};
    return {std::move(selected.members), {}, std::nullopt};
  }

  // One unsupported member decides the message for all. If group "Auto" misses "Auto" and "Old 1",
  // the unsupported message is given; if it misses only "Old 1", the message counts 1 missing
  // node.
  const bool unsupported = std::ranges::any_of(selected.missing, [&](const std::string& member) {
    return is_unsupported_member(document, group, member);
  });
  // The count is read here, before `missing` is moved into the result.
  std::string error = unsupported ? text::format(kUnsupportedMembers, {group.name})
                                  : missing_nodes_message(selected.missing.size(), group.name);
  return {std::move(selected.members), std::move(selected.missing), std::move(error)};
}

}  // namespace korvalen::groups
