#pragma once

// The engine and settings commands of the UI: the core's lifecycle and routing mode, engine
// choice and preflight, engine executables (information and installation), DNS settings,
// settings queries, LAN addresses, launch at login, UI preferences and unified delay.

#include <string>
#include <vector>

#include "app/command_dispatcher.h"
#include "commands/engine/core_release.h"

namespace korvalen::desktop {

// Where core_install downloads from and which digests it trusts. The program registers none and
// uses the built-in sources and digests; tests register their own as managed state.
struct CoreInstallOrigin {
  std::vector<std::string> mihomo_sources;
  std::vector<std::string> sing_box_sources;
  CoreDigestTable digests;
};

void register_engine_commands(CommandDispatcher& dispatcher);

}  // namespace korvalen::desktop
