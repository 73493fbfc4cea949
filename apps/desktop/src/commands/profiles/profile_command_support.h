#pragma once

// What the profile and override command files share.

#include <memory>

#include "app/app_state.h"
#include "app/command_dispatcher.h"
#include "korvalen/store/profile_records.h"

namespace korvalen::desktop {

inline Result<std::shared_ptr<AppState>, CommandFailure> profile_app_state(
    const CommandContext& context) {
  return require_state<AppState>(context, "AppState");
}

// A profile as the UI receives it: the store's field names, in the store's order.
inline CommandValue profile_json(const store::Profile& profile) {
  return CommandValue::parse(store::serialize_profile_compact(profile));
}

inline CommandResult command_outcome(const Result<void, std::string>& outcome) {
  if (!outcome) return unexpected(CommandFailure::text(outcome.error()));
  return nullptr;
}

void register_profile_import_commands(CommandDispatcher& dispatcher);
void register_profile_listing_commands(CommandDispatcher& dispatcher);
void register_profile_change_commands(CommandDispatcher& dispatcher);
void register_profile_edit_commands(CommandDispatcher& dispatcher);

}  // namespace korvalen::desktop
