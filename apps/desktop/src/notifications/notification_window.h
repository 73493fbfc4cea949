#pragma once

// The notification centre's windows: the notification window "notifications" (a small
// undecorated, always-on-top toast window that never takes the focus and runs the web UI in its
// notifications mode), the start of the notification pump, and the window events it follows.

#include <string_view>

#include "app/app_handle.h"
#include "config/application_config.h"
#include "shell/window_shell.h"

namespace korvalen::desktop {

WindowDefinition notifications_window_definition();

struct WindowPlacement {
  int x = 0;  // physical pixels
  int y = 0;
  double width = 0;  // logical pixels
  double height = 0;
};

// Centred at the top of the work area, 16 logical pixels below its edge; 240 to 472 logical
// pixels wide, 480 high.
WindowPlacement notifications_window_placement(const MonitorArea& area);

// Places the notification window on the monitor under the pointer; nothing when no monitor is
// known.
void position_notifications_window(WindowShell& shell);

// Main thread. The main window counts as shown while it is visible and has the focus: a window
// minimised under Wayland (where GTK never learns of it) or left behind another program's window
// is away, and notices then go to a system toast. Under Wayland the compositor alone places
// windows, so there the notification window appears where the compositor puts it.
bool main_window_shown(const WindowShell& shell);

// Starts the pump thread for the registered Notifications; it ends once the main thread takes no
// more jobs. A thread that cannot be created is a panic.
void start_notification_pump(App& app, WindowShell& shell);

// Main thread. A close of the notification window dismisses the notices it shows and hides it
// (true: the close is prevented); the main window is left to the shell.
bool handle_window_close(App& app, std::string_view label);
// Main thread. A destroyed window is no longer ready for snapshots.
void handle_window_destroyed(App& app, std::string_view label);
// Main thread. With the theme setting "system", the main window's frame and background follow
// the desktop's theme.
void handle_theme_changed(App& app, WindowShell& shell, std::string_view label, bool dark);

}  // namespace korvalen::desktop
