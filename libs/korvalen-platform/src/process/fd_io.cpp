#include "korvalen/platform/fd_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace korvalen::platform {

Result<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// pread that is retried when a signal interrupts it.
ssize_t pread_retrying(int fd, char* into, std::size_t size, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, into, size, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

Result<std::string, IoError> read_at(int fd, std::uint64_t offset, std::size_t max_bytes) {
  const std::uint64_t size = KV_TRY(file_size(fd));
  const std::uint64_t available = size > offset ? size - offset : 0;
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(available, max_bytes)));
  std::size_t got = 0;
  // The file may still grow or shrink meanwhile: read until the end or the limit, whichever
  // comes first, and keep only what was read.
  while (got < max_bytes) {
    if (got == bytes.size()) {
      // Whatever the file had is read: what follows, if anything, is read into a small buffer
      // first, so that a file which did not grow (nearly always) costs no larger copy of it.
      std::array<char, 4096> probe{};
      const ssize_t n =
          pread_retrying(fd, probe.data(), std::min(probe.size(), max_bytes - got), offset + got);
      if (n < 0) return unexpected(IoError::from_errno(errno));
      if (n == 0) break;
      bytes.resize(std::min(max_bytes, std::max<std::size_t>(got * 2, got + probe.size())));
      std::memcpy(bytes.data() + got, probe.data(), static_cast<std::size_t>(n));
      got += static_cast<std::size_t>(n);
      continue;
    }
    const ssize_t n = pread_retrying(fd, bytes.data() + got, bytes.size() - got, offset + got);
    if (n < 0) return unexpected(IoError::from_errno(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

Result<std::uint64_t, IoError> file_size(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

Result<void, IoError> rewind_file(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace korvalen::platform
