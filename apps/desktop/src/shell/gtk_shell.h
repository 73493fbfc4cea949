#pragma once

// The window shell on GTK 3 and WebKitGTK: the embedded UI is served through the custom URI
// scheme below, commands arrive through a script-message handler with reply, events are
// delivered by script evaluation, and SIGTERM, SIGHUP and SIGINT become exit requests.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "korvalen/base/result.h"
#include "shell/window_shell.h"

namespace korvalen::desktop {

// The scheme of the application's own origin ("korvalen:" is the deep-link scheme).
inline constexpr std::string_view kAppScheme = "kvui";
inline constexpr std::string_view kAppOrigin = "kvui://app";

// The program's name towards the desktop: the ID of its desktop entry, which Wayland
// compositors match against the windows' app_id (and X11 ones against their class).
inline constexpr const char* kDesktopAppId = "com.tamsell.korvalen";

// Starts the window process ahead of the shell, so that it loads while the program starts; the
// shell takes it (ShellOptions::prestarted) for its first window. Dropped unused, the process is
// ended. None when it cannot be started (the shell then tries again with its first window).
std::shared_ptr<PrestartedWindowProcess> prestart_window_process(
    const std::filesystem::path& program);

// Connects this process to the desktop's display; false when none can be opened. Call on the
// thread that will run the event loop.
bool open_display();

// Opens the display and prepares the web context. Fails when GTK cannot start (no display).
// Call on the thread that will run the event loop.
Result<std::unique_ptr<WindowShell>, std::string> create_gtk_shell(ShellOptions options,
                                                                   ShellHandlers handlers);

// A blocking error box without an owner window; nothing when no display can be opened.
void show_error_box(std::string_view title, std::string_view text);

}  // namespace korvalen::desktop
