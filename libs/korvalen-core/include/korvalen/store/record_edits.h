#pragma once

// Small edits of profiles and overrides in a store held in memory; the caller saves. Ids are
// compared byte for byte. Failures are the plain text "profile {id} not found".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/store/profile_records.h"
#include "korvalen/store/store_schema.h"

namespace korvalen::store {

// The first profile with `id`, or nullptr.
const Profile* find_profile(const std::vector<Profile>& profiles, std::string_view id);

// Removes every profile with `id`. When it was active, the first remaining profile becomes
// active (none when no profile remains).
Result<void, std::string> delete_profile_record(StoreSchema& store, std::string_view id);

Result<void, std::string> mark_active_profile(StoreSchema& store, std::string_view id);

// Sets last_error of every override with `id`; an unknown id is ignored.
void set_override_last_error(std::vector<OverrideDef>& overrides, std::string_view id,
                             std::optional<std::string> error);

Result<void, std::string> set_profile_last_update(std::vector<Profile>& profiles,
                                                  std::string_view id, UpdateOutcome outcome);

// Replaces the content of the first profile with `id`, stamps last_updated with `now_secs` and
// replaces traffic (none clears it). last_update is left alone.
Result<void, std::string> set_profile_content(std::vector<Profile>& profiles, std::string_view id,
                                              std::string content, std::uint64_t now_secs,
                                              std::optional<TrafficInfo> traffic);

}  // namespace korvalen::store
