#pragma once

// Keeping a log file to its recent part at program start.

#include <cstdint>
#include <filesystem>

#include "korvalen/base/result.h"
#include "korvalen/platform/io_error.h"

namespace korvalen::desktop {

inline constexpr std::uint64_t kLogTailBytes = 256 * 1024;

// A file larger than 256 KiB is rewritten atomically with its last 256 KiB, less up to three
// leading bytes that continue a cut UTF-8 sequence; a smaller file is left untouched.
Result<void, platform::IoError> trim_log_to_tail(const std::filesystem::path& path);

}  // namespace korvalen::desktop
