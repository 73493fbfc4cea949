#pragma once

// Launch at login through an XDG autostart entry: "<config home>/autostart/<identifier>.desktop"
// that starts our own executable. On means the entry exists and is not hidden; off means it is
// absent. Nothing is cached: every query reads the file, so a change made outside the program
// shows at once.

#include <filesystem>
#include <optional>
#include <string>

#include "korvalen/base/result.h"

namespace korvalen::platform {

class LaunchAtLogin {
 public:
  // `config_home`: the XDG configuration directory; `executable`: what the entry starts.
  LaunchAtLogin(std::filesystem::path config_home, std::filesystem::path executable);

  // The user's: $XDG_CONFIG_HOME when absolute, else $HOME/.config; the AppImage we run from
  // (running_appimage_path), else our own executable. None when neither directory nor our
  // executable can be found.
  static std::optional<LaunchAtLogin> for_current_user();

  Result<bool, std::string> query() const;
  // Writes the entry (atomically, 0600), creating the autostart folder when missing.
  Result<void, std::string> enable() const;
  // Removes the entry; an absent one is not an error.
  Result<void, std::string> disable() const;

  const std::filesystem::path& entry_path() const { return entry_; }

 private:
  std::filesystem::path entry_;
  std::filesystem::path executable_;
};

}  // namespace korvalen::platform
