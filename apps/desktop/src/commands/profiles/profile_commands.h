#pragma once

// The profile commands of the UI and the operations they share with the deep-link import:
// listing, adding (subscription, shared text, configuration text, local file), the import
// preview, switching, removing, renaming, the update interval and updating now.
//
// Store-only edits (adding, renaming, the interval, removing a profile that is not active)
// copy, change and save the store under the configuration mutex; a change that alters what the
// running core renders (a switch, removing the active profile) goes through run_config_change.
// Adding takes the package slot before the configuration mutex; downloads and file reads hold
// no lock.

#include <optional>
#include <string>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/command_dispatcher.h"
#include "korvalen/base/result.h"
#include "korvalen/store/profile_records.h"
#include "korvalen/store/store_persistence.h"
#include "korvalen/store/store_schema.h"

namespace korvalen::desktop {

// Registers the profile commands and the override commands.
void register_profile_commands(CommandDispatcher& dispatcher);
void register_override_commands(CommandDispatcher& dispatcher);

// Renders `store` with `profile` appended and made active, overrides included; the rendered text
// is dropped. A failure is the fixed text of the store's engine (the render error is not shown).
Result<void, std::string> check_profile_compatibility(const store::StoreSchema& store,
                                                      const store::Profile& profile);

// Adds `profile` to the live store (the caller holds the configuration mutex): the gate, the
// duplicate-id refusal "profile {} already exists", the first profile becomes active, then the
// verified save.
Result<void, std::string> save_store_with_rollback(store::LoadedStore& live,
                                                   const store::Profile& profile);

// A subscription URL ("https://" or "http://", byte for byte) is downloaded into a remote
// profile; any other text is shared content for a local profile. The saved record.
Result<store::Profile, std::string> add_profile_from_source(AppState& state,
                                                            const std::string& source,
                                                            const std::optional<std::string>& name);

// Converts pasted or file content into a local profile and saves it under `name` as given.
Result<store::Profile, std::string> create_profile_record(AppState& state, const std::string& name,
                                                          const std::string& content);

// Deletes a profile on the road its role asks for: a store-only save, a configuration change
// that also switches to the next profile, or, for the last active profile, the core stopped and
// the network takeover given back first.
Result<void, std::string> remove_profile_with_switch(App& app, AppState& state,
                                                     const std::string& id);

}  // namespace korvalen::desktop
