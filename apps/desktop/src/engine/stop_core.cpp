/*
 * Ends the core and reports success only when its exit is confirmed. stop_core first asks the
 * service, then finish_core_stop marks the stop and terminate_core_processes takes the child and
 * the recorded pid out of the manager's state and ends each in turn. A process that outlives its
 * wait is recorded again, so a later stop can find it by pid, executable and start time. The state
 * lock is held for short reads and writes and released during the waits; operation_lock is what
 * keeps whole stops and starts apart.
 */
#include "engine/stop_core.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core_descriptor.h"
#include "engine/engine_threads.h"
#include "engine/manager_descriptor.h"
#include "korvalen/platform/process_inspect.h"
#include "korvalen/store/message_language.h"

namespace korvalen::desktop {
namespace {

using Clock = std::chrono::steady_clock;
using platform::ProcessImageMatch;

// The wait applies to each process separately: a stop that must end both a child and a recorded
// pid can wait about 4 s.
constexpr auto kExitWait = std::chrono::seconds(2);
constexpr auto kExitPoll = std::chrono::milliseconds(50);
constexpr auto kReaperPass = std::chrono::milliseconds(200);

// Sleeps the smaller of the time left and one poll; false when no time is left.
bool sleep_toward(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (now >= deadline) return false;
  std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kExitPoll));
  return true;
}

// A pid that now belongs to another program or a later process counts as gone. An identity that
// cannot be determined does not; then only the exit check can confirm the end.
bool gone(std::uint32_t pid, const std::filesystem::path& expected,
          std::optional<std::uint64_t> start_time) {
  return platform::verify_process_identity(pid, expected, start_time) ==
             ProcessImageMatch::Different ||
         pid_has_exited(pid);
}

// A start time that cannot be read becomes nullopt, which weakens later comparisons to the pid and
// executable instead of failing the stop.
std::optional<std::uint64_t> start_time_of(std::uint32_t pid) {
  auto started = platform::process_start_time(pid);
  if (!started) return std::nullopt;
  return *started;
}

// A process confirmed gone, as the descriptor would name it.
struct EndedProcess {
  std::uint32_t pid;
  std::optional<std::uint64_t> start_time;
};

// Start times are compared only when both sides know theirs. Pid 4100 started at 500 does not
// match pid 4100 started at 900, but it does match pid 4100 with no start time.
bool names(const CoreDescriptor& descriptor, const EndedProcess& ended) {
  if (descriptor.pid != ended.pid) return false;
  return !descriptor.start_time || !ended.start_time || *descriptor.start_time == *ended.start_time;
}

// Under state_lock: deletes the descriptor as `cleanup` says, once `ended` are confirmed gone.
void clean_up_descriptor(const EngineManager& manager, DescriptorCleanup cleanup,
                         const std::vector<EndedProcess>& ended) {
  if (cleanup == DescriptorCleanup::Keep) return;
  if (cleanup == DescriptorCleanup::DeleteIfNamed) {
    // With nothing in ended, or no readable descriptor, DeleteIfNamed deletes nothing, whereas
    // Delete removes the file without reading it.
    const std::optional<CoreDescriptor> descriptor = read_core_descriptor(manager.runtime_dir);
    if (!descriptor || std::none_of(ended.begin(), ended.end(), [&](const EndedProcess& process) {
          return names(*descriptor, process);
        })) {
      return;
    }
  }
  remove_core_descriptor_file(manager.runtime_dir);
}

// Terminates the manager's own child through its pidfd and waits for it; false when it is
// still running at the deadline.
bool terminate_child(platform::ChildProcess& child) {
  (void)child.kill();
  // The result of the kill is not looked at; only an exit seen before this deadline counts as
  // success.
  const auto deadline = Clock::now() + kExitWait;
  while (true) {
    // Each poll waits on the pidfd, so an exit ends it at once instead of at the poll's end.
    const auto poll_end = std::min(deadline, Clock::now() + kExitPoll);
    auto status = child.wait_until(poll_end);
    // The outer value says that the query worked, the inner one that the child has exited. A
    // working query with no inner value means it is still running.
    if (status && *status) return true;
    if (Clock::now() >= deadline) return false;
    // A failed query is ignored, as is one that returned early without an exit.
    if (!status) std::this_thread::sleep_until(poll_end);
  }
}

void hand_to_reaper(EngineManager& manager, platform::ChildProcess child) {
  std::shared_ptr<ReaperList> list = manager.state.lock()->reaper_list;
  bool start_reaper = false;
  {
    auto children = list->lock();
    // An empty list means no reaper is running, because the reaper decides to end while holding
    // this same lock. Testing and adding under one lock therefore either reaches the running
    // reaper or starts a new one, never leaving the child between the two.
    start_reaper = children->empty();
    children->push_back(std::move(child));
  }
  if (start_reaper) {
    // Without a reaper the children stay listed; the manager's release kills and reaps them.
    (void)start_engine_thread("core-reaper",
                              [list = std::move(list)] { reap_exited_children(list); });
  }
}

