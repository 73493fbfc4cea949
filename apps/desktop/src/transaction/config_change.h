#pragma once

// The one way a command changes the routing configuration: serialised against the exit flow and
// every other change (the exit mutex), the command's mutation tried on a private copy of the
// store, the candidate rendered and brought to the core (left alone, hot-reloaded or restarted),
// the system-proxy takeover re-applied and the default outbound checked, and only then the
// mutation at commit applied to the live store and saved with a read-back check. Any failure on
// that road puts the core, the takeover and the store back and answers one text.
//
// Lock order: exit mutex (whole change), configuration mutex (only to copy the store and for
// the commit), engine-manager slot and system-proxy state (only to read), selection mutex (for
// the whole apply while the outbound is checked), then the steps' own locks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/core_state.h"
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
  // Clears safe mode once the change has read it, so that this change renders with the
  // overrides; a failed change puts the value it read back.
  bool leave_safe_mode = false;
  // The mutation at commit is the candidate's, and what it does depends on nothing but the
  // store it is given. When the live store at commit still equals the copy the change started
  // from, the commit saves the candidate as it stands: running the mutation again on a fresh copy
  // of that same store (renders and all) would only give the candidate once more.
  bool commit_takes_candidate = false;
  // With the core stopped the change is only saved, and nothing looks at the new configuration
  // before the next start, which would then find the content it could run replaced. Set, the
  // engine itself checks the configuration that start would run first (engine/config_check.h),
  // and a refusal fails the change with the engine's reason; a check that could not be made (no
  // engine, no verdict) says nothing about the configuration and does not.
  bool check_when_stopped = false;
  // How long a hot reload waits for the core's answer.
  std::chrono::milliseconds reload_timeout{60'000};
};

// What a change does to the core; the names are the decision log's.
enum class ApplyMode { PersistOnly = 0, HotReload = 1, Restart = 2 };
const char* apply_mode_name(ApplyMode mode);

// The core state and stores a mode is chosen from.
struct ModeInputs {
  CoreState::Phase phase = CoreState::Phase::Stopped;
  bool previous_config_known = false;
  bool controller_known = false;
};
ApplyMode choose_apply_mode(const ModeInputs& inputs, const store::StoreSchema& before,
                            const store::StoreSchema& after);

// Whether the change must check that the default outbound still answers.
bool needs_outbound_probe(CoreState::Phase phase, const store::StoreSchema& before,
                          const store::StoreSchema& after);

// `app` must be owned by a shared handle (a restarted core's listener keeps one).
Result<void, std::string> run_config_change(App& app, AppState& state, const ConfigChange& change);

}  // namespace korvalen::desktop
