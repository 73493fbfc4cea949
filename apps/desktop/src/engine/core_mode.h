#pragma once

// The core's routing mode (rule, global or direct), as the mode commands and the tray's mode
// items change it.

#include <string>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "korvalen/base/result.h"

namespace korvalen::desktop {

// The routing mode: checked and sent to a known controller, then cached, announced as
// "core://mode" and shown in the tray. Without a controller only cached and announced.
Result<void, std::string> apply_core_mode(App& app, AppState& state, const std::string& mode);

}  // namespace korvalen::desktop
