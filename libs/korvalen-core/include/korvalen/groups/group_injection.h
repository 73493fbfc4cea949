#pragma once

// Writes one profile's custom groups into the configuration rendered from it: as "proxy-groups"
// entries of a Clash/mihomo document or as "outbounds" of a native sing-box document.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/store/routing_records.h"

namespace korvalen::groups {

// A custom group that lost members. The profile update turns these into a notice, so a group
// that silently shrank or vanished is still reported.
struct DegradedGroup {
  std::string id;
  std::string name;
  std::vector<std::string> missing;  // explicit members gone from the source; empty for a filter
  bool skipped = false;              // left out of the configuration: no member remained
  bool operator==(const DegradedGroup&) const = default;
};

struct AppliedCustomGroups {
  std::string config;
  std::vector<DegradedGroup> degraded;  // in the order of the groups
  std::set<std::string> injected;       // names written into `config`, ascending byte order
};

// Both take the source text over, the id of the profile whose groups apply and the store's
// complete group list (validated whole: another profile's invalid group fails this one too).
// Without a group of that profile the text comes back untouched and is not even read; when
// every group of the profile was skipped it comes back untouched too. Otherwise the document is
// rewritten whole with every mapping's keys in ascending order: YAML for mihomo, compact JSON for
// sing-box. A failure is one message in the current language and nothing else.
Result<AppliedCustomGroups, std::string> apply_custom_groups_mihomo(
    std::string source, std::string_view profile_id, const std::vector<store::Group>& groups);
Result<AppliedCustomGroups, std::string> apply_custom_groups_singbox(
    std::string source, std::string_view profile_id, const std::vector<store::Group>& groups);

}  // namespace korvalen::groups
