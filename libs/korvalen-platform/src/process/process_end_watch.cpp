#include "korvalen/platform/process_end_watch.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>
#include <utility>

#include "korvalen/platform/process_inspect.h"

namespace korvalen::platform {

ProcessEndWatch::ProcessEndWatch(std::uint32_t pid, std::optional<std::filesystem::path> expected,
                                 std::optional<std::uint64_t> start_time)
    : pid_(pid), expected_(std::move(expected)), start_time_(start_time) {}

ProcessEndWatch ProcessEndWatch::open(std::uint32_t pid,
                                      const std::optional<std::filesystem::path>& expected,
                                      std::optional<std::uint64_t> start_time) {
  ProcessEndWatch watch(pid, expected, start_time);
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) {
    watch.ended_ = true;
    return watch;
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  const int open_error = errno;
  watch.pidfd_.reset(pidfd);
  if (pidfd < 0 && open_error == ESRCH) {
    watch.ended_ = true;
    return watch;
  }
  // Looked at only now that the pidfd pins whatever process has this pid.
  watch.ended_ = !watch.still_running();
  return watch;
}

bool ProcessEndWatch::still_running() const {
  if (pidfd_.valid()) {
    pollfd readable{pidfd_.get(), POLLIN, 0};
    if (::poll(&readable, 1, 0) > 0) return false;
  } else if (process_has_ended(pid_)) {
    return false;
  }
  const auto started = process_start_time(pid_);
  if (!started) {
    // Hidden from this user (/proc mounted with hidepid) while the pidfd holds it: there is
    // nothing to compare, and the pidfd still tells its end.
    return pidfd_.valid() || started.error().kind() != IoErrorKind::NotFound;
  }
  if (start_time_ && *started != *start_time_) return false;
  return !expected_ || verify_process_image(pid_, *expected_) != ProcessImageMatch::Different;
}

bool ProcessEndWatch::ended_within(std::chrono::milliseconds limit) {
  if (ended_) return true;
  if (pidfd_.valid()) {
    pollfd readable{pidfd_.get(), POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(limit.count()));
    if (ready > 0) ended_ = true;
    // An interrupted wait is one that saw nothing; after any other failure the watch looks at
    // /proc from then on.
    if (ready >= 0 || errno == EINTR) return ended_;
    pidfd_.reset();
  }
  std::this_thread::sleep_for(limit);
  ended_ = !still_running();
  return ended_;
}

}  // namespace korvalen::platform
