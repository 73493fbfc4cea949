/*
 * Decides whether this process may use a data directory as its only running instance.
 * lock_data_dir first takes a non-blocking flock on app.lock and then, still holding it, reads
 * app.pid, so that a live holder recorded only there is also respected. The pid text goes through
 * parse_pid_file, and the resulting number through is_live_instance, which compares executables by
 * way of /proc. The InstanceLock returned owns the descriptor, and the lock lasts as long as that
 * descriptor stays open.
 */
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
#include "korvalen/platform/process_inspect.h"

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
  // Every remaining candidate takes three bytes, so a shorter text cannot match and must not be
  // indexed further.
  if (text.size() < 3) return 0;
  // E2 80 83 gives 0x2000 | 0 | 0x03 = 0x2003, which lies in the 0x2000 to 0x200A range. The value
  // means something only if the next line confirms the lead and continuation bytes.
  const unsigned code = ((first & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
  if ((first & 0xF0) != 0xE0 || (byte(1) & 0xC0) != 0x80 || (byte(2) & 0xC0) != 0x80) return 0;
  const bool space = code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 ||
                     code == 0x2029 || code == 0x202F || code == 0x205F || code == 0x3000;
  return space ? 3 : 0;
}

// The same at the end of `text`.
std::size_t white_space_suffix(std::string_view text) {
  // Tries tails of one to three bytes and accepts one only when the white space fills it exactly.
  // A tail such as a space followed by a digit matches with length 1, not 2, and is refused.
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
    // The smallest code point that needs this sequence length. C0 80 decodes to 0, below 0x80, and
    // is refused as overlong.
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
    // Refuses overlong forms, values past the end of Unicode, and the UTF-16 surrogates.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  // Without this check a self-assignment would close the descriptor and lose the lock.
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void InstanceLock::release() {
  // The field becomes -1 before the close, so a second call does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// Accepts one decimal number with an optional plus sign and surrounding white space: "+42\n" gives
// 42, while "42 7", "0" and 4294967296 give nothing.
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
  // pid_t is signed, so a larger number cannot name a process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  const fs::path proc_dir = fs::path("/proc") / std::to_string(pid);
  struct stat owner {};
  // Only ENOENT proves that the process is gone; any other failure counts as alive, so the
  // directory stays refused.
  if (::stat(proc_dir.c_str(), &owner) != 0) return errno != ENOENT;
  if (process_has_ended(pid)) return false;

  const auto ours = current_executable_path();
  const auto theirs = process_executable(pid);
  if (theirs) return ours && *theirs == *ours;
  // Ended meanwhile, or a kernel thread.
  if (theirs.error().os_code() == ENOENT || theirs.error().os_code() == ESRCH) return false;
  // Another user's process cannot be an instance of ours for this user's data directory.
  return owner.st_uid == ::getuid();
}

Result<InstanceLock, InstanceLockError> lock_data_dir(const fs::path& data_dir) {
  const fs::path lock_path = data_dir / "app.lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return unexpected(InstanceLockError(IoError::from_errno(errno)));
  // Owns the descriptor from here on, so each early return below also gives up the lock.
  InstanceLock lock(fd);

  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return unexpected(InstanceLockError(LockHeldElsewhere{}));
    return unexpected(InstanceLockError(IoError::from_errno(errno)));
  }

  // Read only once the lock is held. A missing file means no recorded holder, and content that is
  // no pid is ignored, but a read error refuses the start.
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
