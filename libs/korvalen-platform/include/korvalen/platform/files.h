#pragma once

// File operations for the data directory. Nothing here follows a symbolic link unless its name
// says so: a link in place of a file or directory is refused, never written through.
// Files we create are 0600 and directories 0700: the data directory holds subscription tokens.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/platform/io_error.h"
#include "korvalen/platform/unique_fd.h"

namespace korvalen::platform {

enum class PathKind { RegularFile, Directory, Link, Other };

// The kind of `path` itself (lstat): a link is reported as Link, whatever it points at.
// A missing path is a NotFound error.
Result<PathKind, IoError> examine_path(const std::filesystem::path& path);

// The kind of what `path` leads to, following links (stat).
Result<PathKind, IoError> examine_path_following(const std::filesystem::path& path);

// Replaces `target` whole: a new uniquely named temporary file in the target's directory
// (".{name}.{pid}.{nanos}.{seq}.tmp"), written, fsynced and renamed over the target. A reader
// sees the old content or the new, never a mix. A target that is a directory, a link or any
// other non-regular file is refused with "expected a regular file". On any failure the
// temporary file is removed and the target keeps its previous content. The directory must exist.
Result<void, IoError> write_file_atomic(const std::filesystem::path& target,
                                        std::string_view content);

// write_file_atomic in two steps: the new content written and fsynced under the temporary name
// now, the rename over the target later, once it is known to be wanted. The writing can then
// happen while something else is awaited. Dropped without being placed, the temporary file is
// removed and the target is untouched.
class StagedFile {
 public:
  // The checks and the first steps of write_file_atomic, failing the same ways.
  static Result<StagedFile, IoError> write(const std::filesystem::path& target,
                                           std::string_view content);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  ~StagedFile();

  const std::filesystem::path& target() const { return target_; }
  // Renames the new content over the target; on failure the temporary file is removed and the
  // target keeps its previous content.
  Result<void, IoError> place() &&;

 private:
  StagedFile(std::filesystem::path target, std::filesystem::path temp);
  void discard();

  std::filesystem::path target_;
  std::filesystem::path temp_;  // empty once placed, discarded or moved from
};

// Creates `path` and its missing parents (0700). An existing real directory is accepted as it
// is; a file, a link (even one to a directory) or anything else is refused with
// "expected a directory".
Result<void, IoError> ensure_dir(const std::filesystem::path& path);

// open(2) of `path` with the caller's `flags` (O_NOFOLLOW and O_CLOEXEC are always added) and
// `mode` for a file it creates. Only a regular file is handed back: a directory, a symbolic link,
// a FIFO or a device is refused with "expected a regular file" and not kept open. A FIFO never
// blocks the open. Other errors of open(2) and fstat(2) are returned as they are. Every log
// writer opens its file here, so a link planted in place of a log cannot redirect our writes.
Result<UniqueFd, IoError> open_regular_file(const std::filesystem::path& path, int flags,
                                            unsigned mode = 0600);

// A file the user chose to be read, opened read-only: unlike open_regular_file, symbolic links
// are followed (a link the user picked names the file they mean), but only a regular file is
// handed back; a FIFO, whose read could wait for ever, or a device is refused the same way.
Result<UniqueFd, IoError> open_chosen_file(const std::filesystem::path& path);

// Reads a whole file.
Result<std::string, IoError> read_file(const std::filesystem::path& path);

struct DirEntry {
  std::string name;  // the raw bytes of the name, which need not be UTF-8
  // The kind the directory listing reports (no link is followed); Other when unknown.
  PathKind kind;
};

// The entries of a directory, "." and ".." excluded, in no particular order.
Result<std::vector<DirEntry>, IoError> list_directory(const std::filesystem::path& path);

// rename(2): moves `from` over `to`, replacing a file there.
Result<void, IoError> rename_replacing(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

// Removes a file (not a directory).
Result<void, IoError> remove_file(const std::filesystem::path& path);

// Nanoseconds since the Unix epoch from the system clock; 0 for a clock set before 1970.
std::uint64_t unix_time_nanos();

namespace testing {

// A step of write_file_atomic that a test can make fail.
enum class FileStep { Create, Write, Sync, Rename };

// While alive, makes `step` of write_file_atomic fail with `error_code` (an errno value),
// after letting `skip` calls reach that step unharmed. Process-wide; for tests only, one at a time.
class ScopedFileFault {
 public:
  ScopedFileFault(FileStep step, int error_code, int skip = 0);
  ~ScopedFileFault();
  ScopedFileFault(const ScopedFileFault&) = delete;
  ScopedFileFault& operator=(const ScopedFileFault&) = delete;
};

}  // namespace testing

}  // namespace korvalen::platform
