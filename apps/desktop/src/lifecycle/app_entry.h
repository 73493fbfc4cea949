#pragma once

// korvalen-desktop after the script-worker branch: the panic hook, the answers to --version and
// --help, the application context, the window shell with its handlers, the setup sequence once
// the event loop is ready, and the loop itself. Gives the process's exit code: 1 when the start
// is refused (no display, another instance holds the data directory, a link that cannot be
// handed over), 101 when it fails, otherwise the code of the exit request that ended the loop.

namespace korvalen::desktop {

// Test runs set it to "1" to let a WebDriver session drive the main window.
inline constexpr const char* kAutomationVariable = "KORVALEN_TEST_AUTOMATION";

int run_app(int argc, char** argv);

}  // namespace korvalen::desktop
