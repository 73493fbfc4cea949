#pragma once

#include "app/command_dispatcher.h"

namespace korvalen::desktop {

// Registers the commands the shell answers itself: core_status.
void register_shell_commands(CommandDispatcher& dispatcher);

}  // namespace korvalen::desktop
