#include "install/install_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>

#include "service_text.h"

namespace korvalen::service {
namespace {

namespace fs = std::filesystem;

constexpr int kLinkLimit = 40;

Result<void, std::string> check_owner_and_mode(const fs::path& path, const struct stat& status) {
  if (status.st_uid != 0) return unexpected(path.string() + " is not owned by root");
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return unexpected(path.string() + " is writable by group or others");
  }
  return {};
}

Result<std::string, std::string> link_target(const fs::path& link) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length < 0) return unexpected(link.string() + ": " + os_error(errno));
  if (static_cast<std::size_t>(length) >= target.size()) {
    return unexpected(link.string() + ": " + os_error(ENAMETOOLONG));
  }
  target.resize(static_cast<std::size_t>(length));
  return target;
}

}  // namespace

Result<void, std::string> check_root_owned_path(const fs::path& path) {
  if (!path.is_absolute()) return unexpected(path.string() + " is not an absolute path");
  // The components still to walk; a link puts its target's components in front of them.
  const fs::path relative = path.relative_path();
  std::deque<fs::path> pending(relative.begin(), relative.end());
  fs::path current = "/";
  struct stat status {};
  if (::lstat("/", &status) != 0) return unexpected("/: " + os_error(errno));
  KV_TRY_VOID(check_owner_and_mode("/", status));
  int links = 0;
  while (!pending.empty()) {
    const fs::path part = pending.front();
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      current = current.parent_path();
      continue;
    }
    const fs::path next = current / part;
    if (::lstat(next.c_str(), &status) != 0)
      return unexpected(next.string() + ": " + os_error(errno));
    if (S_ISLNK(status.st_mode)) {
      // The link itself is only as safe as its directory, which was checked on the way here.
      if (++links > kLinkLimit) return unexpected(path.string() + ": " + os_error(ELOOP));
      const fs::path target = KV_TRY(link_target(next));
      const fs::path rest = target.relative_path();
      pending.insert(pending.begin(), rest.begin(), rest.end());
      if (target.is_absolute()) current = "/";
      continue;
    }
    KV_TRY_VOID(check_owner_and_mode(next, status));
    const bool last = pending.empty();
    if (!last && !S_ISDIR(status.st_mode))
      return unexpected(next.string() + ": " + os_error(ENOTDIR));
    if (last && !S_ISREG(status.st_mode))
      return unexpected(next.string() + " is not a regular file");
    current = next;
  }
  return {};
}

Result<void, std::string> check_installation(const std::vector<fs::path>& programs) {
  for (const fs::path& program : programs) {
    if (auto checked = check_root_owned_path(program); !checked) {
      return unexpected("installation is not trusted: " + checked.error());
    }
  }
  return {};
}

}  // namespace korvalen::service
