#pragma once

// Child processes: started with an explicit set of descriptors and an explicit environment,
// held through a pidfd so that a signal or a wait can never reach a process that merely reused
// the pid, waited for with a deadline and reaped by their owner.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/platform/io_error.h"
#include "korvalen/platform/unique_fd.h"

namespace korvalen::platform {

// The running program's own executable. Starting this path starts the image this process runs,
// even after the file on disk was replaced or removed.
inline constexpr std::string_view kSelfExecutable = "/proc/self/exe";

// Descriptor `parent_fd` of the parent becomes descriptor `child_fd` of the child.
struct FdMapping {
  int child_fd;
  int parent_fd;
};

struct SpawnRequest {
  std::filesystem::path executable;      // used as given; PATH is not searched
  std::vector<std::string> arguments;    // after argv[0], which is the executable path
  std::vector<std::string> environment;  // "NAME=value" entries: the child's whole environment
  // The child's descriptors. Every other descriptor is closed in the child, whatever its
  // close-on-exec flag says; standard input, output and error that are not mapped are
  // connected to /dev/null so that the child's first open() cannot become one of them.
  std::vector<FdMapping> descriptors;
  std::optional<std::filesystem::path> working_directory;  // inherited when absent
  // Signal the child receives when the thread that spawned it ends (0: none). A child whose
  // parent is already gone when this is set up fails to start instead of running orphaned.
  int parent_death_signal = 0;
  // The child and everything it runs can never gain privileges (set-uid, file capabilities).
  bool no_new_privileges = false;
};

// How a child ended: with an exit code, or killed by a signal.
struct ExitStatus {
  bool signaled = false;
  int code = 0;  // the exit code, or the number of the signal

  static ExitStatus exited(int exit_code) { return {false, exit_code}; }
  static ExitStatus killed_by(int signal) { return {true, signal}; }
  bool exited_with(int exit_code) const { return !signaled && code == exit_code; }
  // "exit code 3" or "signal 9".
  std::string to_string() const;
  bool operator==(const ExitStatus&) const = default;
};

// A started child and its pidfd. The owner reaps it: a handle that ends while its child still
// runs kills the child and waits for it, so no child outlives its handle unnoticed. Calls on one
// handle must not overlap; different handles are independent.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Readable once the child has ended; valid for the life of the handle.
  int pidfd() const { return pidfd_.get(); }
  // The status once it was seen by one of the waits.
  const std::optional<ExitStatus>& exit_status() const { return status_; }

  // Without blocking: the status when the child has ended (it is reaped then), nothing while it
  // runs.
  Result<std::optional<ExitStatus>, IoError> try_wait();
  // Blocks until the child ends or `deadline` (monotonic clock) passes; nothing when it still
  // runs at the deadline.
  Result<std::optional<ExitStatus>, IoError> wait_until(
      std::chrono::steady_clock::time_point deadline);
  Result<ExitStatus, IoError> wait();

  // Sends `signal` through the pidfd. Refused with ESRCH once the child has been reaped.
  Result<void, IoError> send_signal(int signal);
  // SIGKILL; a child that has already ended is not an error.
  Result<void, IoError> kill();
  // SIGKILL, then waits for the end: the status of a child that ended by itself first is
  // returned as it was.
  Result<ExitStatus, IoError> kill_and_wait();
  // Lets the child run on without this handle: nothing is signalled or reaped, and the handle
  // becomes empty. The child is reaped by init once this process has ended.
  void disown();

 private:
  friend Result<ChildProcess, IoError> spawn_process(const SpawnRequest& request);
  ChildProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  Result<std::optional<ExitStatus>, IoError> reap(bool block);

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<ExitStatus> status_;
};

// Starts `request.executable`. Succeeds only once the new program has been executed: a failure
// of any step in the child (descriptor set-up, working directory, execve) is returned here with
// the child's errno, and that child is reaped.
Result<ChildProcess, IoError> spawn_process(const SpawnRequest& request);

// This process's environment as "NAME=value" entries.
std::vector<std::string> inherited_environment();
// Sets `name` to `value`, replacing every entry of that name.
void set_environment_entry(std::vector<std::string>& environment, std::string_view name,
                           std::string_view value);
// Removes every entry whose name begins with `prefix`.
void remove_environment_entries(std::vector<std::string>& environment, std::string_view prefix);

}  // namespace korvalen::platform
