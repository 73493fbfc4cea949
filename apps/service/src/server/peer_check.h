#pragma once

// Who is on the other end of an accepted connection. The kernel's record of the connecting
// process (SO_PEERCRED) is pinned with a pidfd before its executable is looked at, and the
// pidfd must still name a live process afterwards: a client that exits so that its pid can be
// reused by the real desktop is refused, not mistaken for it.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/platform/unique_fd.h"

namespace korvalen::service {

struct Caller {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups of the process
  // The caller's root directory (/proc/<pid>/root), pinned while the process was: the caller's
  // files are looked up in its own view of the file system (its mount namespace), where its
  // home is writable even when the service's sandbox mounts /home read-only.
  std::shared_ptr<const platform::UniqueFd> root;
};

// The caller when it runs exactly `expected_client` (a canonical path) and, with
// `required_group`, is root or a member of that group; kNotInstalledClient otherwise, or the
// system's text when the peer cannot be examined at all.
Result<Caller, std::string> check_peer(int socket, const std::filesystem::path& expected_client,
                                       std::optional<gid_t> required_group);

}  // namespace korvalen::service
