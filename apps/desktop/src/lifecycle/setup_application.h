#pragma once

// The setup sequence: run once on the main thread as soon as the event loop is ready. It claims
// the data directory (single-instance lock and app.pid), loads the store, sets the message
// language, reports a recovered store, builds the engine and system-proxy managers, registers
// AppState, settles what an earlier run left behind (a core to take over, a system proxy or a
// TUN flag to give back), then starts the background work, the tray and the streams. Its steps
// run in a fixed order; the first that fails ends the start.

#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "korvalen/base/result.h"
#include "shell/window_shell.h"

namespace korvalen::desktop {

// The exit code of a start that failed.
inline constexpr int kStartFailedCode = 101;

// The error text ends the start (see end_failed_setup).
Result<void, std::string> setup_application(App& app, WindowShell& shell);

// Ends the start after a setup failure: the panic log gets "Failed to setup app: error
// encountered during setup hook: " and the text, and the program exits with kStartFailedCode.
// Main thread only; the settling of what an earlier run left, which finishes after setup has
// returned, posts it.
void end_failed_setup(WindowShell& shell, const std::string& text);

// The names of the steps, in the order they run.
std::vector<std::string_view> setup_step_names();

}  // namespace korvalen::desktop
