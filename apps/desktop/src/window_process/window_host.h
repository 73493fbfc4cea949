#pragma once

// korvalen-window: the process that hosts korvalen-desktop's windows and their web views
// (GTK 3 and WebKitGTK). The embedded UI is served through the application's URI scheme,
// commands from a page go to korvalen-desktop over the window link and their answers come back
// the same way, events are delivered by script evaluation. The process ends when
// korvalen-desktop closes the link (or goes away), and the web engine's processes end before it.

namespace korvalen::desktop {

// Runs the window process on the link socket `fd` until the link closes; gives the exit code.
int run_window_process(int fd);

}  // namespace korvalen::desktop
