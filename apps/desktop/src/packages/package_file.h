#pragma once

// Reading a configuration package file chosen by the user, safely: the open never waits on a
// FIFO or a device, only a regular file is read, and never more than the package size limit.

#include <filesystem>
#include <string>

#include "korvalen/base/result.h"
#include "korvalen/render/config_package_file.h"

namespace korvalen::desktop {

// Why a package file could not be read.
enum class PackageReadError { Read, Size };

// The bytes of the package file at `path` (links followed). Anything but a regular file is a
// Read error, as is any failing call; a file longer than the package limit, or one that grows
// past it while being read, is a Size error.
Result<std::string, PackageReadError> read_package_file(const std::filesystem::path& path);

}  // namespace korvalen::desktop
