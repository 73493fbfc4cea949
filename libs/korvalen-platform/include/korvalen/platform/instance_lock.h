#pragma once

// One process at a time owns a data directory: an exclusive flock(2) on `app.lock` held for the
// life of the process, plus the owner's pid in `app.pid` (written by the caller). The lock
// descriptor is close-on-exec, so the engine and other children never inherit it and never keep
// the directory claimed after we exit.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "korvalen/base/result.h"
#include "korvalen/platform/io_error.h"

namespace korvalen::platform {

// The open, locked `app.lock`. Closing it (destruction or release()) gives the lock up.
class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  ~InstanceLock() { release(); }
  InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  bool held() const { return fd_ >= 0; }
  int native_handle() const { return fd_; }
  void release();

 private:
  int fd_;
};

// Another process holds the lock right now.
struct LockHeldElsewhere {};
// The lock was free, but `app.pid` names a live instance of this program.
struct LockHolderAlive {
  std::uint32_t pid;
};
using InstanceLockError = std::variant<LockHeldElsewhere, LockHolderAlive, IoError>;

// Opens (creating, never truncating, 0600) and locks `app.lock` in `data_dir` without waiting,
// then checks the previous holder named in `app.pid`. Creates no directory, writes no pid.
Result<InstanceLock, InstanceLockError> lock_data_dir(const std::filesystem::path& data_dir);

// The pid that `app.pid` content names: after trimming white space, an unsigned 32-bit decimal
// number with an optional "+", not 0. Anything else names nobody.
std::optional<std::uint32_t> parse_pid_file(std::string_view content);

// Whether `pid` is a live process running the same executable as the calling process. A zombie,
// a missing process and a process of another program (a reused pid) are not; a process of this
// user whose executable cannot be read counts as live.
bool is_live_instance(std::uint32_t pid);

}  // namespace korvalen::platform
