#pragma once

// Watching a process end that is not our child, whoever runs it (a root process included): a
// pidfd, which pidfd_open gives without any right over the process, becomes readable the moment
// the process ends, its zombie included, so the end is seen at once rather than at the next look
// at /proc. The process is pinned by the pidfd before its identity is compared, so a pid that was
// reused before the watch began is taken for what it is: the watched process has ended. Where the
// kernel gives no pidfd, the watch looks at /proc at the end of each wait instead.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "korvalen/platform/unique_fd.h"

namespace korvalen::platform {

class ProcessEndWatch {
 public:
  // Watches `pid`. A process that runs another executable than `expected`, or that started at
  // another moment than `start_time`, is not the one meant: the watch answers that it ended. An
  // executable that cannot be examined (another user's process) is left to the start time.
  static ProcessEndWatch open(std::uint32_t pid,
                              const std::optional<std::filesystem::path>& expected,
                              std::optional<std::uint64_t> start_time);

  // Waits up to `limit` for the end; true once the process has ended.
  bool ended_within(std::chrono::milliseconds limit);

  // Whether the end is seen through a pidfd (at once) or only by looking at /proc.
  bool through_pidfd() const { return pidfd_.valid(); }

 private:
  ProcessEndWatch(std::uint32_t pid, std::optional<std::filesystem::path> expected,
                  std::optional<std::uint64_t> start_time);
  bool still_running() const;

  std::uint32_t pid_;
  std::optional<std::filesystem::path> expected_;
  std::optional<std::uint64_t> start_time_;
  UniqueFd pidfd_;
  bool ended_ = false;
};

}  // namespace korvalen::platform
