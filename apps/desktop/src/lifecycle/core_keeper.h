#pragma once

// The keeper of a core handed over by a light quit. A core the program started itself is its
// child, and its death signal ends it with the program (so that no core outlives a program that
// was killed); a core meant to outlive the program therefore needs another parent. When the
// program ends with such a core, the thread that started it replaces the program's image with
// the keeper: the same process, now holding nothing but the core, which waits for its children
// and ends when they have ended. Killed, it still takes the core along.

#include "app/app_handle.h"

namespace korvalen::desktop {

// The keeper's switch, the only argument korvalen-desktop is given as the keeper.
inline constexpr const char* kKeeperSwitch = "--core-keeper";

// The keeper's body: waits until every child of the process has ended; gives the exit code.
int run_core_keeper();

// Main thread, after the event loop has ended and the windows have gone. When a light quit handed
// over a core that this process holds as its child, the process becomes its keeper and this does
// not return. It returns when there is nothing to keep, or when the keeper could not take over
// (then said on standard error: the core ends with the program).
void keep_handed_over_core(App& app);

}  // namespace korvalen::desktop
