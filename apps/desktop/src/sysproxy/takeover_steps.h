#pragma once

// The system-proxy operations the configuration change asks for, and the TUN services the tray,
// the exit flow and the health monitor call, registered as managed state.

#include "app/app_handle.h"

namespace korvalen::desktop {

void register_takeover_steps(App& app);

}  // namespace korvalen::desktop
