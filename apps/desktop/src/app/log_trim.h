#pragma once

// Logs that grow without bound between starts are cut back to their tail at start-up.

#include <cstddef>
#include <filesystem>

#include "korvalen/base/result.h"
#include "korvalen/platform/io_error.h"

namespace korvalen::desktop {

inline constexpr std::size_t kLogTailBytes = 256 * 1024;

// Keeps the last kLogTailBytes of the file, without the partial UTF-8 character the cut may
// leave at its start, replacing the file atomically; a file no larger is left alone. A
// directory, link or other non-regular file is refused with "expected a regular file".
Result<void, platform::IoError> trim_log_to_tail(const std::filesystem::path& path);

}  // namespace korvalen::desktop
