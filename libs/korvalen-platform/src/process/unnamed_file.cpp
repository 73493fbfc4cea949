/*
 * Makes temporary storage: a directory owned by an object that removes it on destruction, and a
 * file reachable only through its descriptor. The file is made without a name where the file
 * system allows it, otherwise under a random name that is unlinked at once. Failure to make either
 * one is returned as an IoError built from errno.
 */
#include "korvalen/platform/unnamed_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

namespace korvalen::platform {
namespace {

// Each byte picks one of 36 characters, leaving out the array's terminating NUL: byte 40 gives 40
// % 36 = 4, which is 'e'.
std::string random_suffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uint8_t bytes[12] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno != EINTR) break;
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string suffix;
  for (std::uint8_t byte : bytes) suffix.push_back(kAlphabet[byte % (sizeof kAlphabet - 1)]);
  return suffix;
}

}  // namespace

std::filesystem::path system_temp_directory() {
  const char* configured = std::getenv("TMPDIR");
  // A relative TMPDIR is passed over, since its meaning would change with the working directory.
  if (configured != nullptr && configured[0] == '/') return configured;
  return "/tmp";
}

Result<PrivateDirectory, IoError> PrivateDirectory::create(const std::filesystem::path& parent) {
  std::string pattern = (parent / "korvalen-XXXXXX").string();
  // mkdtemp makes the directory 0700 with a name nobody can predict, or fails.
  if (::mkdtemp(pattern.data()) == nullptr) return unexpected(IoError::from_errno(errno));
  return PrivateDirectory(std::filesystem::path(std::move(pattern)));
}

// The emptied path marks the source as owning nothing, so its destructor skips rmdir.
PrivateDirectory::PrivateDirectory(PrivateDirectory&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

PrivateDirectory& PrivateDirectory::operator=(PrivateDirectory&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) ::rmdir(path_.c_str());
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

PrivateDirectory::~PrivateDirectory() {
  // rmdir takes only an empty directory, so one that still has entries stays on disk.
  if (!path_.empty()) ::rmdir(path_.c_str());
}

Result<UniqueFd, IoError> create_unnamed_file(const std::filesystem::path& directory) {
  UniqueFd file(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (file.valid()) return file;
  // File systems without O_TMPFILE answer EOPNOTSUPP, or EISDIR on kernels that predate it.
  if (errno != EOPNOTSUPP && errno != EISDIR) return unexpected(IoError::from_errno(errno));
  const std::filesystem::path name = directory / (".unnamed-" + random_suffix());
  file.reset(::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) return unexpected(IoError::from_errno(errno));
  // The open descriptor keeps the file usable after its name is gone.
  if (::unlink(name.c_str()) != 0) return unexpected(IoError::from_errno(errno));
  return file;
}

}  // namespace korvalen::platform
