#pragma once

// Every UI command handler the program installs, from every area, in one place: the program's
// dispatcher and the test that walks the command table both take them from here.

#include "app/command_dispatcher.h"

namespace korvalen::desktop {

void register_all_commands(CommandDispatcher& dispatcher);

}  // namespace korvalen::desktop
