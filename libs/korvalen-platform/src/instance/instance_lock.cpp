#include "korvalen/platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <string>

#include "korvalen/platform/files.h"

namespace korvalen::platform {
namespace {

namespace fs = std::filesystem;

// The code point of the UTF-8 sequence at the start of `text` when it is a Unicode White_Space
// character, with its length; 0 when it is not.
std::size_t white_space_prefix(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.empty()) return 0;
  const unsigned char first = byte(0);
  if ((first >= 0x09 && first <= 0x0D) || first == 0x20) return 1;
  if (first == 0xC2 && text.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (text.size() < 3) return 0;
  const unsigned code = ((first & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
  if ((first & 0xF0) != 0xE0 || (byte(1) & 0xC0) != 0x80 || (byte(2) & 0xC0) != 0x80) return 0;
  const bool space = code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 ||
                     code == 0x2029 || code == 0x202F || code == 0x205F || code == 0x3000;
  return space ? 3 : 0;
}

// The same at the end of `text`.
std::size_t white_space_suffix(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const std::string_view tail = text.substr(text.size() - length);
    if (white_space_prefix(tail) == length) return length;
  }
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    unsigned min = 0;
    unsigned code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      length = 2, min = 0x80, code = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, min = 0x800, code = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, min = 0x10000, code = c & 0x07u;
    } else {
      return false;
    }
    if (i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::optional<std::string> read_link(const fs::path& path, int& error) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
  if (length < 0) {
    error = errno;
    return std::nullopt;
  }
  target.resize(static_cast<std::size_t>(length));
  // An executable replaced on disk (an update) reads back with this mark; the process still
  // runs the program installed at that path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

// 'Z' (zombie) and 'X' (dead): the process has ended and only its entry remains.
bool has_ended(const fs::path& proc_dir) {
  auto stat = read_file(proc_dir / "stat");
  if (!stat) return stat.error().kind() == IoErrorKind::NotFound;
  // The command name in parentheses may itself hold ") ", so the state follows the last ')'.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  const char state = (*stat)[close + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void InstanceLock::release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::optional<std::uint32_t> parse_pid_file(std::string_view content) {
  if (!is_valid_utf8(content)) return std::nullopt;
  std::string_view digits = trim_white_space(content);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::uint32_t pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || end != digits.data() + digits.size() || pid == 0) {
    return std::nullopt;
  }
  return pid;
}

bool is_live_instance(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  const fs::path proc_dir = fs::path("/proc") / std::to_string(pid);
  struct stat owner {};
  if (::stat(proc_dir.c_str(), &owner) != 0) return errno != ENOENT;
  if (has_ended(proc_dir)) return false;

  int error = 0;
  const auto ours = read_link("/proc/self/exe", error);
  const auto theirs = read_link(proc_dir / "exe", error);
  if (theirs) return ours && *theirs == *ours;
  if (error == ENOENT || error == ESRCH) return false;  // ended meanwhile, or a kernel thread
  // Another user's process cannot be an instance of ours for this user's data directory.
  return owner.st_uid == ::getuid();
}

Result<InstanceLock, InstanceLockError> lock_data_dir(const fs::path& data_dir) {
  const fs::path lock_path = data_dir / "app.lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return unexpected(InstanceLockError(IoError::from_errno(errno)));
  InstanceLock lock(fd);

  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return unexpected(InstanceLockError(LockHeldElsewhere{}));
    return unexpected(InstanceLockError(IoError::from_errno(errno)));
  }

  auto content = read_file(data_dir / "app.pid");
  if (!content) {
    if (content.error().kind() == IoErrorKind::NotFound) return lock;
    return unexpected(InstanceLockError(std::move(content).error()));
  }
  const std::optional<std::uint32_t> pid = parse_pid_file(*content);
  // A stale file can name our own pid after the numbers wrapped; we are not our own holder.
  const bool ourselves = pid && *pid == static_cast<std::uint32_t>(::getpid());
  if (pid && !ourselves && is_live_instance(*pid))
    return unexpected(InstanceLockError(LockHolderAlive{*pid}));
  return lock;
}

}  // namespace korvalen::platform
