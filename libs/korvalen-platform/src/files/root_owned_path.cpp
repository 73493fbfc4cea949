/*
 * Checks that a program can be changed by nobody but root, and returns its path with links, "."
 * and ".." resolved. It walks from "/" one component at a time and follows links itself, so that
 * every directory passed on the way is checked too, including those a link leads through. The
 * first component that breaks a rule ends the walk with an error naming it.
 */
#include "korvalen/platform/root_owned_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <string>

namespace korvalen::platform {
namespace {

namespace fs = std::filesystem;

// The 41st link ends the walk, so links that point at each other cannot keep it going.
constexpr int kLinkLimit = 40;

// Copied into each error, since after a link the path at fault may not appear in the path the
// caller gave.
struct Walk {
  bool past_link = false;
};

RootOwnedPathError fault_at(RootOwnedFault fault, const fs::path& path, const Walk& walk) {
  return RootOwnedPathError{fault, path, 0, false, false, walk.past_link};
}

Result<void, RootOwnedPathError> check_owner_and_mode(const fs::path& path,
                                                      const struct stat& status, bool last,
                                                      const Walk& walk) {
  // Filled in before the tests so that both can return it. Ownership goes first: a file that
  // breaks both rules is reported as NotOwnedByRoot.
  RootOwnedPathError error = fault_at(RootOwnedFault::NotOwnedByRoot, path, walk);
  error.is_directory = S_ISDIR(status.st_mode) && !last;
  if (status.st_uid != 0) return unexpected(error);
  // Mode 0755 passes; 0775 has the group's write bit and is refused.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error.fault = RootOwnedFault::WritableByOthers;
    return unexpected(error);
  }
  return {};
}

Result<fs::path, RootOwnedPathError> link_target(const fs::path& link, const Walk& walk) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  int failure = length < 0 ? errno : 0;
  // readlink cuts a long target without an error, so a completely filled buffer may hold only part
  // of it.
  if (length >= 0 && static_cast<std::size_t>(length) >= target.size()) failure = ENAMETOOLONG;
  if (failure != 0) {
    RootOwnedPathError error = fault_at(RootOwnedFault::Unreadable, link, walk);
    error.error = failure;
    error.is_link = true;
    return unexpected(error);
  }
  target.resize(static_cast<std::size_t>(length));
  return fs::path(target);
}

}  // namespace

Result<fs::path, RootOwnedPathError> check_root_owned_program(const fs::path& path) {
  Walk walk;
  if (!path.is_absolute()) return unexpected(fault_at(RootOwnedFault::NotAbsolute, path, walk));
  // The components still to walk; a link puts its target's components in front of them.
  const fs::path relative = path.relative_path();
  std::deque<fs::path> pending(relative.begin(), relative.end());
  fs::path current = "/";
  struct stat status {};
  const auto unreadable = [&walk](const fs::path& at, int error) {
    RootOwnedPathError fault = fault_at(RootOwnedFault::Unreadable, at, walk);
    fault.error = error;
    return unexpected(fault);
  };
  if (::lstat("/", &status) != 0) return unreadable("/", errno);
  KV_TRY_VOID(check_owner_and_mode("/", status, pending.empty(), walk));
  int links = 0;
  bool ended_on_file = false;
  while (!pending.empty()) {
    const fs::path part = pending.front();
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // `current` never contains a link, so dropping its last name gives the real parent, already
      // checked. At "/" it stays "/".
      current = current.parent_path();
      ended_on_file = false;
      continue;
    }
    const fs::path next = current / part;
    if (::lstat(next.c_str(), &status) != 0) return unreadable(next, errno);
    if (S_ISLNK(status.st_mode)) {
      // A link's own mode means nothing; its owner and its directory (checked on the way here)
      // decide who may change it.
      if (status.st_uid != 0) {
        RootOwnedPathError fault = fault_at(RootOwnedFault::NotOwnedByRoot, next, walk);
        fault.is_link = true;
        return unexpected(fault);
      }
      if (++links > kLinkLimit) {
        return unexpected(fault_at(RootOwnedFault::TooManyLinks, path, walk));
      }
      const fs::path target = KV_TRY(link_target(next, walk));
      walk.past_link = true;
      const fs::path rest = target.relative_path();
      pending.insert(pending.begin(), rest.begin(), rest.end());
      // A relative target continues from the link's own directory, which `current` still names:
      // /usr/bin/tool -> ../lib/tool goes back to /usr, then on to /usr/lib/tool.
      if (target.is_absolute()) current = "/";
      continue;
    }
    // Read after links are expanded, so a final link's target is judged, not the link. A trailing
    // slash leaves an empty component pending: in "/usr/bin/tool/" the file is not last and fails
    // as NotDirectory.
    const bool last = pending.empty();
    KV_TRY_VOID(check_owner_and_mode(next, status, last, walk));
    if (!last && !S_ISDIR(status.st_mode)) {
      return unexpected(fault_at(RootOwnedFault::NotDirectory, next, walk));
    }
    if (last && !S_ISREG(status.st_mode)) {
      return unexpected(fault_at(RootOwnedFault::NotRegularFile, next, walk));
    }
    if (last && (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
      return unexpected(fault_at(RootOwnedFault::NotExecutable, next, walk));
    }
    current = next;
    ended_on_file = last;
  }
  // A path that ends in "." or ".." (or is "/") names a directory.
  if (!ended_on_file) return unexpected(fault_at(RootOwnedFault::NotRegularFile, current, walk));
  return current;
}

}  // namespace korvalen::platform
