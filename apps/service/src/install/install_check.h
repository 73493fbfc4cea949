#pragma once

// Whether the programs the service trusts can be changed by anyone but root. The service runs
// the installed mihomo as root and serves only the installed korvalen-desktop: a user who could
// rewrite either file, or swap a directory or link on the way to it, could run code as root.
// So every file and directory on the way to each program, links followed, must be owned by
// root and writable neither by its group nor by others.

#include <filesystem>
#include <string>
#include <vector>

#include "korvalen/base/result.h"

namespace korvalen::service {

// Walks `path` (absolute) from the root, following every symbolic link it meets (at most 40)
// and checking each directory and link it passes and the file it ends on; the file must be a
// regular, executable file (platform::check_root_owned_program, which korvalen-desktop checks
// its mihomo with too). The error names the first path that fails and why.
Result<void, std::string> check_root_owned_path(const std::filesystem::path& path);

// The installation as a whole: each program in turn. The error reads
// "installation is not trusted: {the first failure}".
Result<void, std::string> check_installation(const std::vector<std::filesystem::path>& programs);

}  // namespace korvalen::service
