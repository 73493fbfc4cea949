// The read-only profile commands: the stored profiles, the active one, and the state of each
// profile's automatic updates.

#include <limits>

#include "updates/auto_update_marks.h"
#include "commands/profiles/profile_command_support.h"
#include "notifications/redaction.h"

namespace korvalen::desktop {
namespace {

// Copies the profile list while the temporary guard holds the store, then serializes the copy once
// that statement has released it, so a large list does not keep the store locked. The text goes
// through parse to become a command value in the serializer's own shape.
CommandResult list_profiles(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(profile_app_state(context));
  const std::vector<store::Profile> profiles = state->store.lock()->handle.store.profiles;
  return CommandValue::parse(store::serialize_profiles_compact(profiles));
}

CommandResult active_profile_id(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(profile_app_state(context));
  const std::optional<std::string> active = state->store.lock()->handle.store.active_profile;
  // With no active profile the command succeeds with null; it is not an error.
  if (!active) return nullptr;
  return *active;
}

// Adds an interval in minutes to a time in seconds: 1000 with 30 minutes gives 1000 + 1800 = 2800.
// The ULL factor makes the product 64-bit, and the comparison subtracts instead of adding, so
// neither can wrap; a sum past the maximum stays at the maximum.
std::uint64_t saturating_next(std::uint64_t last_updated, std::uint32_t interval_min) {
  const std::uint64_t step = 60ULL * interval_min;
  if (last_updated > std::numeric_limits<std::uint64_t>::max() - step) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return last_updated + step;
}

CommandValue profile_status(const store::Profile& profile) {
  const std::optional<store::UpdateOutcome>& outcome = profile.last_update;
  const bool failed = outcome && !outcome->ok;
  std::optional<AutoUpdateMark> mark;
  // A mark is looked up only while automatic updates are on, so a profile with interval 0 reports
  // no next update and no retry.
  if (profile.update_interval_min != 0) mark = find_auto_update_mark(profile.id);
  CommandValue status;
  status["id"] = profile.id;
  status["last_success"] = profile.last_updated ? CommandValue(*profile.last_updated) : nullptr;
  if (profile.update_interval_min == 0) {
    status["next_update"] = nullptr;
  } else if (mark) {
    // A mark's retry time wins over the regular interval, which counts from the last success.
    status["next_update"] = mark->retry_at;
  } else if (profile.last_updated) {
    status["next_update"] = saturating_next(*profile.last_updated, profile.update_interval_min);
  } else {
    status["next_update"] = nullptr;
  }
  status["retry"] = mark.has_value();
  // The detail may come from a failed request, so it passes through redact_secrets before it
  // leaves in the answer.
  status["failure"] =
      failed ? CommandValue(redact_secrets(outcome->detail.value_or("Update failed"))) : nullptr;
  status["failure_at"] = failed ? CommandValue(outcome->at) : nullptr;
  status["using_previous"] = failed;
  // Changes are reported only for a successful last update that recorded them; a failure yields
  // null here.
  if (outcome && outcome->ok && outcome->changes) {
    status["changes"] = {{"added", outcome->changes->added},
                         {"removed", outcome->changes->removed},
                         {"changed", outcome->changes->changed}};
  } else {
    status["changes"] = nullptr;
  }
  return status;
}

CommandResult profile_statuses(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(profile_app_state(context));
  CommandValue statuses = CommandValue::array();
  // The guard lives through the loop: the profiles are read in place, and all the statuses
  // describe one state of the store.
  const auto live = state->store.lock();
  for (const store::Profile& profile : live->handle.store.profiles) {
    statuses.push_back(profile_status(profile));
  }
  return statuses;
}

}  // namespace

void register_profile_listing_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("list_profiles", list_profiles);
  dispatcher.register_command("active_profile_id", active_profile_id);
  dispatcher.register_command("profile_statuses", profile_statuses);
}

}  // namespace korvalen::desktop
