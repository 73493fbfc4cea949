#pragma once

// The setup sequence: run once on the main thread as soon as the event loop is ready. It claims
// the data directory (single-instance lock and app.pid), loads the store, sets the message
// language, reports a recovered store and registers AppState. Subsystems that are not built yet
// add their steps here in the order of the sequence.

#include <string>

#include "app/app_handle.h"
#include "korvalen/base/result.h"
#include "shell/window_shell.h"

namespace korvalen::desktop {

// The error text ends the start ("Failed to setup app: error encountered during setup hook: "
// and the text).
Result<void, std::string> setup_application(App& app, WindowShell& shell);

}  // namespace korvalen::desktop
