#pragma once

// Files of the user who asked for a core, opened with that user's rights and never through a
// path the user could swap. The opening runs on a thread of its own whose credentials (uids,
// gids, groups: per thread on Linux) are dropped to the caller's for good, so the service can
// never read or create what the caller could not. Each path must lie below one of the allowed
// directories; below it every component is resolved without following symbolic links and
// without leaving that directory (open_beneath).
// What is handed back are descriptors: what the checks saw is what is read or written.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "broker/confined_open.h"
#include "korvalen/base/result.h"
#include "korvalen/platform/unique_fd.h"
#include "server/peer_check.h"

namespace korvalen::service {

inline constexpr std::string_view kOutsideAllowedDirectories =
    "path outside the allowed directories";
inline constexpr std::string_view kLinksInServicePaths =
    "symbolic links are not allowed in service paths";
inline constexpr std::string_view kNotRegularSource = "source must be a regular file";
inline constexpr std::string_view kNotRegularLog = "log path must be a regular file";

struct UserFileRequest {
  std::filesystem::path config;              // read
  std::vector<std::string> config_siblings;  // read below the configuration's directory
  std::optional<std::filesystem::path> log;  // created or truncated
};

struct UserFiles {
  platform::UniqueFd config;
  // One per sibling name, in the order asked; none where the file does not exist.
  std::vector<std::optional<platform::UniqueFd>> siblings;
  platform::UniqueFd log;
};

// Opens what `request` names as `caller`, below `allowed_directories` (absolute, trusted
// paths). The configuration and the siblings must be regular files, the log must be one or
// missing (it is then created 0600).
Result<UserFiles, std::string> open_user_files(
    const Caller& caller, const std::vector<std::filesystem::path>& allowed_directories,
    const UserFileRequest& request);

// Which file a path names: device and inode, the same in every mount namespace.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The file `path` names as the caller sees it (its root, its rights; links followed): a caller
// learns nothing about paths it could not look at itself.
Result<FileIdentity, std::string> identify_as_caller(const Caller& caller,
                                                     const std::filesystem::path& path);

// Reads an open file from its start: at most `limit` bytes, else "file too large".
Result<std::string, std::string> read_limited(int fd, std::size_t limit);

}  // namespace korvalen::service
