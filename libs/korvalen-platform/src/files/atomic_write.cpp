#include "korvalen/platform/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "korvalen/platform/file_copy.h"

namespace korvalen::platform {
namespace {

using testing::FileStep;

// The fault a test has armed. While none is, each step pays a single atomic load.
constexpr int kNoFault = -1;
std::atomic<int> g_fault_step{kNoFault};
std::atomic<int> g_fault_error{0};
std::atomic<int> g_fault_skips_left{0};

// The errno a test wants `step` to fail with this time, if any.
std::optional<int> injected_fault(FileStep step) {
  if (g_fault_step.load(std::memory_order_acquire) != static_cast<int>(step)) return std::nullopt;
  int skips_left = g_fault_skips_left.load(std::memory_order_relaxed);
  while (skips_left > 0) {
    if (g_fault_skips_left.compare_exchange_weak(skips_left, skips_left - 1,
                                                 std::memory_order_relaxed)) {
      return std::nullopt;
    }
  }
  return g_fault_error.load(std::memory_order_relaxed);
}

// Distinguishes temporary files of writes that read the same clock value in one process.
std::atomic<std::uint64_t> g_temp_sequence{0};

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string_view truncated_at_char_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The target's own name as raw bytes, or a stand-in for a path that ends without one ("dir/").
std::string name_of(const std::filesystem::path& target) {
  std::string name = target.filename().native();
  if (name.empty()) return "file";
  return name;
}

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  const std::string name = name_of(target);
  const std::string suffix = "." + std::to_string(::getpid()) + "." +
                             std::to_string(unix_time_nanos()) + "." +
                             std::to_string(g_temp_sequence.fetch_add(1)) + ".tmp";
  // A target whose own name is near NAME_MAX would otherwise get a temporary name the kernel
  // refuses (ENAMETOOLONG), making such a file impossible to write. The name part only helps a
  // person recognise a leftover file, so shortening it costs nothing; the suffix keeps it unique.
  const std::size_t room_for_name = NAME_MAX - 1 - suffix.size();
  std::string temp_name = ".";
  temp_name += truncated_at_char_boundary(name, room_for_name);
  temp_name += suffix;
  return target.parent_path() / temp_name;
}

Result<void, IoError> refuse_unless_regular_or_missing(const std::filesystem::path& target) {
  struct stat info {};
  if (::lstat(target.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return korvalen::unexpected(IoError::from_errno(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return korvalen::unexpected(IoError::invalid_input("expected a regular file"));
  }
  return {};
}

Result<void, IoError> fault_at(FileStep step) {
  if (const auto fault = injected_fault(step)) {
    return korvalen::unexpected(IoError::from_errno(*fault));
  }
  return {};
}

// The mode is given here rather than left to defaults: the umask can only remove bits from it,
// so the file is never readable by anyone but its owner.
Result<int, IoError> open_temp(const std::filesystem::path& temp) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return korvalen::unexpected(IoError::from_errno(errno));
  return fd;
}

Result<int, IoError> create_temp(const std::filesystem::path& temp) {
  KV_TRY_VOID(fault_at(FileStep::Create));
  return open_temp(temp);
}

Result<void, IoError> write_all(int fd, std::string_view content) {
  KV_TRY_VOID(fault_at(FileStep::Write));
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return korvalen::unexpected(IoError::from_errno(errno));
    }
    // A regular file never accepts nothing without saying why; looping on it would never end.
    if (written == 0) return korvalen::unexpected(IoError::from_errno(EIO));
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<void, IoError> sync_file(int fd) {
  KV_TRY_VOID(fault_at(FileStep::Sync));
  if (::fsync(fd) != 0) return korvalen::unexpected(IoError::from_errno(errno));
  return {};
}

Result<void, IoError> move_into_place(const std::filesystem::path& temp,
                                      const std::filesystem::path& target) {
  KV_TRY_VOID(fault_at(FileStep::Rename));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return korvalen::unexpected(IoError::from_errno(errno));
  }
  return {};
}

// Fills the new file and closes it; the descriptor is closed whatever happens.
Result<void, IoError> fill_and_close(int fd, std::string_view content) {
  Result<void, IoError> filled = write_all(fd, content);
  if (filled) filled = sync_file(fd);
  // Linux releases the descriptor even when close fails, so it must not be closed again.
  const int close_error = ::close(fd) == 0 ? 0 : errno;
  if (!filled) return filled;
  if (close_error != 0) return korvalen::unexpected(IoError::from_errno(close_error));
  return {};
}

}  // namespace

Result<void, IoError> write_file_atomic(const std::filesystem::path& target,
                                        std::string_view content) {
  StagedFile staged = KV_TRY(StagedFile::write(target, content));
  return std::move(staged).place();
}

Result<StagedFile, IoError> StagedFile::write(const std::filesystem::path& target,
                                              std::string_view content) {
  KV_TRY_VOID(refuse_unless_regular_or_missing(target));
  std::filesystem::path temp = temp_path_for(target);
  const int fd = KV_TRY(create_temp(temp));
  StagedFile staged(target, std::move(temp));
  KV_TRY_VOID(fill_and_close(fd, content));  // a failure drops `staged`, removing the file
  return staged;
}

StagedFile::StagedFile(std::filesystem::path target, std::filesystem::path temp)
    : target_(std::move(target)), temp_(std::move(temp)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    temp_ = std::exchange(other.temp_, {});
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
  // Whether unlink works does not change what went wrong, so its own error is not reported.
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Result<void, IoError> StagedFile::place() && {
  Result<void, IoError> placed = move_into_place(temp_, target_);
  if (placed) temp_.clear();
  discard();
  return placed;
}

Result<void, IoError> copy_file_atomic(const std::filesystem::path& source,
                                       const std::filesystem::path& target) {
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    // Whatever stands there is read as a copy would read it, and fails the same way.
    const std::string content = KV_TRY(read_file(source));
    return write_file_atomic(target, content);
  }
  KV_TRY_VOID(refuse_unless_regular_or_missing(target));
  const std::filesystem::path temp = temp_path_for(target);
  KV_TRY_VOID(fault_at(FileStep::Create));
  Result<void, IoError> placed;
  if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    // The bytes were written and synced when the source was put in place; the new name shares
    // them.
    placed = fault_at(FileStep::Write);
    if (placed) placed = fault_at(FileStep::Sync);
  } else {
    // No hard link here (another file system, or one without them): a byte copy.
    auto content = read_file(source);
    if (!content) return korvalen::unexpected(std::move(content).error());
    const int fd = KV_TRY(open_temp(temp));
    placed = fill_and_close(fd, *content);
  }
  if (placed) placed = move_into_place(temp, target);
  if (!placed) ::unlink(temp.c_str());
  return placed;
}

namespace testing {

ScopedFileFault::ScopedFileFault(FileStep step, int error_code, int skip) {
  g_fault_error.store(error_code, std::memory_order_relaxed);
  g_fault_skips_left.store(skip, std::memory_order_relaxed);
  g_fault_step.store(static_cast<int>(step), std::memory_order_release);
}

ScopedFileFault::~ScopedFileFault() { g_fault_step.store(kNoFault, std::memory_order_release); }

}  // namespace testing

}  // namespace korvalen::platform
