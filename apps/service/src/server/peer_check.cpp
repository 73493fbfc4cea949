/*
 * Decides whether the process behind a connected Unix socket may use the service, and gathers the
 * identity later steps work with. The pid and ids come from the socket, the executable, groups and
 * root directory from /proc. The /proc reads go by pid, so they stand between opening a pidfd and
 * asking it whether the process has ended; moving one after that question would lose the
 * guarantee.
 */
#include "server/peer_check.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "korvalen/platform/files.h"
#include "korvalen/platform/io_error.h"
#include "server/line_protocol.h"
#include "service_text.h"

namespace korvalen::service {
namespace {

namespace fs = std::filesystem;
using platform::IoError;
using platform::UniqueFd;

// A status text without a "Groups:" line gives an empty list, not an error.
Result<std::vector<gid_t>, std::string> supplementary_groups(pid_t pid) {
  auto status = platform::read_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return unexpected(status.error().to_string());
  std::istringstream lines(*status);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("Groups:")) continue;
    // Seven characters drop the label, so "Groups: 4 24" yields 4 and 24; reading stops at the
    // first thing that is not a number.
    std::istringstream numbers(line.substr(7));
    std::vector<gid_t> groups;
    for (gid_t gid = 0; numbers >> gid;) groups.push_back(gid);
    return groups;
  }
  return std::vector<gid_t>{};
}

// A pidfd turns readable when its process ends. The poll does not wait, and its own failure (-1)
// also counts as exited, so doubt leads to a refusal.
bool has_exited(int pidfd) {
  pollfd ended{pidfd, POLLIN, 0};
  return ::poll(&ended, 1, 0) != 0;
}

}  // namespace

Result<Caller, std::string> check_peer(int socket, const fs::path& expected_client,
                                       std::optional<gid_t> required_group) {
  const auto refused = [] { return unexpected(std::string(kNotInstalledClient)); };
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return unexpected(os_error(errno));
  }
  if (peer.pid <= 0) return refused();
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, peer.pid, 0)));
  if (!pidfd.valid()) return errno == ESRCH ? refused() : unexpected(os_error(errno));

  std::error_code error;
  // Links in the configured path are resolved first, because the kernel's exe link names the
  // resolved file and the two are compared as plain text.
  const fs::path expected = fs::canonical(expected_client, error);
  if (error) return unexpected(os_error(error.value()));
  // The kernel's link names the file the process was started from: a copy elsewhere differs,
  // and so does a file replaced since the start (the link then ends in " (deleted)").
  auto self_link = fs::read_symlink("/proc/" + std::to_string(peer.pid) + "/exe", error);
  if (error || self_link.native() != expected.native()) return refused();

  Caller caller{peer.pid, peer.uid, peer.gid, {}, {}};
  caller.groups = KV_TRY(supplementary_groups(peer.pid));
  const std::string root = "/proc/" + std::to_string(peer.pid) + "/root";
  auto root_fd =
      std::make_shared<const UniqueFd>(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd->valid()) return errno == ENOENT ? refused() : unexpected(os_error(errno));
  caller.root = std::move(root_fd);
  // Everything above was read through the pid; the pidfd proves it still names the process
  // that connected.
  if (has_exited(pidfd.get())) return refused();

  // The primary group is compared separately, since the supplementary list need not contain it.
  if (required_group && caller.uid != 0 && caller.gid != *required_group &&
      std::find(caller.groups.begin(), caller.groups.end(), *required_group) ==
          caller.groups.end()) {
    return refused();
  }
  return caller;
}

}  // namespace korvalen::service
