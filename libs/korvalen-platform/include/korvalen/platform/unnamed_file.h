#pragma once

// Files that no other program can reach by name: handed between processes as descriptors and
// gone when the last descriptor closes. They are created in a directory of their own that only
// this user can enter, so even the short-lived name of the fallback path is private.

#include <filesystem>

#include "korvalen/base/result.h"
#include "korvalen/platform/io_error.h"
#include "korvalen/platform/unique_fd.h"

namespace korvalen::platform {

// $TMPDIR when it names an absolute path, else /tmp.
std::filesystem::path system_temp_directory();

// A new directory "korvalen-XXXXXX" (random suffix) with mode 0700, removed again when the
// handle ends. Removal only succeeds once the directory is empty; unnamed files in it do not
// count, they have no entry there.
class PrivateDirectory {
 public:
  static Result<PrivateDirectory, IoError> create(const std::filesystem::path& parent);

  PrivateDirectory(PrivateDirectory&& other) noexcept;
  PrivateDirectory& operator=(PrivateDirectory&& other) noexcept;
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  ~PrivateDirectory();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// A new regular file without a name, opened for reading and writing (0600, close-on-exec).
// Where the file system cannot make an unnamed file (O_TMPFILE), a uniquely named file is
// created exclusively and unlinked at once.
Result<UniqueFd, IoError> create_unnamed_file(const std::filesystem::path& directory);

}  // namespace korvalen::platform
