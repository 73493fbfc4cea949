#pragma once

// The TUN and settings commands of the takeover area: set_tun (the TUN switch with progress and
// result notices, both status events and a tray refresh), tun_status, set_mixed_port and
// set_allow_lan (configuration changes through run_config_change), set_linux_wireguard_coexist
// (refused: this program leaves WireGuard to the system) and coexist_detect.

#include "app/command_dispatcher.h"

namespace korvalen::desktop {

void register_takeover_commands(CommandDispatcher& dispatcher);

}  // namespace korvalen::desktop
