/*
 * Decides whether a root start is handed to the desktop user behind it, and starts that second
 * process. relaunch_deelevated passes a row of checks, each of which falls back to going on, then
 * writes the marker and launches the program with kDeelevatedVariable set. The variable stops the
 * child from trying again; the marker on disk stops a loop when the variable does not get through.
 */
#include "lifecycle/deelevated_relaunch.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "korvalen/platform/desktop_user.h"
#include "korvalen/platform/files.h"
#include "korvalen/platform/process.h"

namespace korvalen::desktop {
namespace {

// A marker that is missing or unreadable counts as not fresh, so the relaunch is tried. The file
// clock is converted because the window is measured in system time.
bool marker_is_fresh(const std::filesystem::path& marker) {
  std::error_code error;
  const auto modified = std::filesystem::last_write_time(marker, error);
  if (error) return false;
  const auto modified_at = std::chrono::file_clock::to_sys(modified);
  return within_deelevate_window(modified_at, std::chrono::system_clock::now());
}

}  // namespace

bool within_deelevate_window(std::chrono::system_clock::time_point modified,
                             std::chrono::system_clock::time_point now) {
  if (modified > now) return false;
  // Rounding down makes the limit exact: an age of 119.9 s gives 119 and is fresh, 120.0 s is not.
  return std::chrono::floor<std::chrono::seconds>(now - modified) < kDeelevateWindow;
}

RelaunchOutcome relaunch_deelevated(const std::filesystem::path& marker_dir,
                                    const std::filesystem::path& executable) {
  if (std::getenv(kDeelevatedVariable) != nullptr) return RelaunchOutcome::Continue;
  if (!platform::running_elevated()) return RelaunchOutcome::Continue;
  // Root that nobody started on a desktop user's behalf has no one to hand over to.
  const auto user = platform::invoking_desktop_user();
  if (!user) return RelaunchOutcome::Continue;

  (void)platform::ensure_dir(marker_dir);
  const auto marker = marker_dir / kDeelevateMarkerName;
  // The fresh marker is used up here, so a later root start may try the relaunch again.
  if (marker_is_fresh(marker)) {
    (void)platform::remove_file(marker);
    std::fputs("elevated again within deelevate window; continuing as-is\n", stderr);
    return RelaunchOutcome::Continue;
  }
  // The path is resolved before the marker is written, so a failure here leaves no marker behind.
  std::error_code error;
  const auto program = std::filesystem::canonical(executable, error);
  if (error) return RelaunchOutcome::Continue;
  // Without a marker nothing on disk could stop a loop, so no relaunch is made. This also covers a
  // directory that could not be created above.
  if (!platform::write_file_atomic(marker, "1")) return RelaunchOutcome::Continue;

  auto environment = platform::environment_for(*user, platform::inherited_environment());
  platform::set_environment_entry(environment, kDeelevatedVariable, "1");
  if (!platform::start_detached_as(*user, program, environment)) {
    (void)platform::remove_file(marker);
    std::fputs("deelevate relaunch failed; continuing elevated\n", stderr);
    return RelaunchOutcome::Continue;
  }
  std::fprintf(stderr,
               "elevated process detected; relaunched de-elevated as %s to keep the interactive "
               "user's data dir\n",
               user->name.c_str());
  return RelaunchOutcome::Relaunched;
}

}  // namespace korvalen::desktop
