#pragma once

// A start as root on behalf of a desktop user (sudo, pkexec) restarts itself as that user, so
// that the program keeps the user's own data directory and never runs its window as root. A
// marker file stops a loop: a start as root that finds the marker fresh goes on as it is.

#include <chrono>
#include <filesystem>
#include <string_view>

namespace korvalen::desktop {

// Set to "1" for the relaunched process; present with any value, no relaunch is tried.
inline constexpr const char* kDeelevatedVariable = "KORVALEN_DEELEVATED";
inline constexpr std::string_view kDeelevateMarkerDir = "/var/lib/korvalen";
inline constexpr std::string_view kDeelevateMarkerName = "deelevate.marker";
inline constexpr std::chrono::seconds kDeelevateWindow{120};

// True when a marker written at `modified` is fresh at `now`: less than the window's whole
// seconds old and not dated in the future.
bool within_deelevate_window(std::chrono::system_clock::time_point modified,
                             std::chrono::system_clock::time_point now);

enum class RelaunchOutcome {
  Continue,    // go on with this process
  Relaunched,  // the process as the desktop user runs; this one ends with code 0
};

// Main thread, before any other thread exists. `executable` is the program to start again
// (its links resolved). Every failure lets the start go on.
RelaunchOutcome relaunch_deelevated(const std::filesystem::path& marker_dir,
                                    const std::filesystem::path& executable);

}  // namespace korvalen::desktop
