/*
 * Cuts a file down to its last part in three steps: open it and check its type, read the tail into
 * memory, then replace the file with that text. A failure while opening, sizing or reading returns
 * before anything is written.
 */
#include "app/log_trim.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "korvalen/platform/fd_io.h"
#include "korvalen/platform/files.h"
#include "korvalen/platform/unique_fd.h"

namespace korvalen::desktop {
namespace {

using platform::IoError;

// O_NOFOLLOW refuses a final link; O_NONBLOCK keeps a FIFO planted there from hanging the open.
Result<platform::UniqueFd, IoError> open_regular_file(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ELOOP) return unexpected(IoError::invalid_input("expected a regular file"));
    return unexpected(IoError::from_errno(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return unexpected(IoError::from_errno(errno));
  if (!S_ISREG(info.st_mode)) return unexpected(IoError::invalid_input("expected a regular file"));
  return fd;
}

bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

Result<void, IoError> trim_log_to_tail(const std::filesystem::path& path) {
  std::string tail;
  {
    const platform::UniqueFd fd = KV_TRY(open_regular_file(path));
    const std::uint64_t size = KV_TRY(platform::file_size(fd.get()));
    if (size <= kLogTailBytes) return {};
    // The subtraction cannot wrap, as smaller sizes returned above: a file of 300000 bytes is read
    // from offset 37856 on.
    tail = KV_TRY(platform::read_at(fd.get(), size - kLogTailBytes, kLogTailBytes));
    if (tail.size() != kLogTailBytes) {
      return unexpected(IoError::invalid_input("the log changed while it was read"));
    }
  }
  // A UTF-8 character has at most three continuation bytes, so a cut inside one leaves no more
  // than that; the limit keeps data that is not UTF-8 from being skipped further.
  std::size_t skip = 0;
  while (skip < 3 && is_continuation_byte(tail[skip])) ++skip;
  return platform::write_file_atomic(path, std::string_view(tail).substr(skip));
}

}  // namespace korvalen::desktop
