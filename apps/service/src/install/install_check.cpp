/*
 * Turns the fault found by the platform's path walk into a message for people, and applies that
 * check to a list of programs. The list check stops at the first failure, so its message names a
 * single path. No state is kept between calls.
 */
#include "install/install_check.h"

#include <cerrno>

#include "korvalen/platform/root_owned_path.h"
#include "service_text.h"

namespace korvalen::service {

namespace fs = std::filesystem;

Result<void, std::string> check_root_owned_path(const fs::path& path) {
  using platform::RootOwnedFault;
  const auto checked = platform::check_root_owned_program(path);
  if (checked) return {};
  const platform::RootOwnedPathError& error = checked.error();
  // The failing path can be a directory or link on the way, not just `path` itself.
  const std::string at = error.path.string();
  switch (error.fault) {
    case RootOwnedFault::NotAbsolute:
      return unexpected(at + " is not an absolute path");
    case RootOwnedFault::Unreadable:
      return unexpected(at + ": " + os_error(error.error));
    case RootOwnedFault::NotOwnedByRoot:
      return unexpected(at + " is not owned by root");
    case RootOwnedFault::WritableByOthers:
      return unexpected(at + " is writable by group or others");
    case RootOwnedFault::NotDirectory:
      // This fault and the link limit use a fixed error code for their text, not `error.error`.
      return unexpected(at + ": " + os_error(ENOTDIR));
    case RootOwnedFault::NotRegularFile:
      return unexpected(at + " is not a regular file");
    case RootOwnedFault::NotExecutable:
      return unexpected(at + " is not executable");
    case RootOwnedFault::TooManyLinks:
      return unexpected(at + ": " + os_error(ELOOP));
  }
  // Keeps an unlisted fault a refusal.
  return unexpected(at + " is not trusted");
}

Result<void, std::string> check_installation(const std::vector<fs::path>& programs) {
  for (const fs::path& program : programs) {
    if (auto checked = check_root_owned_path(program); !checked) {
      return unexpected("installation is not trusted: " + checked.error());
    }
  }
  // An empty list passes.
  return {};
}

}  // namespace korvalen::service
