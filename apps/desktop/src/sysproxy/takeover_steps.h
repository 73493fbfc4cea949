#pragma once

// The system-proxy operations the configuration change asks for, registered as managed state.

#include "app/app_handle.h"

namespace korvalen::desktop {

void register_takeover_steps(App& app);

}  // namespace korvalen::desktop
