#pragma once

// The elevation check and the relaunch without it. A process runs elevated when its effective
// uid is 0; the desktop user behind it is the one that sudo (SUDO_UID) or pkexec (PKEXEC_UID)
// names. A relaunch starts a program as that user, detached from this process.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/platform/io_error.h"

namespace korvalen::platform {

struct DesktopUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::filesystem::path home;
  std::vector<gid_t> groups;  // supplementary groups, the primary one included
};

bool running_elevated();

// The user that sudo or pkexec ran this process for (SUDO_UID, else PKEXEC_UID), from the user
// database; none when neither names a known user other than root.
std::optional<DesktopUser> invoking_desktop_user();

// The name of the user `uid` in the user database; none when it has none.
std::optional<std::string> user_name_of(uid_t uid);

// Whether this process holds the group `name` now, as its effective or one of its supplementary
// groups; false when there is no such group. Membership granted since the session began shows
// only at the next login.
bool process_holds_group(const std::string& name);

// `environment` made fit for `user`: HOME, USER, LOGNAME and the per-user runtime directory
// ($XDG_RUNTIME_DIR and the session bus in /run/user/<uid> when that exists) are the user's;
// the sudo and pkexec variables are dropped.
std::vector<std::string> environment_for(const DesktopUser& user,
                                         std::vector<std::string> environment);

// Starts `executable` with no arguments as `user` (its groups, gid and uid, in that order, so
// nothing of root's stays) in a new session, working in the user's home. The child is not
// waited for: it outlives this process. Succeeds once the program has been executed; a
// failure of any step in the child is returned with its errno. Call before other threads
// exist: the child runs between fork and exec.
Result<pid_t, IoError> start_detached_as(const DesktopUser& user,
                                         const std::filesystem::path& executable,
                                         const std::vector<std::string>& environment);

}  // namespace korvalen::platform
