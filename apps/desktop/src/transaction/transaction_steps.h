#pragma once

// What a configuration change does to the running core and to the network takeover, each step
// usable by itself: the default-outbound check, the hot reload of a configuration text, the core
// switch, the re-application and the restore of the system-proxy takeover. Each answers success
// or one text (the check a ProbeOutcome); none posts notices or emits events.
//
// They run on the change's thread with the exit mutex held and not the configuration mutex
// (restore_network_takeover takes it briefly to read one flag). The engine manager is taken out
// of its slot for each step; the slot lock is never held across the work.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "controller/outbound_state.h"
#include "korvalen/base/result.h"
#include "korvalen/store/store_schema.h"

namespace korvalen::desktop {

class EngineManager;

using StepResult = Result<void, std::string>;

// The progress of a change on the core, moved only forward; the restore reads it to know what
// to undo.
struct CoreProgress {
  bool core_touched = false;           // a hot reload was tried, or the old core was stopped
  bool stop_attempted = false;         // switch_core began to stop the current core
  bool previous_core_stopped = false;  // the old core is confirmed gone
};

// How long a hot reload waits for the core's answer.
inline constexpr std::chrono::milliseconds kHotReloadTimeout{60'000};

// Inconclusive when `enabled` is false or no controller is recorded; else the primary probe, and
// the secondary one only when the primary answered Failed.
ProbeOutcome check_default_outbound(AppState& state, bool enabled);

// Why a hot reload failed. `refused`: the core answered 400, which both engines answer only
// before they change anything (the text did not parse), so it still runs what it ran; the text
// then ends with the engine's own reason ("reload config: HTTP 400: <reason>"). Otherwise (no
// answer, a late one, another status) what the core runs is not known.
struct ReloadFailure {
  std::string text;
  bool refused = false;
};
using ReloadResult = Result<void, ReloadFailure>;

// Writes `config` to config.yaml in the runtime directory and asks the core to load it
// (PUT /configs?force=true, 60 s). Success records it as the applied configuration and rewrites
// the core descriptor; the text it replaced as the applied one is moved into `replaced` when
// given (none when there was none). Then the core is made to report the routing mode picked last
// (settle_core_mode): the text may be older than the pick (a rollback's). A mode change waits
// for all of it.
ReloadResult hot_reload_config(AppState& state, std::string config,
                               std::chrono::milliseconds timeout = kHotReloadTimeout,
                               std::optional<std::string>* replaced = nullptr);

// Stops the current core and starts one for `candidate` (the live store when null), then waits
// until it runs.
StepResult switch_core(App& app, AppState& state, store::StoreSchema* candidate,
                       CoreProgress& progress);

// Brings the system proxy to `wanted` at `port`, TUN-aware with `tun`; nothing when it already is.
StepResult reapply_takeover(App& app, AppState& state, std::uint16_t port, bool wanted, bool tun);

// Gives the system proxy back from its journal, and with TUN on the proxy TUN suspended too.
StepResult restore_network_takeover(App& app, AppState& state);

// The configuration text the running core last loaded, when known.
std::optional<std::string> applied_config_text(const EngineManager& manager);

}  // namespace korvalen::desktop
