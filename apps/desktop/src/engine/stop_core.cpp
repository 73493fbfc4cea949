#include "engine/stop_core.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core_descriptor.h"
#include "engine/manager_descriptor.h"
#include "korvalen/platform/process_inspect.h"
#include "korvalen/store/message_language.h"

namespace korvalen::desktop {
namespace {

using Clock = std::chrono::steady_clock;
using platform::ProcessImageMatch;
using platform::verify_process_image;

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

bool gone(std::uint32_t pid, const std::filesystem::path& expected) {
  return verify_process_image(pid, expected) == ProcessImageMatch::Different || pid_has_exited(pid);
}

// Terminates the manager's own child through its pidfd and waits for it; false when it is
// still running at the deadline.
bool terminate_child(platform::ChildProcess& child) {
  (void)child.kill();
  const auto deadline = Clock::now() + kExitWait;
  while (true) {
    // Each poll waits on the pidfd, so an exit ends it at once instead of at the poll's end.
    const auto poll_end = std::min(deadline, Clock::now() + kExitPoll);
    auto status = child.wait_until(poll_end);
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
    start_reaper = children->empty();
    children->push_back(std::move(child));
  }
  if (start_reaper) std::thread(reap_exited_children, std::move(list)).detach();
}

std::string unconfirmed_stop_text() {
  return std::string(
      store::choose_message("Could not verify core process exit; descriptor preserved for retry",
                            "无法确认内核进程已退出；已保留进程描述以便重试停止"));
}

}  // namespace

bool pid_has_exited(std::uint32_t pid) { return platform::process_has_ended(pid); }

bool kill_verified_pid(std::uint32_t pid, const std::optional<std::filesystem::path>& expected) {
  if (!expected) {
    if (pid_has_exited(pid)) return true;
    std::fprintf(stderr, "core kill: refusing to signal unverified external pid %u\n", pid);
    return false;
  }
  if (verify_process_image(pid, *expected) == ProcessImageMatch::Different) return true;
  if (pid_has_exited(pid)) return true;
  if (verify_process_image(pid, *expected) != ProcessImageMatch::Same) {
    std::fputs("core kill: cannot verify external process identity; retaining descriptor\n",
               stderr);
    return false;
  }
  // The third check happens on the pidfd that carries the signal.
  const auto outcome = platform::signal_verified_process(pid, *expected, SIGKILL);
  if (outcome == platform::SignalOutcome::Refused) {
    std::fputs("core kill: identity cannot be verified via handle; retaining descriptor\n", stderr);
    return false;
  }
  const auto deadline = Clock::now() + kExitWait;
  do {
    if (gone(pid, *expected)) return true;
  } while (sleep_toward(deadline));
  return false;
}

bool terminate_and_confirm_exit(EngineManager& manager, std::optional<platform::ChildProcess> child,
                                std::optional<RecordedPid> recorded, bool delete_descriptor) {
  if (child) {
    const auto pid = static_cast<std::uint32_t>(child->pid());
    if (!terminate_child(*child)) {
      hand_to_reaper(manager, std::move(*child));
      auto record = manager.state.lock();
      record->core_pid = pid;
      record->expected_image = manager.binary_path;
      record->detached = false;
      return false;
    }
    child.reset();  // closes the pidfd of the reaped child
  } else if (recorded) {
    if (!kill_verified_pid(recorded->pid, recorded->expected_image)) {
      auto record = manager.state.lock();
      record->core_pid = recorded->pid;
      record->expected_image = recorded->expected_image;
      record->detached = false;
      return false;
    }
  }
  auto record = manager.state.lock();
  record->detached = false;
  if (delete_descriptor) remove_core_descriptor_file(manager.runtime_dir);
  return true;
}

bool terminate_core_processes(EngineManager& manager) {
  std::optional<platform::ChildProcess> child;
  std::optional<RecordedPid> recorded;
  {
    auto record = manager.state.lock();
    child = std::exchange(record->child, std::nullopt);
    if (record->core_pid) {
      recorded = RecordedPid{*record->core_pid, std::exchange(record->expected_image, {})};
      record->core_pid.reset();
    }
  }
  if (!child || !recorded) {
    return terminate_and_confirm_exit(manager, std::move(child), std::move(recorded), true);
  }
  const bool pid_gone = terminate_and_confirm_exit(manager, std::nullopt, recorded, false);
  const bool child_gone =
      terminate_and_confirm_exit(manager, std::move(child), std::nullopt, false);
  if (!pid_gone || !child_gone) return false;
  auto record = manager.state.lock();
  record->detached = false;
  remove_core_descriptor_file(manager.runtime_dir);
  return true;
}

bool finish_core_stop(EngineManager& manager) {
  {
    auto record = manager.state.lock();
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
  if (!request_service_stop(manager.settings().service)) return finish_core_stop(manager);
  std::optional<std::uint32_t> pid;
  std::optional<std::filesystem::path> expected;
  {
    auto record = manager.state.lock();
    pid = record->core_pid;
    expected = record->expected_image;
  }
  if (!pid || pid_has_exited(*pid)) {
    clear_core_descriptor(manager);
  } else if (expected && verify_process_image(*pid, *expected) == ProcessImageMatch::Different) {
    clear_core_descriptor(manager);
  }
  return finish_core_stop(manager);
}

bool stop_core_locked(EngineManager& manager) {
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
  if (holds_child || !pid) return false;
  const bool stopped = request_service_stop(manager.settings().service).has_value();
  const bool may_be_alive = !pid_has_exited(*pid);
  if (!expected && may_be_alive) {
    return unexpected(std::string(
        store::choose_message("Could not confirm previous core exited; new start aborted",
                              "无法确认上一次内核已退出，已中止新启动")));
  }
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
        if (!status || !*status) running.push_back(std::move(child));
      }
      *children = std::move(running);
      if (children->empty()) return;
    }
    std::this_thread::sleep_for(kReaperPass);
  }
}

}  // namespace korvalen::desktop
