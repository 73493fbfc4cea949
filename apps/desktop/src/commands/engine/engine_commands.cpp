/*
 * Registers the engine and settings commands by passing one dispatcher to the registration
 * function of each command group in turn.
 */
#include "commands/engine/engine_commands.h"

#include "commands/engine/engine_command_support.h"

namespace korvalen::desktop {

void register_engine_commands(CommandDispatcher& dispatcher) {
  register_core_binary_commands(dispatcher);
  register_core_commands(dispatcher);
  register_engine_settings_commands(dispatcher);
  register_settings_commands(dispatcher);
}

}  // namespace korvalen::desktop