std::string unconfirmed_stop_text() {
  return std::string(
      store::choose_message("Could not verify core process exit; descriptor preserved for retry",
                            "无法确认内核进程已退出；已保留进程描述以便重试停止"));
}

}  // namespace

bool pid_has_exited(std::uint32_t pid) { return platform::process_has_ended(pid); }

bool kill_verified_pid(std::uint32_t pid, const std::optional<std::filesystem::path>& expected,
                       std::optional<std::uint64_t> start_time) {
  if (!expected) {
    // With no executable to compare against, only an exit that has already happened can be
    // confirmed.
    if (pid_has_exited(pid)) return true;
    std::fprintf(stderr, "core kill: refusing to signal unverified external pid %u\n", pid);
    return false;
  }
  const auto identity = [&] {
    return platform::verify_process_identity(pid, *expected, start_time);
  };
  // Another program, or a later process that reused the pid: ours has ended.
  if (identity() == ProcessImageMatch::Different) return true;
  if (pid_has_exited(pid)) return true;
  // Neither Same nor Different means the identity could not be read. The process may still be
  // ours, so the answer is false and the caller keeps its record.
  if (identity() != ProcessImageMatch::Same) {
    std::fputs("core kill: cannot verify external process identity; retaining descriptor\n",
               stderr);
    return false;
  }
  // The third check happens on the pidfd that carries the signal.
  const auto outcome = platform::signal_verified_process(pid, *expected, SIGKILL, start_time);
  if (outcome == platform::SignalOutcome::Refused) {
    std::fputs("core kill: identity cannot be verified via handle; retaining descriptor\n", stderr);
    return false;
  }
  const auto deadline = Clock::now() + kExitWait;
  // Checking before sleeping lets a quick exit return at once, and the last, shortened sleep is
  // still followed by a check: with 30 ms left it sleeps 30 ms, looks again, and then gives up.
  do {
    if (gone(pid, *expected, start_time)) return true;
  } while (sleep_toward(deadline));
  return false;
}

// Handles one process per call: the recorded pid is looked at only when no child is given, so
// terminate_core_processes calls this twice when it has both. With neither, there is nothing to
// wait for and the descriptor cleanup runs directly.
bool terminate_and_confirm_exit(EngineManager& manager, std::optional<platform::ChildProcess> child,
                                std::optional<RecordedPid> recorded, DescriptorCleanup cleanup) {
  std::vector<EndedProcess> ended;
  if (child) {
    const auto pid = static_cast<std::uint32_t>(child->pid());
    // Read while the child is still ours to reap, so that its pid cannot name another process.
    const std::optional<std::uint64_t> started = start_time_of(pid);
    if (!terminate_child(*child)) {
      // hand_to_reaper takes the state lock itself, so it has to run before the lock below is
      // taken.
      hand_to_reaper(manager, std::move(*child));
      auto record = manager.state.lock();
      // The child object now belongs to the reaper, so the next stop sees this process only as a
      // recorded pid and must verify it against the manager's own binary.
      record->core_pid = pid;
      record->expected_image = manager.binary_path;
      record->expected_start_time = started;
      record->detached = false;
      return false;
    }
    child.reset();  // closes the pidfd of the reaped child
    ended.push_back({pid, started});
  } else if (recorded) {
    if (!kill_verified_pid(recorded->pid, recorded->expected_image, recorded->start_time)) {
      auto record = manager.state.lock();
      record->core_pid = recorded->pid;
      record->expected_image = recorded->expected_image;
      record->expected_start_time = recorded->start_time;
      record->detached = false;
      return false;
    }
    ended.push_back({recorded->pid, recorded->start_time});
  }
  auto record = manager.state.lock();
  record->detached = false;
  clean_up_descriptor(manager, cleanup, ended);
  return true;
}

