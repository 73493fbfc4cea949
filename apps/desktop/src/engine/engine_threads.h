#pragma once

// The engine manager's background threads (readiness probes, child watches, adopted-core
// watchers, the reaper, the core rebuild, the safe-mode restart): detached, each holding its own
// references to what it uses (the manager, the application handle), and run under the panic
// boundary.

#include <functional>
#include <string>

namespace korvalen::desktop {

// Starts `body` on a detached thread named `name`. False, with a line on standard error, when
// the system cannot start another thread; the caller decides what is lost.
bool start_engine_thread(std::string name, std::function<void()> body);

}  // namespace korvalen::desktop
