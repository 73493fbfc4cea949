#pragma once

// Whether korvalen-service started from this build tree starts cores at all. It trusts only
// programs that no one but root can change, the folders above them included, so a checkout below
// a folder others may write (/tmp) is refused as a whole; a test that needs a core from the
// service skips there with the reason.

#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

namespace korvalen::desktop::testing {

inline std::optional<std::string> untrusted_for_the_service(
    std::initializer_list<std::filesystem::path> programs) {
  for (const std::filesystem::path& program : programs) {
    for (std::filesystem::path path = std::filesystem::absolute(program);;
         path = path.parent_path()) {
      struct stat info {};
      if (::stat(path.c_str(), &info) != 0) return path.string() + " cannot be read";
      if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "the service starts no core from this build tree: " + path.string() +
               " may be changed by others than root";
      }
      if (path == path.root_path()) break;
    }
  }
  return std::nullopt;
}

}  // namespace korvalen::desktop::testing
