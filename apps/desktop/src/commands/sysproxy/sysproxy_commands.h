#pragma once

// The system-proxy commands of the UI: sysproxy_status (whether this program's proxy is on and
// at which port), set_proxy_bypass (the user's bypass list, followed by a live takeover and
// saved in the store) and sysproxy_toggle (the takeover switched like the tray's item, with
// progress and result notices, the status event and a tray refresh).

#include "app/command_dispatcher.h"

namespace korvalen::desktop {

void register_sysproxy_commands(CommandDispatcher& dispatcher);

}  // namespace korvalen::desktop
