#pragma once

// GNOME's own proxy settings kept private to a test: the GSettings keyfile backend under
// `home`/config, GNOME as the desktop, and a session bus address that leads nowhere. It changes
// the process's environment, so call it only in a child process of its own (a death test).

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace korvalen::desktop::testing {

inline void use_private_gnome_settings(const std::filesystem::path& home) {
  std::filesystem::create_directories(home / "config");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
}

}  // namespace korvalen::desktop::testing
