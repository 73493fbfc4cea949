#include "broker/confined_open.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen/platform/unique_fd.h"

namespace korvalen::service {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

// The kernel's limit on symbolic links followed while resolving one path.
constexpr int kMaxLinks = 40;

#ifndef ST_NOSYMFOLLOW
constexpr unsigned long ST_NOSYMFOLLOW = 0x2000;
#endif

std::atomic<bool> openat2_refused{false};

int fail(int error) {
  errno = error;
  return -1;
}

// A confined resolution that walked a ".." while a rename or a mount happened anywhere on the
// system fails with EAGAIN: the kernel cannot tell that the ".." stayed inside, and nothing was
// opened or created yet. It is tried again this many times, then left to the user-space walk,
// which no other program's renames can hold up.
constexpr int kRaceTries = 32;

int openat2_retrying(int directory, const char* path, const open_how& how) {
  int fd = -1;
  int raced = 0;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, directory, path, &how, sizeof how));
  } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++raced < kRaceTries)));
  return fd;
}

// EPERM is also what a file may answer for itself (an immutable file opened for writing, say):
// only when a harmless call is refused as well is it the sandbox that refuses openat2.
bool openat2_is_refused() {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  const UniqueFd probe(openat2_retrying(AT_FDCWD, "/", how));
  return !probe.valid() && (errno == ENOSYS || errno == EPERM);
}

