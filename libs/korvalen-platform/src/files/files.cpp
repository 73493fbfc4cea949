#include "korvalen/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

namespace korvalen::platform {
namespace {

IoError last_error() { return IoError::from_errno(errno); }

PathKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return PathKind::RegularFile;
  if (S_ISDIR(mode)) return PathKind::Directory;
  if (S_ISLNK(mode)) return PathKind::Link;
  return PathKind::Other;
}

PathKind kind_of_dirent(DIR* dir, const dirent& entry) {
  switch (entry.d_type) {
    case DT_REG:
      return PathKind::RegularFile;
    case DT_DIR:
      return PathKind::Directory;
    case DT_LNK:
      return PathKind::Link;
    case DT_UNKNOWN:
      break;
    default:
      return PathKind::Other;
  }
  // Some file systems leave d_type unset; ask about the entry itself, relative to the open
  // directory so that a rename of the directory meanwhile cannot send us elsewhere.
  struct stat info {};
  if (::fstatat(::dirfd(dir), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return PathKind::Other;
  }
  return kind_of_mode(info.st_mode);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { ::close(fd_); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool is_dot_or_dot_dot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// "a/b/" would make lstat resolve b if it is a link; the slash must not decide what we refuse.
std::filesystem::path without_trailing_separators(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The missing path and its missing parents, innermost first. Stops at the first ancestor that
// exists in any form: mkdir below it reports whatever makes it unusable.
Result<std::vector<std::filesystem::path>, IoError> missing_levels(
    const std::filesystem::path& path) {
  std::vector<std::filesystem::path> missing{path};
  std::filesystem::path current = path;
  for (;;) {
    std::filesystem::path parent = current.parent_path();
    if (parent.empty() || parent == current) return missing;
    struct stat info {};
    if (::lstat(parent.c_str(), &info) == 0) return missing;
    if (errno != ENOENT) return korvalen::unexpected(last_error());
    missing.push_back(parent);
    current = std::move(parent);
  }
}

// Another process creating the same level at the same moment is not a failure.
Result<void, IoError> make_private_dir(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  IoError error = last_error();
  if (error.os_code() != EEXIST) return korvalen::unexpected(std::move(error));
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return korvalen::unexpected(std::move(error));
}

}  // namespace

Result<PathKind, IoError> examine_path(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return korvalen::unexpected(last_error());
  return kind_of_mode(info.st_mode);
}

Result<PathKind, IoError> examine_path_following(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return korvalen::unexpected(last_error());
  return kind_of_mode(info.st_mode);
}

Result<void, IoError> ensure_dir(const std::filesystem::path& path) {
  const std::filesystem::path dir = without_trailing_separators(path);
  struct stat info {};
  if (::lstat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return korvalen::unexpected(IoError::invalid_input("expected a directory"));
  }
  if (errno != ENOENT) return korvalen::unexpected(last_error());

  const std::vector<std::filesystem::path> missing = KV_TRY(missing_levels(dir));
  for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
    KV_TRY_VOID(make_private_dir(*level));
  }
  return {};
}

namespace {

Result<UniqueFd, IoError> open_regular(const std::filesystem::path& path, int flags, unsigned mode,
                                       bool follow_links) {
  const auto not_regular = [] {
    return korvalen::unexpected(IoError::invalid_input("expected a regular file"));
  };
  // O_NONBLOCK only for the open itself: a FIFO opened for writing would otherwise wait for a
  // reader that never comes.
  UniqueFd file(
      ::open(path.c_str(), flags | (follow_links ? 0 : O_NOFOLLOW) | O_CLOEXEC | O_NONBLOCK,
             static_cast<mode_t>(mode)));
  if (!file.valid()) {
    const int code = errno;
    // How open(2) itself refuses what we would refuse after it: ELOOP a link (O_NOFOLLOW),
    // EISDIR a directory opened for writing, ENXIO a FIFO without a reader.
    const bool refused_kind = code == ELOOP || code == EISDIR || code == ENXIO;
    if (refused_kind) {
      const auto kind = follow_links ? examine_path_following(path) : examine_path(path);
      if (kind.value_or(PathKind::RegularFile) != PathKind::RegularFile) return not_regular();
    }
    return korvalen::unexpected(IoError::from_errno(code));
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return korvalen::unexpected(last_error());
  if (!S_ISREG(info.st_mode)) return not_regular();
  if ((flags & O_NONBLOCK) == 0) {
    const int status = ::fcntl(file.get(), F_GETFL);
    if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
      return korvalen::unexpected(last_error());
    }
  }
  return file;
}

}  // namespace

Result<UniqueFd, IoError> open_regular_file(const std::filesystem::path& path, int flags,
                                            unsigned mode) {
  return open_regular(path, flags, mode, false);
}

Result<UniqueFd, IoError> open_chosen_file(const std::filesystem::path& path) {
  return open_regular(path, O_RDONLY, 0, true);
}

Result<std::string, IoError> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return korvalen::unexpected(last_error());
  const FileDescriptor file(fd);

  // Reading straight into a buffer of the file's size avoids regrowing a 20 MiB store in small
  // steps; the loop still copes with a file that changes size while it is read.
  struct stat info {};
  std::size_t capacity = 64 * 1024;
  if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    capacity = static_cast<std::size_t>(info.st_size) + 1;
  }
  std::string content;
  std::size_t size = 0;
  for (;;) {
    if (content.size() - size == 0) content.resize(std::max(capacity, content.size() * 2));
    const ssize_t count = ::read(file.get(), content.data() + size, content.size() - size);
    if (count < 0) {
      if (errno == EINTR) continue;
      return korvalen::unexpected(last_error());
    }
    if (count == 0) break;
    size += static_cast<std::size_t>(count);
  }
  content.resize(size);
  return content;
}

Result<std::vector<DirEntry>, IoError> list_directory(const std::filesystem::path& path) {
  const DirHandle dir(::opendir(path.c_str()));
  if (!dir) return korvalen::unexpected(last_error());

  std::vector<DirEntry> entries;
  for (;;) {
    // readdir tells the end of the listing from a failure only through errno.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return korvalen::unexpected(last_error());
      return entries;
    }
    if (is_dot_or_dot_dot(entry->d_name)) continue;
    entries.push_back(DirEntry{entry->d_name, kind_of_dirent(dir.get(), *entry)});
  }
}

Result<void, IoError> rename_replacing(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return korvalen::unexpected(last_error());
  return {};
}

Result<void, IoError> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return korvalen::unexpected(last_error());
  return {};
}

std::uint64_t unix_time_nanos() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace korvalen::platform
