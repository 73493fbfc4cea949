#pragma once

// The one way a command changes the routing configuration: serialised against the exit flow and
// every other change (the exit mutex), the command's mutation tried on a private copy of the
// store, then committed to the live store with a verified save and brought to the core.
//
// Interim form: the change is committed by saving the store and, when a core is starting or
// running, restarting it with the new configuration. Hot reload, the outbound probe, the
// takeover re-apply and the rollback of a failed apply belong to the configuration transaction,
// which will take this function's place with the same contract.

#include <functional>
#include <string>

#include "app/app_state.h"
#include "korvalen/base/result.h"
#include "korvalen/store/store_schema.h"

namespace korvalen::desktop {

// Changes a store copy; an error text refuses the change.
using ConfigMutation = std::function<Result<void, std::string>(store::StoreSchema&)>;

struct ConfigChange {
  ConfigMutation mutate_candidate;  // on the copy taken at the start of the change
  ConfigMutation mutate_at_commit;  // on a fresh copy of the live store, at commit
  // The caller holds the exit mutex already (and checked the exit state under it).
  bool exit_lock_held = false;
};

// `app` must be owned by a shared handle (a restarted core's listener keeps one).
Result<void, std::string> run_config_change(App& app, AppState& state, const ConfigChange& change);

}  // namespace korvalen::desktop
