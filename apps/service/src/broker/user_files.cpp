#include "broker/user_files.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "korvalen/platform/fd_io.h"
#include "korvalen/platform/io_error.h"
#include "service_text.h"

namespace korvalen::service {
namespace {

namespace fs = std::filesystem;
using platform::IoError;
using platform::UniqueFd;

// Only this thread takes the caller's identity: the raw system calls change the calling
// thread's credentials, where the C library's wrappers would change every thread's. The
// thread ends with them, so nothing has to be restored.
Result<void, std::string> become_caller(const Caller& caller) {
  if (::syscall(SYS_setgroups, caller.groups.size(), caller.groups.data()) != 0 ||
      ::syscall(SYS_setresgid, caller.gid, caller.gid, caller.gid) != 0 ||
      ::syscall(SYS_setresuid, caller.uid, caller.uid, caller.uid) != 0) {
    return unexpected(os_error(errno));
  }
  return {};
}

std::string open_error(int code) {
  // ELOOP: a link somewhere on the way; EXDEV: the path tried to leave its directory.
  if (code == ELOOP) return std::string(kLinksInServicePaths);
  if (code == EXDEV) return std::string(kOutsideAllowedDirectories);
  return os_error(code);
}

// Absolute, without "." or ".." and not ending in "/": what the desktop sends.
bool is_lexically_clean(const fs::path& path) {
  if (!path.is_absolute() || !path.has_filename()) return false;
  for (const auto& part : path.relative_path()) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

// The allowed directory that holds `path`, opened, and the path relative to it.
struct Anchored {
  UniqueFd directory;
  fs::path relative;
};

// `path` (absolute) as the caller sees it: resolved inside the caller's root directory, links
// included, with the calling thread's (the caller's) rights.
int open_in_caller_view(const Caller& caller, const fs::path& path, std::uint64_t flags) {
  if (!caller.root) return ::open(path.c_str(), static_cast<int>(flags) | O_CLOEXEC);
  const fs::path relative = path.relative_path().empty() ? fs::path(".") : path.relative_path();
  return open_in_root(caller.root->get(), relative, flags);
}

Result<Anchored, std::string> anchor(const Caller& caller, const fs::path& path,
                                     const std::vector<fs::path>& allowed) {
  if (!is_lexically_clean(path)) return unexpected(std::string(kOutsideAllowedDirectories));
  for (const fs::path& root : allowed) {
    const fs::path relative = path.lexically_relative(root);
    if (relative.empty() || *relative.begin() == ".." || relative == ".") continue;
    UniqueFd directory(open_in_caller_view(caller, root, O_PATH | O_DIRECTORY));
    if (!directory.valid()) return unexpected(os_error(errno));
    return Anchored{std::move(directory), relative};
  }
  return unexpected(std::string(kOutsideAllowedDirectories));
}

Result<void, std::string> require_regular(int fd, std::string_view refusal) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return unexpected(os_error(errno));
  // O_PATH with O_NOFOLLOW hands back the link itself.
  if (S_ISLNK(status.st_mode)) return unexpected(std::string(kLinksInServicePaths));
  if (!S_ISREG(status.st_mode)) return unexpected(std::string(refusal));
  return {};
}

Result<UniqueFd, std::string> open_source(int directory, const fs::path& relative) {
  // O_NONBLOCK: a FIFO planted in place of a file must not hold the request up.
  UniqueFd file(open_beneath(directory, relative, O_RDONLY | O_NONBLOCK));
  if (!file.valid()) return unexpected(open_error(errno));
  KV_TRY_VOID(require_regular(file.get(), kNotRegularSource));
  return file;
}

Result<UniqueFd, std::string> open_log(int directory, const fs::path& relative) {
  // A FIFO or device is refused before it could be opened for writing (which might block or
  // reach a device); the second look at the opened file catches a swap in between.
  UniqueFd existing(open_beneath(directory, relative, O_PATH));
  if (existing.valid()) {
    KV_TRY_VOID(require_regular(existing.get(), kNotRegularLog));
  } else if (errno != ENOENT) {
    return unexpected(open_error(errno));
  }
  UniqueFd log(open_beneath(directory, relative, O_WRONLY | O_CREAT | O_NONBLOCK, 0600));
  if (!log.valid()) return unexpected(open_error(errno));
  KV_TRY_VOID(require_regular(log.get(), kNotRegularLog));
  if (::ftruncate(log.get(), 0) != 0) return unexpected(os_error(errno));
  const int flags = ::fcntl(log.get(), F_GETFL);
  if (flags >= 0) ::fcntl(log.get(), F_SETFL, (flags & ~O_NONBLOCK) | O_APPEND);
  return log;
}

Result<UserFiles, std::string> open_as_caller(const Caller& caller,
                                              const std::vector<fs::path>& allowed,
                                              const UserFileRequest& request) {
  UserFiles files;
  Anchored config = KV_TRY(anchor(caller, request.config, allowed));
  files.config = KV_TRY(open_source(config.directory.get(), config.relative));

  const fs::path config_dir = config.relative.parent_path();
  UniqueFd siblings_dir(open_beneath(config.directory.get(),
                                     config_dir.empty() ? fs::path(".") : config_dir,
                                     O_PATH | O_DIRECTORY));
  if (!siblings_dir.valid() && !request.config_siblings.empty()) {
    return unexpected(open_error(errno));
  }
  for (const std::string& name : request.config_siblings) {
    UniqueFd probe(open_beneath(siblings_dir.get(), name, O_PATH));
    if (!probe.valid() && errno == ENOENT) {
      files.siblings.emplace_back(std::nullopt);
      continue;
    }
    files.siblings.emplace_back(KV_TRY(open_source(siblings_dir.get(), name)));
  }

  if (!request.log) return files;
  Anchored log = KV_TRY(anchor(caller, *request.log, allowed));
  files.log = KV_TRY(open_log(log.directory.get(), log.relative));
  return files;
}

// Runs `work` on a thread of its own that has taken the caller's identity first.
template <typename T, typename Work>
Result<T, std::string> as_caller(const Caller& caller, Work&& work) {
  std::optional<Result<T, std::string>> result;
  std::thread opener([&] {
    if (auto became = become_caller(caller); !became) {
      result.emplace(unexpected(std::move(became).error()));
      return;
    }
    result.emplace(work());
  });
  opener.join();
  return std::move(*result);
}

}  // namespace

Result<UserFiles, std::string> open_user_files(const Caller& caller,
                                               const std::vector<fs::path>& allowed_directories,
                                               const UserFileRequest& request) {
  return as_caller<UserFiles>(caller,
                              [&] { return open_as_caller(caller, allowed_directories, request); });
}

Result<FileIdentity, std::string> identify_as_caller(const Caller& caller, const fs::path& path) {
  return as_caller<FileIdentity>(caller, [&]() -> Result<FileIdentity, std::string> {
    if (!path.is_absolute()) return unexpected(os_error(ENOENT));
    UniqueFd file(open_in_caller_view(caller, path, O_PATH));
    if (!file.valid()) return unexpected(os_error(errno));
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return unexpected(os_error(errno));
    return FileIdentity{status.st_dev, status.st_ino};
  });
}

Result<std::string, std::string> read_limited(int fd, std::size_t limit) {
  auto bytes = platform::read_at(fd, 0, limit + 1);
  if (!bytes) return unexpected(bytes.error().to_string());
  if (bytes->size() > limit) return unexpected(std::string("file too large"));
  return std::move(*bytes);
}

}  // namespace korvalen::service
