/*
 * Finds the desktop user behind an elevated process and starts a program as that user.
 * invoking_desktop_user takes the uid from the environment and looks up the account and its
 * groups, and environment_for adapts a set of environment entries to that account.
 * start_detached_as then forks; the child drops its privileges and executes the program, reporting
 * a failure to the parent through a pipe. Two further queries give a user's name and tell whether
 * this process holds a group.
 */
#include "korvalen/platform/desktop_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "korvalen/platform/process.h"
#include "korvalen/platform/unique_fd.h"

namespace korvalen::platform {
namespace {

std::optional<uid_t> uid_from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  uid_t uid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
  // The whole value must be a number that fits uid_t: "1000" passes, while "1000x", "-1" and an
  // empty value do not.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return uid;
}

std::optional<DesktopUser> lookup_user(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown uid returns 0 with found left null, so both are tested. The strings in entry point
  // into buffer and must be used while it exists.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  DesktopUser user{uid, entry.pw_gid, entry.pw_name, entry.pw_dir, {}};
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // When the array is too small, getgrouplist fails and stores the needed size in count, which the
  // second call uses. If that fails too, only the primary group is kept.
  if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) count = 0;
  }
  groups.resize(static_cast<std::size_t>(count));
  if (groups.empty()) groups.push_back(entry.pw_gid);
  user.groups = std::move(groups);
  return user;
}

// stat follows links, so a link to a directory counts as well.
bool is_real_directory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Between fork and exec: only async-signal-safe calls. Reports errno through `report`.
[[noreturn]] void become_user_and_exec(const DesktopUser& user, const char* executable,
                                       char* const* argv, char* const* envp, const char* home,
                                       int report) {
  int failed = 0;
  // The order matters: setgroups and setgid need root, so setuid comes last. Otherwise the child
  // would keep the elevated caller's groups.
  if (::setsid() < 0 || ::setgroups(user.groups.size(), user.groups.data()) != 0 ||
      ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) {
    failed = errno;
  } else if (::setuid(0) == 0) {
    failed = EPERM;  // root could be regained: the drop did not hold
  } else if (::chdir(home) != 0 && ::chdir("/") != 0) {
    // A home that cannot be entered leaves the program in "/", never in the elevated caller's
    // directory (which the user may not even read).
    failed = errno;
  } else {
    ::execve(executable, argv, envp);
    // execve returns only on failure.
    failed = errno;
  }
  (void)!::write(report, &failed, sizeof failed);
  ::_exit(127);
}

}  // namespace

bool running_elevated() { return ::geteuid() == 0; }

std::optional<std::string> user_name_of(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return std::string(entry.pw_name);
}

bool process_holds_group(const std::string& name) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return false;
  }
  // getgroups need not include the effective group, so that one is compared separately.
  if (::getegid() == entry.gr_gid) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int listed = ::getgroups(count, groups.data());
  if (listed < 0) return false;
  // The set may have shrunk between the two calls; the unused tail holds zeros, which would match
  // the group with gid 0.
  groups.resize(static_cast<std::size_t>(listed));
  return std::find(groups.begin(), groups.end(), entry.gr_gid) != groups.end();
}

std::optional<DesktopUser> invoking_desktop_user() {
  for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
    const auto uid = uid_from_environment(name);
    // An absent or malformed SUDO_UID leads on to PKEXEC_UID, but a uid of 0 ends the search, as
    // root is no desktop user to return to.
    if (!uid) continue;
    if (*uid == 0) return std::nullopt;
    return lookup_user(*uid);
  }
  return std::nullopt;
}

std::vector<std::string> environment_for(const DesktopUser& user,
                                         std::vector<std::string> environment) {
  // The entries are removed before the new ones are set, since the last two prefixes are also
  // names set below. Without a runtime directory for the user, both stay absent rather than naming
  // the caller's session.
  for (const char* prefix : {"SUDO_", "PKEXEC_", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
    remove_environment_entries(environment, prefix);
  }
  set_environment_entry(environment, "HOME", user.home.string());
  set_environment_entry(environment, "USER", user.name);
  set_environment_entry(environment, "LOGNAME", user.name);
  // Uid 1000 gives /run/user/1000 and the bus address unix:path=/run/user/1000/bus.
  const std::filesystem::path runtime = "/run/user/" + std::to_string(user.uid);
  if (is_real_directory(runtime)) {
    set_environment_entry(environment, "XDG_RUNTIME_DIR", runtime.string());
    set_environment_entry(environment, "DBUS_SESSION_BUS_ADDRESS",
                          "unix:path=" + (runtime / "bus").string());
  }
  return environment;
}

Result<pid_t, IoError> start_detached_as(const DesktopUser& user,
                                         const std::filesystem::path& executable,
                                         const std::vector<std::string>& environment) {
  // Everything the child needs is prepared before the fork.
  const std::string program = executable.string();
  const std::string home = user.home.string();
  // These arrays only point into program and environment, which must stay unchanged until the
  // fork.
  std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  int report[2];
  // Close-on-exec makes a successful execve close the child's write end, so the parent reads end
  // of file as the sign of success.
  if (::pipe2(report, O_CLOEXEC) != 0) return unexpected(IoError::from_errno(errno));
  UniqueFd read_end(report[0]);
  UniqueFd write_end(report[1]);

  const pid_t child = ::fork();
  if (child < 0) return unexpected(IoError::from_errno(errno));
  if (child == 0) {
    become_user_and_exec(user, program.c_str(), argv.data(), envp.data(), home.c_str(),
                         write_end.get());
  }
  // The parent's copy has to go before the read, or end of file would never arrive and the read
  // would block.
  write_end.reset();
  int failed = 0;
  ssize_t got;
  do {
    got = ::read(read_end.get(), &failed, sizeof failed);
  } while (got < 0 && errno == EINTR);
  // A complete errno means that the program did not start; the child is about to exit and is
  // reaped here.
  if (got == static_cast<ssize_t>(sizeof failed)) {
    (void)::waitpid(child, nullptr, 0);
    return unexpected(IoError::from_errno(failed));
  }
  // The program is still a child of this process, and waiting for it is left to the caller.
  return child;
}

}  // namespace korvalen::platform
