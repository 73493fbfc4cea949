#pragma once

// The core's routing mode (rule, global or direct), as the mode commands and the tray's mode
// items change it.

#include <string>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "controller/controller_client.h"
#include "korvalen/base/result.h"
#include "korvalen/render/runtime_settings.h"

namespace korvalen::desktop {

// The routing mode: checked and sent to a known controller, read back from it (an engine may
// answer success and keep its mode), then cached, announced as "core://mode" and shown in the
// tray. Without a controller only cached and announced. A mode the core did not take fails with
// the mode it reports instead, and the cache keeps the old one.
Result<void, std::string> apply_core_mode(App& app, AppState& state, const std::string& mode);

// Makes the controller at `endpoint` report `mode`: read first, and set and read back only when
// it reports another one (sing-box starts in the mode its cache file kept from an earlier run,
// whatever the configuration's default mode). Fails with the mode the core reports instead.
Result<void, std::string> settle_engine_mode(const ControllerEndpoint& endpoint,
                                             const std::string& mode);

// The cached mode, which every configuration written for a core carries (any case; Rule for a
// text that names no mode).
render::RoutingMode current_routing_mode(AppState& state);

}  // namespace korvalen::desktop
