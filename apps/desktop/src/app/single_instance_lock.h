#pragma once

// The data directory's guard: an exclusive lock on `app.lock` and, once the caller has written
// it, the holder's pid in `app.pid`. The refusal texts follow the message language at the
// moment of the call (start-up sets it from the stored UI language before it asks).

#include <filesystem>
#include <optional>
#include <string>

#include "korvalen/base/result.h"
#include "korvalen/platform/instance_lock.h"

namespace korvalen::desktop {

struct LockRefusal {
  // True for the two refusals by another instance (the would-block kind), false for an
  // input/output error of the lock file itself.
  bool another_instance;
  std::string text;
};

// Takes the lock of `data_dir`. Neither creates the directory nor writes `app.pid`.
Result<platform::InstanceLock, LockRefusal> acquire_single_instance_lock(
    const std::filesystem::path& data_dir);

// The lock as start-up took it, before anything was built, for setup to keep: a launch that
// finds the directory claimed ends before it builds a second instance. Main thread only.
struct EarlyInstanceLock {
  std::optional<platform::InstanceLock> lock;
};

// Writes the calling process's pid into `app.pid` atomically (digits only).
Result<void, std::string> write_pid_file(const std::filesystem::path& data_dir);

}  // namespace korvalen::desktop
