/*
 * Decides at start-up whether the core named in the descriptor file becomes the manager's running
 * core, and watches it afterwards. The decision holds operation_lock while it checks the process's
 * identity, probes its controller and fills in the manager's record; only then does the gate let
 * waiting core starts through. The watcher polls on its own thread and shares that record with the
 * rest of the program: a changed pid or a requested stop tells it that the core is no longer its
 * concern. Otherwise it clears the record when the process is gone and reports the crash.
 */
#include "engine/adoption.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "app/app_state.h"
#include "app/log_trim.h"
#include "engine/core_descriptor.h"
#include "engine/core_identity.h"
#include "engine/core_stdio_log.h"
#include "engine/direct_launch.h"
#include "engine/engine_threads.h"
#include "engine/ensure_core_running.h"
#include "engine/readiness_probe.h"
#include "engine/stop_core.h"
#include "korvalen/platform/files.h"
#include "korvalen/platform/process_inspect.h"
#include "korvalen/text/bilingual.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::ProcessImageMatch;

constexpr auto kProbeDeadline = std::chrono::seconds(2);
constexpr auto kProbePause = std::chrono::milliseconds(50);
constexpr int kProbePauses = 6;
constexpr auto kWatchInterval = std::chrono::seconds(3);
constexpr const char* kAdoptedCoreDied = "收养的内核进程已退出（可能是被外部终止或异常崩溃）";

// A pid can be reused after its process dies, so a live pid with a different image or start time
// also counts as gone. Without an expected image only the exit is noticed, and an identity result
// other than Different leaves the process counted as present.
bool process_gone(std::uint32_t pid, const std::optional<fs::path>& expected,
                  std::optional<std::uint64_t> start_time) {
  if (pid_has_exited(pid)) return true;
  return expected && platform::verify_process_identity(pid, *expected, start_time) ==
                         ProcessImageMatch::Different;
}

// The start time recorded for the watched pid while it is the current record, else none.
std::optional<std::optional<std::uint64_t>> current_record(const EngineManager& manager,
                                                           std::uint32_t pid) {
  auto record = manager.state.lock();
  // The outer empty value tells the watcher to quit; an empty inner value means the pid is still
  // current but no start time was recorded.
  if (record->stop_requested || record->core_pid != pid) return std::nullopt;
  return record->expected_start_time;
}

// The watch loop; true when the watched core died while it was still the recorded one (the
// manager then reports it as Crashed).
bool watch_until_gone(const fs::path& executable, const std::shared_ptr<EngineManager>& manager,
                      std::uint32_t pid) {
  while (true) {
    std::this_thread::sleep_for(kWatchInterval);
    const auto current = current_record(*manager, pid);
    if (!current) return false;
    rotate_core_stdio_log(manager->runtime_dir);
    if (process_gone(pid, executable, *current)) break;
  }
  {
    auto record = manager->state.lock();
    // Asked again under the lock, because a stop or a new start may have changed the record since
    // current_record read it; clearing it blindly would wipe the pid and secret of the new core.
    if (record->stop_requested || record->core_pid != pid) return false;
    record->core_pid.reset();
    record->expected_start_time.reset();
    record->detached = false;
    record->controller_secret.reset();
  }
  remove_core_descriptor_file(manager->runtime_dir);
  log_core_decision(
      manager->runtime_dir,
      text::format_text("adopted-watch: external pid {} gone → Crashed", {std::to_string(pid)}));
  set_core_state(*manager, CoreState{CoreState::Phase::Crashed, kAdoptedCoreDied});
  return true;
}

// The adoption under the manager's operation_lock, `after_decision` outside it, then the gate;
// an adopted core announced.
void decide_adoption(const std::shared_ptr<App>& app, const std::shared_ptr<EngineManager>& manager,
                     AdoptionGate& gate, const AfterAdoptionDecision& after_decision) {
  bool adopted = false;
  try {
    {
      const std::lock_guard lock(manager->operation_lock);
      adopted = adopt_detached_core(manager, app);
      if (!adopted) trim_core_stdio_log(*manager);
    }
    if (after_decision) after_decision(adopted);
  } catch (...) {
    // Waiters have no timeout, so a gate left closed by an exception would block them forever.
    gate.open();
    throw;
  }
  gate.open();
  // The state is read afresh, since a start released by the gate may already have changed it.
  if (adopted) notify_status_if_current(*manager, core_state(*manager));
}

}  // namespace

void AdoptionGate::open() {
  {
    // Setting the flag under the mutex keeps a waiter that has just tested it from missing the
    // notification. The gate never closes again, so later waits return at once.
    const std::lock_guard lock(mutex_);
    open_ = true;
  }
  opened_.notify_all();
}

void AdoptionGate::wait() const {
  std::unique_lock lock(mutex_);
  opened_.wait(lock, [this] { return open_; });
}

void wait_for_adoption_decision(App& app) {
  if (const auto gate = app.state<AdoptionGate>()) gate->wait();
}

