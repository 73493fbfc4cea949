#pragma once

// Opening a URL or a folder with the user's default application: `xdg-open` with the target as
// its one argument, started without a shell and unable to gain privileges. The opener is found
// in the absolute directories of PATH; its wait is bounded, since some desktops run the browser
// itself in the foreground of xdg-open and would otherwise hold the caller forever.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/platform/process.h"

namespace korvalen::platform {

inline constexpr std::chrono::seconds kDesktopOpenerWait{10};

// The first executable `name` in the absolute directories of PATH (relative entries are
// skipped); none when there is none.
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

// The program that the desktop's default application for `mime_type` runs (the first word of
// its desktop entry's Exec line, as GIO reads the user's and the system's mimeapps.list); none
// when there is no default.
std::optional<std::filesystem::path> default_application_program(std::string_view mime_type);

// Starts `program` with `arguments` for the user to work with, and lets it run on after this
// process has ended. Unlike the opener it may gain privileges, as an installer that elevates
// itself through pkexec must. Succeeds once the program has been executed and, `settle` later,
// still runs, or ended before that with exit code 0. Errors: the system's text when it cannot
// be started, or how it ended ("exit code 4").
Result<void, std::string> start_interactive_program(const std::filesystem::path& program,
                                                    const std::vector<std::string>& arguments,
                                                    std::chrono::milliseconds settle);

// Opening a web address in the user's default browser. Only http and https addresses are
// opened, so no outside text can make the opener run a local file or another handler. An opener
// still running after `wait` is left to run and counts as success.
struct UrlOpenFailure {
  // "exit code 3" when the opener ended with an error, "not a web address", "xdg-open not
  // found", else the system's error text ("No such file or directory (os error 2)").
  std::string detail;
};

struct UrlOpener {
  std::filesystem::path launcher;  // empty: xdg-open found on PATH
  std::chrono::milliseconds wait{kDesktopOpenerWait};
};

Result<void, UrlOpenFailure> open_url(std::string_view url, const UrlOpener& opener = {});

}  // namespace korvalen::platform
