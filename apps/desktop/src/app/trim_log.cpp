/*
 * Cuts an oversized log down to its tail, reading only the part that is kept.
 */
#include "app/trim_log.h"

#include <fcntl.h>

#include "korvalen/platform/fd_io.h"
#include "korvalen/platform/files.h"

namespace korvalen::desktop {

Result<void, platform::IoError> trim_log_to_tail(const std::filesystem::path& path) {
  auto file = KV_TRY(platform::open_regular_file(path, O_RDONLY));
  const std::uint64_t size = KV_TRY(platform::file_size(file.get()));
  // Also keeps the unsigned subtraction below from wrapping.
  if (size <= kLogTailBytes) return {};
  std::string tail = KV_TRY(platform::read_at(file.get(), size - kLogTailBytes, kLogTailBytes));
  std::size_t skip = 0;
  // Continuation bytes are 10xxxxxx: a tail starting 0x96 0x87 0x41 loses two bytes and begins at
  // 0x41.
  while (skip < 3 && skip < tail.size() &&
         (static_cast<unsigned char>(tail[skip]) & 0xC0) == 0x80) {
    ++skip;
  }
  return platform::write_file_atomic(path, std::string_view(tail).substr(skip));
}

}  // namespace korvalen::desktop
