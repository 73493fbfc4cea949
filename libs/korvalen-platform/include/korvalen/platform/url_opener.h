#pragma once

// Opens a web address in the user's default browser through the desktop's opener (xdg-open),
// started without a shell, the address as its one argument. Only http and https addresses are
// opened, so no outside text can make the opener run a local file or another handler.
// The opener is waited for at most `wait`; one still running then (some desktops keep it until
// the browser closes) is left to run and counts as success.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "korvalen/base/result.h"

namespace korvalen::platform {

struct UrlOpenFailure {
  // "exit code 3" when the opener ended with an error, else the system's error text
  // ("No such file or directory (os error 2)").
  std::string detail;
};

struct UrlOpener {
  std::filesystem::path launcher;  // empty: xdg-open found on PATH
  std::chrono::milliseconds wait{10'000};
};

Result<void, UrlOpenFailure> open_url(std::string_view url, const UrlOpener& opener = {});

}  // namespace korvalen::platform
