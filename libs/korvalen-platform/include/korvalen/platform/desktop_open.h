#pragma once

// Opening a URL or a folder with the user's default application: `xdg-open` with the target as
// its one argument. The opener is found on PATH; its wait is bounded, since some desktops run
// the browser itself in the foreground of xdg-open and would otherwise hold the caller forever.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "korvalen/base/result.h"
#include "korvalen/platform/process.h"

namespace korvalen::platform {

inline constexpr std::chrono::seconds kDesktopOpenerWait{10};

// The first executable `name` in the directories of PATH; none when PATH has none.
std::optional<std::filesystem::path> find_program_on_path(std::string_view name);

// How a bounded run of the opener ended.
struct OpenerOutcome {
  // The exit status, or none when the opener still ran at the deadline (it is left running).
  std::optional<ExitStatus> status;
};

// Starts `program` with `target` and waits for it until `wait` has passed. Errors: the system's
// text when it cannot be started or waited for.
Result<OpenerOutcome, std::string> run_desktop_opener(const std::filesystem::path& program,
                                                      const std::string& target,
                                                      std::chrono::milliseconds wait);

// Starts xdg-open with `target` and does not wait for it (a background thread reaps it).
// Errors: the system's text when it cannot be started, or "xdg-open not found".
Result<void, std::string> start_desktop_opener(const std::string& target);

}  // namespace korvalen::platform
