#pragma once

// The takeover status the windows and the tray show, sent again when TUN capture changed
// without a command (the health monitor's recovery).

#include "app/app_handle.h"

namespace korvalen::desktop {

// Emits "tun://status" with the store's TUN flag and "sysproxy://status", and rebuilds the tray.
void refresh_takeover_status(App& app);

}  // namespace korvalen::desktop
