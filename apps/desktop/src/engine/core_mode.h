#pragma once

// The core's routing mode (rule, global or direct): the mode commands and the tray's mode items
// change it, and every start of a core runs in the mode picked last. A start writes it into the
// configuration it launches, a mode change into the configuration a respawn launches, and once
// a started or reloaded core answers its controller is made to report it: mihomo comes up in
// its file's mode, which may be older than the pick, and sing-box in the mode its cache file kept
// from an earlier run, whatever its file says.

#include <string>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "controller/controller_client.h"
#include "engine/engine_manager.h"
#include "korvalen/base/result.h"
#include "korvalen/render/runtime_settings.h"

namespace korvalen::desktop {

// The routing mode: checked and sent to a known controller, read back from it (an engine may
// answer success and keep its mode), then cached, written into the configuration the manager
// would launch again, announced as "core://mode" and shown in the tray. Without a controller
// only cached, written and announced. A mode the core did not take fails with the mode it
// reports instead, and the cache keeps the old one.
Result<void, std::string> apply_core_mode(App& app, AppState& state, const std::string& mode);

// Makes the controller at `endpoint` report `mode`: read first, and set and read back only when
// it reports another one. True when it had to be set; fails with the mode the core reports
// instead.
Result<bool, std::string> settle_engine_mode(const ControllerEndpoint& endpoint,
                                             const std::string& mode);

// The mode `manager`'s core is to run in: the user's pick when the manager follows one, else the
// mode its last start was given or a mode change set since.
render::RoutingMode wanted_routing_mode(EngineManager& manager);

// The mode a start given `given` runs in: the user's pick when the manager follows one (it may
// have changed since the caller read it), else `given`. Read under the manager's mode hold.
render::RoutingMode start_routing_mode(EngineManager& manager, render::RoutingMode given);

// Makes the core at `endpoint` report the mode it is to run in (settle_engine_mode); when it had
// to be set, the mode is written into the applied configuration as well, so that a respawn
// starts in it. The caller holds the manager's mode hold (hold_routing_mode). Fails as
// settle_engine_mode fails.
Result<void, std::string> settle_core_mode(EngineManager& manager,
                                           const ControllerEndpoint& endpoint);

// The cached mode, which every configuration written for a core carries (any case; Rule for a
// text that names no mode).
render::RoutingMode current_routing_mode(AppState& state);

}  // namespace korvalen::desktop
