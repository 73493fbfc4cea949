#pragma once

// Reading and writing whole buffers through a file descriptor, retrying short transfers and
// interrupted calls.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvalen/base/result.h"
#include "korvalen/platform/io_error.h"

namespace korvalen::platform {

// Writes all of `bytes` at the descriptor's current position.
Result<void, IoError> write_all(int fd, std::string_view bytes);

// Reads from `offset` up to the end of the file, but never more than `max_bytes`; the file
// position is not moved. A caller that wants to know whether there was more asks for one
// byte beyond its limit.
Result<std::string, IoError> read_at(int fd, std::uint64_t offset, std::size_t max_bytes);

// The size of the open file, in bytes.
Result<std::uint64_t, IoError> file_size(int fd);

// Moves the file position to offset 0.
Result<void, IoError> rewind_file(int fd);

}  // namespace korvalen::platform