bool terminate_core_processes(EngineManager& manager, DescriptorCleanup cleanup) {
  std::optional<platform::ChildProcess> child;
  std::optional<RecordedPid> recorded;
  {
    auto record = manager.state.lock();
    // Taking both out under one lock means that no second caller can terminate the same child or
    // pid.
    child = std::exchange(record->child, std::nullopt);
    if (record->core_pid) {
      recorded = RecordedPid{*record->core_pid, std::exchange(record->expected_image, {}),
                             std::exchange(record->expected_start_time, {})};
      record->core_pid.reset();
    }
  }
  if (!child || !recorded) {
    return terminate_and_confirm_exit(manager, std::move(child), std::move(recorded), cleanup);
  }
  // Captured now because the child is moved away and reaped below, after which its pid and start
  // time can no longer be read.
  const EndedProcess child_process{static_cast<std::uint32_t>(child->pid()),
                                   start_time_of(static_cast<std::uint32_t>(child->pid()))};
  // Both calls keep the descriptor, since it may name the process whose exit is not confirmed yet.
  // It is cleaned up below, once both are gone.
  const bool pid_gone =
      terminate_and_confirm_exit(manager, std::nullopt, recorded, DescriptorCleanup::Keep);
  // Runs even when the recorded pid could not be confirmed, so that one stubborn process does not
  // spare the other.
  const bool child_gone =
      terminate_and_confirm_exit(manager, std::move(child), std::nullopt, DescriptorCleanup::Keep);
  if (!pid_gone || !child_gone) return false;
  auto record = manager.state.lock();
  record->detached = false;
  clean_up_descriptor(manager, cleanup,
                      {child_process, EndedProcess{recorded->pid, recorded->start_time}});
  return true;
}

bool finish_core_stop(EngineManager& manager) {
  {
    auto record = manager.state.lock();
    // Set before anything is signalled, so the flag is already up when the core's exit can first
    // be observed. The block ends here because the termination takes the state lock again.
    record->stop_requested = true;
    record->controller_secret.reset();
    record->detached = false;
  }
  const bool confirmed = terminate_core_processes(manager);
  if (confirmed) {
    set_core_state(manager, CoreState{});
  } else {
    set_core_state(manager, CoreState{CoreState::Phase::Crashed, unconfirmed_stop_text()});
  }
  return confirmed;
}

bool stop_core(EngineManager& manager) {
  // A service that cannot be asked is no error for the stop: it goes on with what the manager
  // itself holds or has recorded.
  if (!request_service_stop(manager.settings().service)) return finish_core_stop(manager);
  std::optional<std::uint32_t> pid;
  std::optional<std::filesystem::path> expected;
  std::optional<std::uint64_t> start_time;
  {
    auto record = manager.state.lock();
    pid = record->core_pid;
    expected = record->expected_image;
    start_time = record->expected_start_time;
  }
  // The service's answer alone does not prove the exit. The descriptor goes early only if no pid
  // is recorded, it has ended, or it now names another process; otherwise finish_core_stop has to
  // confirm the end first.
  if (!pid || pid_has_exited(*pid)) {
    clear_core_descriptor(manager);
  } else if (expected && platform::verify_process_identity(*pid, *expected, start_time) ==
                             ProcessImageMatch::Different) {
    clear_core_descriptor(manager);
  }
  return finish_core_stop(manager);
}

bool stop_core_locked(EngineManager& manager) {
  // Announced before waiting for the lock, because a start holds operation_lock for its whole call
  // and would otherwise learn of the stop only after it had finished.
  const auto stopping = announce_stop(manager);
  const std::lock_guard lock(manager.operation_lock);
  return stop_core(manager);
}

Result<bool, std::string> stop_previous_service_core(EngineManager& manager) {
  bool holds_child = false;
  std::optional<std::uint32_t> pid;
  std::optional<std::filesystem::path> expected;
  {
    auto record = manager.state.lock();
    holds_child = record->child.has_value();
    pid = record->core_pid;
    expected = record->expected_image;
  }
  // A held child was started directly, and without a pid there is nothing to check; false lets the
  // start go on.
  if (holds_child || !pid) return false;
  const bool stopped = request_service_stop(manager.settings().service).has_value();
  const bool may_be_alive = !pid_has_exited(*pid);
  // A live pid with no known executable could never be signalled by kill_verified_pid, so starting
  // now might leave two cores running.
  if (!expected && may_be_alive) {
    return unexpected(std::string(
        store::choose_message("Could not confirm previous core exited; new start aborted",
                              "无法确认上一次内核已退出，已中止新启动")));
  }
  // Needs both the service's consent and the exit. In the remaining cases the pid and descriptor
  // stay as they are, for example a live pid whose executable is known and can still be verified
  // and killed.
  if (!may_be_alive && stopped) {
    clear_core_descriptor(manager);
    return true;
  }
  return false;
}

void reap_exited_children(std::shared_ptr<ReaperList> list) {
  while (true) {
    {
      auto children = list->lock();
      std::vector<platform::ChildProcess> running;
      for (platform::ChildProcess& child : *children) {
        auto status = child.try_wait();
        // A failed query keeps the child listed for the next pass; only a confirmed exit drops it,
        // and replacing the list then destroys its handle.
        if (!status || !*status) running.push_back(std::move(child));
      }
      *children = std::move(running);
      // Returning while the list is still locked is what lets hand_to_reaper read an empty list as
      // "no reaper".
      if (children->empty()) return;
    }
    std::this_thread::sleep_for(kReaperPass);
  }
}

}  // namespace korvalen::desktop
