#pragma once

// Writes one profile's custom groups into the configuration rendered from it: as "proxy-groups"
// entries of a Clash/mihomo document or as "outbounds" of a native sing-box document.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"
#include "korvalen/store/routing_records.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/yaml/yaml.h"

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

struct InjectedGroups {
  std::vector<DegradedGroup> degraded;  // in the order of the groups
  std::set<std::string> injected;       // names written in; empty: the tree is unchanged
};

inline constexpr text::Bilingual kInvalidSourceMessage{"Invalid source configuration",
                                                       "来源配置无效"};
inline constexpr text::Bilingual kGroupSerializationFailed{"Group serialization failed",
                                                           "策略组编码失败"};

// Whether `groups` holds a group of `profile_id`.
bool has_custom_groups(const std::vector<store::Group>& groups, std::string_view profile_id);

// In place: the groups of `profile_id` appended to the "proxy-groups" of the ordered tree (the
// document's key order kept), or to the "outbounds" of a native sing-box sorted tree. Checks and
// failures as below.
Result<InjectedGroups, std::string> inject_custom_groups_mihomo(
    yaml::Node& document, std::string_view profile_id, const std::vector<store::Group>& groups);
Result<InjectedGroups, std::string> inject_custom_groups_singbox(
    nlohmann::json& document, std::string_view profile_id, const std::vector<store::Group>& groups);

// Both take the source text over, the id of the profile whose groups apply and the store's
// complete group list (validated whole: another profile's invalid group fails this one too).
// Without a group of that profile the text comes back untouched and is not even read; when
// every group of the profile was skipped it comes back untouched too. Otherwise the document is
// rewritten whole: YAML in its own key order for mihomo, compact JSON with every object's keys in
// ascending order for sing-box. A failure is one message in the current language and nothing else.
Result<AppliedCustomGroups, std::string> apply_custom_groups_mihomo(
    std::string source, std::string_view profile_id, const std::vector<store::Group>& groups);
Result<AppliedCustomGroups, std::string> apply_custom_groups_singbox(
    std::string source, std::string_view profile_id, const std::vector<store::Group>& groups);

}  // namespace korvalen::groups
