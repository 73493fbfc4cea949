#pragma once

// What the engine and settings command files share: the application state of a command and the
// registration of each file's commands.

#include <memory>

#include "app/app_state.h"
#include "app/command_dispatcher.h"

namespace korvalen::desktop {

inline Result<std::shared_ptr<AppState>, CommandFailure> engine_app_state(
    const CommandContext& context) {
  return require_state<AppState>(context, "AppState");
}

void register_core_binary_commands(CommandDispatcher& dispatcher);
void register_core_commands(CommandDispatcher& dispatcher);
void register_engine_settings_commands(CommandDispatcher& dispatcher);
void register_settings_commands(CommandDispatcher& dispatcher);

}  // namespace korvalen::desktop
