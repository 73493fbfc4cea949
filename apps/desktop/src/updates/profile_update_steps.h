#pragma once

// The store work a subscription update commits: storing fetched content into a profile,
// recording a successful outcome, counting how the node list changed, and the wording of the
// notice about custom groups an update degraded. Texts are in the message language of the moment
// they are made.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"
#include "korvalen/groups/group_injection.h"
#include "korvalen/store/profile_records.h"
#include "korvalen/store/store_persistence.h"
#include "korvalen/store/store_schema.h"

namespace korvalen::desktop {

// Node name to its whole definition, ordered by name.
using NodeMap = std::map<std::string, nlohmann::json>;

// The nodes of a profile text: its top-level "proxies" sequence, every element a mapping with a
// text "name" (a later element of the same name wins). None when the text does not read, has no
// such sequence or any element breaks the rule.
std::optional<NodeMap> collect_proxies_by_name(std::string_view text);

// Added, removed and changed (same name, different definition) nodes from `before` to `after`.
store::NodeChanges count_node_changes(const NodeMap& before, const NodeMap& after);

// What one update stores, shared by the change and the commit of its configuration change.
struct ProfileContent {
  std::string profile_id;
  std::string content;
  std::uint64_t updated_at = 0;  // Unix seconds
  std::optional<store::TrafficInfo> traffic;
  bool safe_mode = false;  // custom groups are checked without overrides when set
};

// Stores the content, update time and traffic figures into the profile, then checks that its
// custom groups can still be applied (degradations are no error here).
Result<void, std::string> apply_profile_content(const ProfileContent& content,
                                                store::StoreSchema& store);

// Records {ok, changes, at now} as the profile's last update on a copy of `live` and saves it
// (no snapshot: only the outcome differs); the caller holds the configuration mutex.
Result<void, std::string> record_profile_update_success(store::LoadedStore& live,
                                                        std::string_view profile_id,
                                                        std::optional<store::NodeChanges> changes);

// One line per degraded group, joined with line feeds.
std::string custom_group_warning_lines(const std::vector<groups::DegradedGroup>& entries);

// The first five names joined, with the count of the rest.
std::string format_node_list(const std::vector<std::string>& names);

}  // namespace korvalen::desktop
