#pragma once

// The start-up self-heal of a system proxy that a dead instance left pointing at its port. The
// system-proxy subsystem registers it; start-up runs it after the panic hook and before
// anything else starts, whether or not one is registered.

#include <functional>

namespace korvalen::desktop {

// Replaces the registered self-heal. Call before run_app.
void register_stale_system_proxy_self_heal(std::function<void()> self_heal);

// Runs the registered self-heal, if any. Main thread, before any other thread of the program.
void run_stale_system_proxy_self_heal();

}  // namespace korvalen::desktop
