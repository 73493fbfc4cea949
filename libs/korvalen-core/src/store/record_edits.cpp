/*
 * Changes profile and override records in memory by id and leaves saving to the caller. The
 * profile functions look the id up first and return a not-found error with nothing changed when it
 * is missing. If several profiles share an id, lookups take the first, while deletion removes them
 * all.
 */
#include "korvalen/store/record_edits.h"

#include <algorithm>

namespace korvalen::store {

namespace {

std::string not_found(std::string_view id) { return "profile " + std::string(id) + " not found"; }

Profile* find_mutable(std::vector<Profile>& profiles, std::string_view id) {
  // The cast is sound because the vector was passed in as non-const. The pointer is good only
  // until the vector next changes size.
  return const_cast<Profile*>(find_profile(profiles, id));
}

}  // namespace

const Profile* find_profile(const std::vector<Profile>& profiles, std::string_view id) {
  auto it = std::find_if(profiles.begin(), profiles.end(),
                         [&](const Profile& profile) { return profile.id == id; });
  return it == profiles.end() ? nullptr : &*it;
}

Result<void, std::string> delete_profile_record(StoreSchema& store, std::string_view id) {
  const auto removed = std::erase_if(store.profiles, [&](const Profile& p) { return p.id == id; });
  if (removed == 0) return unexpected(not_found(id));
  // Only deleting the active profile moves the selection: with a, b, c and b active, deleting b
  // selects a, and deleting the last one left selects none.
  if (store.active_profile == id) {
    store.active_profile = store.profiles.empty()
                               ? std::nullopt
                               : std::optional<std::string>(store.profiles.front().id);
  }
  return {};
}

Result<void, std::string> mark_active_profile(StoreSchema& store, std::string_view id) {
  if (find_profile(store.profiles, id) == nullptr) return unexpected(not_found(id));
  store.active_profile = std::string(id);
  return {};
}

void set_override_last_error(std::vector<OverrideDef>& overrides, std::string_view id,
                             std::optional<std::string> error) {
  for (OverrideDef& override_def : overrides) {
    // Copied, not moved, because a later entry may match too. nullopt clears the error, and an
    // unknown id changes nothing.
    if (override_def.id == id) override_def.last_error = error;
  }
}

Result<void, std::string> set_profile_last_update(std::vector<Profile>& profiles,
                                                  std::string_view id, UpdateOutcome outcome) {
  Profile* profile = find_mutable(profiles, id);
  if (profile == nullptr) return unexpected(not_found(id));
  profile->last_update = std::move(outcome);
  return {};
}

Result<void, std::string> set_profile_content(std::vector<Profile>& profiles, std::string_view id,
                                              std::string content, std::uint64_t now_secs,
                                              std::optional<TrafficInfo> traffic) {
  Profile* profile = find_mutable(profiles, id);
  if (profile == nullptr) return unexpected(not_found(id));
  profile->content = std::move(content);
  profile->last_updated = now_secs;
  // nullopt drops earlier traffic figures instead of keeping them; last_update is a separate field
  // and is left alone.
  profile->traffic = traffic;
  return {};
}

}  // namespace korvalen::store
