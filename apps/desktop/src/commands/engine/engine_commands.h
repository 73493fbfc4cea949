#pragma once

// The engine and settings commands of the UI: the core's lifecycle and routing mode, engine
// choice and preflight, engine executables (information and installation), DNS settings,
// settings queries, LAN addresses, launch at login, UI preferences and unified delay.

#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/command_dispatcher.h"
#include "engine/start_error.h"
#include "commands/engine/core_release.h"

namespace korvalen::desktop {

// Where core_install downloads from and which digests it trusts. The program registers none and
// uses the built-in sources, digests and release API; tests register their own as managed state.
struct CoreInstallOrigin {
  std::vector<std::string> mihomo_sources;
  std::vector<std::string> sing_box_sources;
  CoreDigestTable digests;
  std::string mihomo_release_api;
  std::string sing_box_release_api;
  // The test release server's certificate authority (CoreInstallSetup::extra_ca_file).
  std::string extra_ca_file;
};

void register_engine_commands(CommandDispatcher& dispatcher);

// Starts the core unless one runs, under the exit mutex (a starting core is waited for).
Result<void, StartError> start_core_locked(App& app, AppState& state);

// Whether `store` (with the engine set to `engine`) passes the DNS check for that engine and
// renders its active profile.
Result<void, std::string> render_engine_config_check(const store::StoreSchema& store,
                                                     store::EngineKind engine,
                                                     bool with_overrides);

}  // namespace korvalen::desktop
