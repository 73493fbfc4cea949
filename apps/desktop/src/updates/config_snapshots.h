#pragma once

// The store snapshots as the user sees them: a summary of each kept file (newest first), and the
// restore of one of them. A restore brings back exactly what a configuration package carries
// (profiles, overrides, the active profile, process rules and rule sets) and keeps every setting
// of the current store; it goes through a configuration change, so the core, the system proxy
// and the saved file follow, with the change's rollback when anything fails.

#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/command_args.h"
#include "korvalen/base/result.h"
#include "korvalen/store/store_schema.h"

namespace korvalen::desktop {

// [{id, at, profiles, overrides, active}] newest first; unreadable snapshots are left out.
// Holds the configuration mutex while it reads the files.
Result<CommandValue, std::string> list_config_snapshots(AppState& state);

// Replaces the five package sections of `store` with copies of the snapshot's.
void apply_snapshot_sections(store::StoreSchema& store, const store::StoreSchema& snapshot);

// Restores the snapshot named `id` (a listed file name, nothing else). On success every failure
// mark is cleared, "profile://updated" goes out with an empty payload and the tray is rebuilt.
// `app` must be owned by a shared handle.
Result<void, std::string> restore_config_snapshot(App& app, AppState& state, std::string_view id);

}  // namespace korvalen::desktop
