#pragma once

// A whole-file copy in the data directory, put in place the way write_file_atomic puts content.

#include <filesystem>

#include "korvalen/base/result.h"
#include "korvalen/platform/io_error.h"

namespace korvalen::platform {

// Puts a copy of the regular file `source` (links followed) at `target` as write_file_atomic
// would, with the same steps a test can make fail. Where both lie on one file system the copy is
// a second name for the source's bytes (a hard link) rather than a rewrite of them: meant for a
// source that is only ever replaced whole, never written in place, as every file
// write_file_atomic writes is. A source that is not a regular file is read, and fails, as
// read_file reads it.
Result<void, IoError> copy_file_atomic(const std::filesystem::path& source,
                                       const std::filesystem::path& target);

}  // namespace korvalen::platform