// Whether fs.protected_symlinks is on; taken as on where it cannot be read.
bool links_in_shared_directories_protected() {
  const UniqueFd setting(::open("/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC));
  char value = '1';
  if (!setting.valid() || ::read(setting.get(), &value, 1) != 1) return true;
  return value != '0';
}

enum class Scope {
  Beneath,  // no link followed, nothing above the start directory reachable
  InRoot,   // links followed, the start directory taken as the root directory
};

struct Component {
  std::string name;
  bool last;  // of the whole path: opened with the caller's flags
};

// One resolution. `chain_` holds the directories from the start directory down to the current
// one, so that ".." returns to the directory it came from and can never climb above the start,
// whatever is renamed or mounted meanwhile.
class Walk {
 public:
  Walk(Scope scope, int flags, mode_t mode) : scope_(scope), flags_(flags), mode_(mode) {}

  int run(int start, std::string_view path) {
    if (path.empty()) return fail(ENOENT);
    if (path.size() >= PATH_MAX) return fail(ENAMETOOLONG);
    if (path.front() == '/' && scope_ == Scope::Beneath) return fail(EXDEV);
    UniqueFd first(::fcntl(start, F_DUPFD_CLOEXEC, 0));
    if (!first.valid()) return -1;
    chain_.push_back(std::move(first));
    queue(path, true);
    while (!pending_.empty()) {
      const Component component = std::move(pending_.front());
      pending_.pop_front();
      const int result = step(component);
      if (result != kContinue) return result;
    }
    return fail(ENOENT);  // not reached: the last component always ends the walk
  }

 private:
  static constexpr int kContinue = -2;

  int current() const { return chain_.back().get(); }

  // Puts the components of `path` in front of what is still to be resolved. A trailing slash
  // makes the last one a directory that is looked through, as the kernel does.
  void queue(std::string_view path, bool ends_the_path) {
    std::vector<std::string> names;
    std::size_t begin = 0;
    while (begin <= path.size()) {
      const std::size_t end = std::min(path.find('/', begin), path.size());
      if (end > begin) names.emplace_back(path.substr(begin, end - begin));
      begin = end + 1;
    }
    if (!path.empty() && path.back() == '/' && ends_the_path) must_be_directory_ = true;
    if (names.empty()) names.emplace_back(".");  // "/" itself: the start directory
    for (std::size_t i = names.size(); i-- > 0;) {
      pending_.push_front({std::move(names[i]), ends_the_path && i + 1 == names.size()});
    }
  }

  int step(const Component& component) {
    if (component.name == ".") return component.last ? open_last(".") : kContinue;
    if (component.name == "..") {
      if (chain_.size() > 1) {
        chain_.pop_back();
      } else if (scope_ == Scope::Beneath) {
        return fail(EXDEV);
      }
      return component.last ? open_last(".") : kContinue;
    }
    if (component.last) return last_component(component.name);
    UniqueFd next(::openat(current(), component.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return -1;
    struct stat status {};
    if (::fstat(next.get(), &status) != 0) return -1;
    if (S_ISLNK(status.st_mode)) {
      return scope_ == Scope::Beneath ? fail(ELOOP) : follow(next.get(), status, false);
    }
    if (!S_ISDIR(status.st_mode)) return fail(ENOTDIR);
    chain_.push_back(std::move(next));
    return kContinue;
  }

  // A link as the last component is followed where the kernel would follow it: inside the
  // root unless O_NOFOLLOW (or O_CREAT|O_EXCL) says otherwise, and always before a trailing
  // slash; below a directory never.
  bool follows_last_link() const {
    if (must_be_directory_) return true;
    if (scope_ != Scope::InRoot || (flags_ & O_NOFOLLOW) != 0) return false;
    return (flags_ & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL);
  }

  int last_component(const std::string& name) {
    const bool follows = follows_last_link();
    if (follows) {
      UniqueFd probe(::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat status {};
      if (probe.valid() && ::fstat(probe.get(), &status) == 0 && S_ISLNK(status.st_mode)) {
        if (scope_ == Scope::Beneath) return fail(ELOOP);
        return follow(probe.get(), status, true);
      }
    }
    const int fd = open_last(name);
    if (fd < 0) {
      // Replaced by a link since the look above: look again, counting it as a link followed.
      if (errno == ELOOP && follows && scope_ == Scope::InRoot) return again(name);
      return -1;
    }
    if (follows && scope_ == Scope::InRoot && (flags_ & O_PATH) != 0) {
      struct stat status {};
      if (::fstat(fd, &status) != 0 || S_ISLNK(status.st_mode)) {
        ::close(fd);
        return again(name);
      }
    }
    return fd;
  }

  int again(const std::string& name) {
    if (++links_ > kMaxLinks) return fail(ELOOP);
    pending_.push_front({name, true});
    return kContinue;
  }

  int open_last(const std::string& name) {
    int flags = flags_ | O_NOFOLLOW | O_CLOEXEC;
    if (must_be_directory_) flags |= O_DIRECTORY;
    int fd = -1;
    do {
      fd = ::openat(current(), name.c_str(), flags, mode_);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }

  // Continues with the target of the link `link` (opened O_PATH|O_NOFOLLOW) in the current
  // directory.
  int follow(int link, const struct stat& link_status, bool is_last) {
    if (++links_ > kMaxLinks) return fail(ELOOP);
    struct statfs file_system {};
    if (::fstatfs(link, &file_system) != 0) return -1;
    // procfs holds the links that name an open file or a process's root rather than a path;
    // they are refused like every link of a file system mounted nosymfollow.
    if (file_system.f_type == PROC_SUPER_MAGIC) return fail(ELOOP);
    if ((static_cast<unsigned long>(file_system.f_flags) & ST_NOSYMFOLLOW) != 0) return fail(ELOOP);
    if (!may_follow(link_status)) return fail(EACCES);
    char target[PATH_MAX];
    const ssize_t length = ::readlinkat(link, "", target, sizeof target);
    if (length < 0) return -1;
    if (length == 0) return fail(ENOENT);
    if (static_cast<std::size_t>(length) == sizeof target) return fail(ENAMETOOLONG);
    const std::string_view text(target, static_cast<std::size_t>(length));
    if (text.front() == '/') chain_.resize(1);
    queue(text, is_last);
    return kContinue;
  }

  // The kernel's protection of links in sticky, world-writable directories (such as /tmp): a
  // link there is followed only by its owner or the directory's owner, unless the system turned
  // that protection off.
  bool may_follow(const struct stat& link_status) const {
    struct stat directory {};
    if (::fstat(current(), &directory) != 0) return false;
    const bool shared = (directory.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    if (!shared || !links_in_shared_directories_protected()) return true;
    const uid_t follower = ::geteuid();
    return link_status.st_uid == follower || link_status.st_uid == directory.st_uid;
  }

  Scope scope_;
  int flags_;
  mode_t mode_;
  bool must_be_directory_ = false;
  int links_ = 0;
  std::vector<UniqueFd> chain_;
  std::deque<Component> pending_;
};

int walk(Scope scope, int start, const fs::path& path, std::uint64_t flags, std::uint64_t mode) {
  // openat2 refuses a mode that would be ignored, where openat ignores it.
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  if ((mode & ~std::uint64_t{07777}) != 0 || (mode != 0 && !creates)) return fail(EINVAL);
  return Walk(scope, static_cast<int>(flags), static_cast<mode_t>(mode)).run(start, path.native());
}

int open_resolved(Scope scope, int start, const fs::path& path, std::uint64_t flags,
                  std::uint64_t mode) {
  if (!openat2_refused.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.mode = mode;
    how.resolve = scope == Scope::Beneath
                      ? RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS
                      : RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    const int fd = openat2_retrying(start, path.c_str(), how);
    if (fd < 0 && errno == EAGAIN) return walk(scope, start, path, flags, mode);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
    if (errno == EPERM && !openat2_is_refused()) return fail(EPERM);
    openat2_refused.store(true, std::memory_order_relaxed);
  }
  return walk(scope, start, path, flags, mode);
}

}  // namespace

int open_beneath(int directory, const fs::path& relative, std::uint64_t flags, std::uint64_t mode) {
  return open_resolved(Scope::Beneath, directory, relative, flags | O_NOFOLLOW, mode);
}

int open_in_root(int root, const fs::path& path, std::uint64_t flags, std::uint64_t mode) {
  return open_resolved(Scope::InRoot, root, path, flags, mode);
}

int walk_beneath(int directory, const fs::path& relative, std::uint64_t flags, std::uint64_t mode) {
  return walk(Scope::Beneath, directory, relative, flags | O_NOFOLLOW, mode);
}

int walk_in_root(int root, const fs::path& path, std::uint64_t flags, std::uint64_t mode) {
  return walk(Scope::InRoot, root, path, flags, mode);
}

}  // namespace korvalen::service
