#pragma once

// Whether a program that root will run can be changed by anyone but root. A user who could
// rewrite the file, or swap a directory or link on the way to it, could run code as root; so the
// root directory, every directory and link on the way (links followed, at most 40) and the file
// it ends on must be owned by root, the directories and the file writable neither by their group
// nor by others, and the file a regular, executable one. korvalen-service checks the programs it
// trusts with this, and korvalen-desktop the mihomo it hands to the service, so that both refuse
// the same installations.

#include <filesystem>

#include "korvalen/base/result.h"

namespace korvalen::platform {

enum class RootOwnedFault {
  NotAbsolute,       // the path given is relative
  Unreadable,        // lstat or readlink failed (`error`; ENOENT: the path is missing)
  NotOwnedByRoot,    // a directory, link or the file belongs to someone else
  WritableByOthers,  // a directory or the file may be written by its group or others
  NotDirectory,      // something on the way that is not a directory
  NotRegularFile,    // the walk ends on a directory, device, socket…
  NotExecutable,     // the file has no execute bit
  TooManyLinks,      // more than 40 links, or a loop
};

struct RootOwnedPathError {
  RootOwnedFault fault;
  std::filesystem::path path;  // what is at fault; the path given for NotAbsolute, TooManyLinks
  int error = 0;               // the errno of Unreadable
  bool is_link = false;        // `path` is a link
  bool is_directory = false;   // `path` is a directory on the way
  bool past_link = false;      // `path` was reached by following a link
};

// Walks `path` from the root. Success: the path the walk ended on, every link resolved.
Result<std::filesystem::path, RootOwnedPathError> check_root_owned_program(
    const std::filesystem::path& path);

}  // namespace korvalen::platform