void decide_adoption_in_background(std::shared_ptr<App> app, std::shared_ptr<EngineManager> manager,
                                   std::shared_ptr<AdoptionGate> gate,
                                   AfterAdoptionDecision after_decision) {
  // The lambda takes copies, so the pointers and the callback are still usable here if no thread
  // starts.
  const bool started =
      start_engine_thread("core-adoption", [app, manager, gate, after_decision] {
        decide_adoption(app, manager, *gate, after_decision);
      });
  // Without a thread the decision is made here: a window that waits a few seconds loses less
  // than a core started beside one that is about to be adopted.
  if (!started) decide_adoption(app, manager, *gate, after_decision);
}

bool probe_detached_core(std::uint32_t pid, const std::optional<fs::path>& expected,
                         std::optional<std::uint64_t> start_time, std::uint16_t port,
                         const std::string& secret) {
  // Tested only at the head of a round. With at least 300 ms of pauses in each (6 times 50 ms), at
  // most seven rounds begin, the last at about 1800 ms if requests return instantly.
  const auto deadline = Clock::now() + kProbeDeadline;
  while (Clock::now() < deadline) {
    if (process_gone(pid, expected, start_time)) return false;
    if (controller_answers_version(port, secret)) return true;
    for (int pause = 0; pause < kProbePauses; ++pause) {
      // Repeated at each pause, so a death ends the probe within about 50 ms instead of after the
      // whole round.
      if (process_gone(pid, expected, start_time)) return false;
      std::this_thread::sleep_for(kProbePause);
    }
  }
  return false;
}

bool adopt_detached_core(const std::shared_ptr<EngineManager>& manager,
                         const std::shared_ptr<App>& app) {
  const auto descriptor = read_core_descriptor(manager->runtime_dir);
  if (!descriptor) return false;
  // These cases mean the core has exited or the pid may belong to another program, so the
  // descriptor is dropped and nothing is killed.
  if (pid_has_exited(descriptor->pid) ||
      !descriptor_may_name_our_core(*descriptor, manager->runtime_dir) ||
      (descriptor->binary_path &&
       platform::verify_process_identity(descriptor->pid, *descriptor->binary_path,
                                         descriptor->start_time) == ProcessImageMatch::Different)) {
    remove_core_descriptor_file(manager->runtime_dir);
    return false;
  }
  if (!probe_detached_core(descriptor->pid, descriptor->binary_path, descriptor->start_time,
                           descriptor->port, descriptor->secret)) {
    // If the kill is not confirmed, the descriptor stays and still names the core for a later
    // start-up.
    if (kill_verified_pid(descriptor->pid, descriptor->binary_path, descriptor->start_time)) {
      remove_core_descriptor_file(manager->runtime_dir);
    }
    return false;
  }
  std::optional<std::string> applied;
  if (descriptor->config) {
    auto on_disk = platform::read_file(manager->runtime_dir / kCoreConfigName);
    // The recorded text counts as applied only while the file on disk is identical; after any edit
    // the applied configuration is left empty.
    if (on_disk && *on_disk == *descriptor->config) applied = descriptor->config;
  }
  *manager->applied_config.lock() = std::move(applied);
  {
    auto record = manager->state.lock();
    // A stop request left set would make the watcher quit at its first look.
    record->stop_requested = false;
    record->detached = true;
    record->core_pid = descriptor->pid;
    record->expected_image = descriptor->binary_path;
    record->expected_start_time = descriptor->start_time;
    record->controller_port = descriptor->port;
    record->controller_secret = descriptor->secret;
    record->state = CoreState{CoreState::Phase::Running, ""};
  }
  // The watcher compares the process with this path, so a descriptor without one gets no watcher.
  if (descriptor->binary_path) {
    // Without a watcher the core's death shows at the next stop or start instead.
    (void)start_engine_thread(
        "core-watch", [app, executable = *descriptor->binary_path, manager, pid = descriptor->pid] {
          watch_adopted_core_and_rebuild(app, executable, manager, pid);
        });
  }
  return true;
}

void watch_adopted_core_and_rebuild(std::shared_ptr<App> app, fs::path executable,
                                    std::shared_ptr<EngineManager> manager, std::uint32_t pid) {
  if (!watch_until_gone(executable, manager, pid)) return;
  std::fputs("[518] adopted core death callback fired\n", stderr);
  const auto state = app->state<AppState>();
  // Missing application state counts as TUN off, so the rebuild still starts.
  const bool tun = state && state->store.lock()->handle.store.engine.tun_enable;
  std::fprintf(stderr, "[518] tun_enabled=%s\n", tun ? "true" : "false");
  if (!tun) (void)start_engine_thread("core-rebuild", [app] { core_rebuild_task(app); });
}

void watch_adopted_core(fs::path executable, std::shared_ptr<EngineManager> manager,
                        std::uint32_t pid) {
  (void)watch_until_gone(executable, manager, pid);
}

void trim_core_stdio_log(const EngineManager& manager) {
  auto kind = platform::examine_path(manager.runtime_dir / kCoreDescriptorFileName);
  // Only a definite NotFound allows the trim. An existing descriptor, such as one kept after an
  // unconfirmed kill, may belong to a core still writing this log, and any other error leaves that
  // open.
  if (kind || kind.error().kind() != platform::IoErrorKind::NotFound) return;
  (void)trim_log_to_tail(manager.runtime_dir / kCoreStdioLogName);
}

}  // namespace korvalen::desktop
