#pragma once

// Which nodes of a source a custom group resolves to, and why it may fall short.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/store/routing_records.h"

namespace korvalen::groups {

// The members of one group against a node list: for a filter group the matching nodes in node
// order, for an explicit group its listed nodes in the user's order with the rest as missing.
struct GroupMembers {
  std::vector<std::string> members;
  std::vector<std::string> missing;  // explicit members that are not nodes; empty for a filter
  bool operator==(const GroupMembers&) const = default;
};

// What the editor shows for one group: `error` explains any shortfall; `members` and `missing`
// stay as far as they were worked out.
struct GroupResolution {
  std::vector<std::string> members;
  std::vector<std::string> missing;
  std::optional<std::string> error;
  bool operator==(const GroupResolution&) const = default;
};

// The nodes whose full Unicode lower-case form contains `lower_filter`, in node-list order.
std::vector<std::string> nodes_matching_filter(const std::vector<std::string>& nodes,
                                               std::string_view lower_filter);

// The filter is lower-cased whole and untrimmed: a filter that begins with a space matches only
// names holding that space.
GroupMembers select_group_members(const std::vector<std::string>& nodes, const store::Group& group);

// The message for a custom group named like one of the document's proxy groups (tested first)
// or like any of its proxies, whatever the proxy's type; nothing otherwise.
std::optional<std::string> find_group_name_conflict(const nlohmann::json& document,
                                                    std::string_view name);

// Whether "proxies" holds a mapping named `name` whose "type" is a built-in proxy type.
bool is_builtin_proxy(const nlohmann::json& document, std::string_view name);

// Resolves `group` against a Clash document for the editor; never fails otherwise.
GroupResolution resolve_custom_group_members(const nlohmann::json& document,
                                             const store::Group& group);

}  // namespace korvalen::groups
