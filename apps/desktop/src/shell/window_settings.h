#pragma once

// The UI settings the main thread works with (the language of the texts it draws itself, the
// theme of its windows), kept in state the main thread owns. Window work never takes the
// configuration mutex, which a render may hold for seconds: the setup sequence fills this copy
// from the loaded store, and whoever commits a new language or theme to the store posts it here
// afterwards with post_window_settings.
//
// Threads: window_settings and set_window_settings on the main thread only;
// post_window_settings from any thread.

#include <optional>
#include <string>

#include "app/app_handle.h"
#include "shell/window_shell.h"

namespace korvalen::desktop {

struct WindowSettings {
  std::string lang;   // the store's UI language, as stored
  std::string theme;  // "system", "light" or "dark"
  bool lightweight_close = false;  // closing the main window releases it, the core keeps running

  bool operator==(const WindowSettings&) const = default;
};

// Main thread. None until the setup sequence has loaded the store.
std::optional<WindowSettings> window_settings(App& app);

// Main thread. Keeps `settings`; the main window takes a theme that changed.
void set_window_settings(App& app, WindowShell& shell, WindowSettings settings);

// Any thread. Hands `settings` to the main thread; false once the event loop has ended.
bool post_window_settings(App& app, WindowSettings settings);

}  // namespace korvalen::desktop
