#pragma once

// Profiles (configuration sources) and overrides (edits applied on top of them), in the store
// form (pretty, inside store.json and packages) and the compact form (UI replies, digests).
// Both forms carry the same keys in the same order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/json/json_error.h"
#include "korvalen/json/json_value.h"
#include "korvalen/json/json_writer.h"
#include "korvalen/json/record_reader.h"

namespace korvalen::store {

enum class ProfileKind : std::uint8_t { Remote, Local };
enum class OverrideKind : std::uint8_t { Merge, Script };

// Traffic figures of the subscription-userinfo header, as the server sent them.
struct TrafficInfo {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::uint64_t total = 0;
  std::uint64_t expire = 0;
  bool operator==(const TrafficInfo&) const = default;
};

// How the node list changed with one update.
struct NodeChanges {
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  std::uint64_t changed = 0;
  bool operator==(const NodeChanges&) const = default;
};

// The outcome of one profile update attempt.
struct UpdateOutcome {
  bool ok = false;
  std::optional<NodeChanges> changes;
  std::optional<std::string> detail;
  std::uint64_t at = 0;  // Unix seconds
  bool operator==(const UpdateOutcome&) const = default;
};

struct Profile {
  std::string id;
  std::string name;
  ProfileKind kind = ProfileKind::Local;
  std::optional<std::string> url;
  std::string content;
  std::uint32_t update_interval_min = 0;      // 0: never updated automatically
  std::vector<std::string> override_ids;      // only membership counts
  std::optional<std::uint64_t> last_updated;  // Unix seconds; written as null when absent
  std::optional<TrafficInfo> traffic;
  std::optional<UpdateOutcome> last_update;
  bool operator==(const Profile&) const = default;
};

struct OverrideDef {
  std::string id;
  std::string name;
  OverrideKind kind = OverrideKind::Merge;
  bool enabled = false;
  std::string content;
  std::optional<std::string> last_error;
  bool operator==(const OverrideDef&) const = default;
};

std::string_view profile_kind_text(ProfileKind kind);
std::string_view override_kind_text(OverrideKind kind);

Result<Profile, json::JsonError> deserialize_profile(json::Value& value,
                                                     json::Source source = json::Source::Text);
Result<OverrideDef, json::JsonError> deserialize_override(json::Value& value,
                                                          json::Source source = json::Source::Text);
// The value of the "profiles" / "overrides" key: an array whose every element must read.
Result<std::vector<Profile>, json::JsonError> deserialize_profiles(
    json::Value& value, json::Source source = json::Source::Text);
Result<std::vector<OverrideDef>, json::JsonError> deserialize_overrides(
    json::Value& value, json::Source source = json::Source::Text);

void write_profile(json::JsonWriter& writer, const Profile& profile);
void write_override(json::JsonWriter& writer, const OverrideDef& override_def);

// Write the key "profiles" / "overrides" and the list, inside an object the caller opened.
void serialize_profiles(json::JsonWriter& writer, const std::vector<Profile>& profiles);
void serialize_overrides(json::JsonWriter& writer, const std::vector<OverrideDef>& overrides);

std::string serialize_profile_compact(const Profile& profile);
std::string serialize_profiles_compact(const std::vector<Profile>& profiles);
std::string serialize_override_compact(const OverrideDef& override_def);
std::string serialize_overrides_compact(const std::vector<OverrideDef>& overrides);

}  // namespace korvalen::store
