#include "script_worker/answer_slot.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

namespace korvalen::desktop {
namespace {

constinit std::atomic<bool> answer_claimed{false};
// Written before the watchdog is armed and never changed afterwards, so the handler may read it.
constinit std::string* watchdog_line = nullptr;
constinit timer_t watchdog_timer{};
constinit std::atomic<bool> watchdog_armed{false};

// Only async-signal-safe calls: this runs from the signal handler too.
void write_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void on_cpu_budget_spent(int) {
  if (answer_claimed.exchange(true)) return;  // the main line is answering already
  if (watchdog_line != nullptr) write_raw(*watchdog_line);
  end_process(0);
}

}  // namespace

void end_process(int code) {
  // Straight to the kernel: exit handlers of the engine or of a sanitizer runtime could allocate,
  // block, or turn the exit code into something else.
  ::syscall(SYS_exit_group, code);
  __builtin_trap();
}

void answer_and_exit(std::string_view line) {
  disarm_cpu_watchdog();
  if (answer_claimed.exchange(true)) {
    // The watchdog's handler is writing its answer on another thread and will end the process.
    while (true) ::pause();
  }
  write_raw(line);
  end_process(0);
}

Result<void, platform::IoError> arm_cpu_watchdog(std::chrono::milliseconds budget,
                                                 std::string line) {
  watchdog_line = new std::string(std::move(line));
  struct sigaction action {};
  action.sa_handler = on_cpu_budget_spent;
  ::sigfillset(&action.sa_mask);
  if (::sigaction(SIGXCPU, &action, nullptr) != 0) {
    return unexpected(platform::IoError::from_errno(errno));
  }
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGXCPU;
  if (::timer_create(CLOCK_PROCESS_CPUTIME_ID, &event, &watchdog_timer) != 0) {
    return unexpected(platform::IoError::from_errno(errno));
  }
  const auto nanos = std::chrono::nanoseconds(budget).count();
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(nanos / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
  if (::timer_settime(watchdog_timer, 0, &when, nullptr) != 0) {
    const int error = errno;
    ::timer_delete(watchdog_timer);
    return unexpected(platform::IoError::from_errno(error));
  }
  watchdog_armed.store(true);
  return {};
}

void disarm_cpu_watchdog() {
  if (watchdog_armed.exchange(false)) ::timer_delete(watchdog_timer);
}

}  // namespace korvalen::desktop
