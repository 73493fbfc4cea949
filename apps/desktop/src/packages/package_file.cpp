#include "packages/package_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "korvalen/platform/fd_io.h"
#include "korvalen/platform/unique_fd.h"

namespace korvalen::desktop {

using render::kMaxPackageBytes;

Result<std::string, PackageReadError> read_package_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return unexpected(PackageReadError::Read);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return unexpected(PackageReadError::Read);
  }
  if (static_cast<std::uint64_t>(info.st_size) > kMaxPackageBytes) {
    return unexpected(PackageReadError::Size);
  }
  // One byte beyond the limit tells a file that grew since the size check.
  auto bytes = platform::read_at(fd.get(), 0, kMaxPackageBytes + 1);
  if (!bytes) return unexpected(PackageReadError::Read);
  if (bytes->size() > kMaxPackageBytes) return unexpected(PackageReadError::Size);
  return std::move(bytes).value();
}

}  // namespace korvalen::desktop
