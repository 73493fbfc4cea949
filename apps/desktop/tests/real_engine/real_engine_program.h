#pragma once

// The program's state as its setup builds it, for the real-engine tests that drive the commands
// as the windows send them: notices, the recording shell's channel, the core-status hooks, an
// engine manager for a real engine with the data directory's runtime folder, the store, and every
// command registered.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "../engine/engine_test_support.h"
#include "../support/recording_shell.h"
#include "app/app_state.h"
#include "app/command_dispatcher.h"
#include "engine/core_status_callback.h"
#include "engine/engine_manager.h"
#include "engine/stop_core.h"
#include "korvalen/store/store_schema.h"
#include "lifecycle/command_registration.h"
#include "notifications/notice_store.h"

namespace korvalen::desktop::testing {

// Gives `app` that state over `schema`, with a manager for `binary` (its scratch files in
// `scratch`); `parts` brings what a test adds (streams, system-proxy state).
inline void manage_program_state(const std::shared_ptr<App>& app, RecordingShell& shell,
                                 CommandDispatcher& dispatcher, const std::filesystem::path& binary,
                                 const std::filesystem::path& data_dir,
                                 const std::filesystem::path& scratch, store::StoreSchema schema,
                                 AppStateParts parts = {}) {
  app->manage(std::make_shared<Notifications>());
  app->manage(shell.channel());
  app->manage(std::make_shared<CoreStatusHooks>());
  // The manager shares the user's routing-mode pick with AppState, as the program's setup has it.
  if (!parts.mode_pick) parts.mode_pick = std::make_shared<RoutingModePick>();
  StartSettings settings = test_start_settings(scratch);
  settings.mode_pick = parts.mode_pick;
  auto manager = new_engine_manager(binary, data_dir / "runtime", std::move(settings));
  set_engine_event_sink(*manager, make_core_status_listener(app));
  parts.data_dir = data_dir;
  parts.store.handle.path = data_dir / "store.json";
  parts.store.handle.store = std::move(schema);
  parts.engine_manager = std::move(manager);
  app->manage(std::make_shared<AppState>(*app, std::move(parts)));
  register_all_commands(dispatcher);
}

// Stops the core the program's manager runs, if any; for the end of a test.
inline void stop_program_core(const std::shared_ptr<App>& app) {
  if (const auto state = app->state<AppState>()) {
    if (const auto manager = state->engine_manager_handle()) (void)stop_core_locked(*manager);
  }
}

// One entry of a profile's "proxies": a node of `type` ("http", "socks5") on 127.0.0.1:`port`.
inline std::string loopback_node_entry(const std::string& name, const std::string& type,
                                       std::uint16_t port) {
  return "  - {name: " + name + ", type: " + type + ", server: 127.0.0.1, port: " +
         std::to_string(port) + "}\n";
}

}  // namespace korvalen::desktop::testing
