#include "engine/adoption.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "app/app_state.h"
#include "engine/core_descriptor.h"
#include "engine/direct_launch.h"
#include "engine/ensure_core_running.h"
#include "engine/readiness_probe.h"
#include "engine/stop_core.h"
#include "korvalen/platform/files.h"
#include "korvalen/platform/process_inspect.h"
#include "korvalen/text/bilingual.h"
#include "lifecycle/log_trim.h"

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

bool process_gone(std::uint32_t pid, const std::optional<fs::path>& expected) {
  if (pid_has_exited(pid)) return true;
  return expected && platform::verify_process_image(pid, *expected) == ProcessImageMatch::Different;
}

bool record_is_current(const EngineManager& manager, std::uint32_t pid) {
  auto record = manager.state.lock();
  return !record->stop_requested && record->core_pid == pid;
}

// The watch loop; true when the watched core died while it was still the recorded one (the
// manager then reports it as Crashed).
bool watch_until_gone(const fs::path& executable, const std::shared_ptr<EngineManager>& manager,
                      std::uint32_t pid) {
  while (true) {
    std::this_thread::sleep_for(kWatchInterval);
    if (!record_is_current(*manager, pid)) return false;
    if (process_gone(pid, executable)) break;
  }
  {
    auto record = manager->state.lock();
    if (record->stop_requested || record->core_pid != pid) return false;
    record->core_pid.reset();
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

}  // namespace

bool probe_detached_core(std::uint32_t pid, const std::optional<fs::path>& expected,
                         std::uint16_t port, const std::string& secret) {
  const auto deadline = Clock::now() + kProbeDeadline;
  while (Clock::now() < deadline) {
    if (process_gone(pid, expected)) return false;
    if (controller_answers_version(port, secret)) return true;
    for (int pause = 0; pause < kProbePauses; ++pause) {
      if (process_gone(pid, expected)) return false;
      std::this_thread::sleep_for(kProbePause);
    }
  }
  return false;
}

bool adopt_detached_core(const std::shared_ptr<EngineManager>& manager, App& app) {
  const auto descriptor = read_core_descriptor(manager->runtime_dir);
  if (!descriptor) return false;
  if (pid_has_exited(descriptor->pid) ||
      (descriptor->binary_path &&
       platform::verify_process_image(descriptor->pid, *descriptor->binary_path) ==
           ProcessImageMatch::Different)) {
    remove_core_descriptor_file(manager->runtime_dir);
    return false;
  }
  if (!probe_detached_core(descriptor->pid, descriptor->binary_path, descriptor->port,
                           descriptor->secret)) {
    if (kill_verified_pid(descriptor->pid, descriptor->binary_path)) {
      remove_core_descriptor_file(manager->runtime_dir);
    }
    return false;
  }
  std::optional<std::string> applied;
  if (descriptor->config) {
    auto on_disk = platform::read_file(manager->runtime_dir / kCoreConfigName);
    if (on_disk && *on_disk == *descriptor->config) applied = descriptor->config;
  }
  *manager->applied_config.lock() = std::move(applied);
  {
    auto record = manager->state.lock();
    record->stop_requested = false;
    record->detached = true;
    record->core_pid = descriptor->pid;
    record->expected_image = descriptor->binary_path;
    record->controller_port = descriptor->port;
    record->controller_secret = descriptor->secret;
    record->state = CoreState{CoreState::Phase::Running, ""};
  }
  if (descriptor->binary_path) {
    std::thread(watch_adopted_core_and_rebuild, std::ref(app), *descriptor->binary_path, manager,
                descriptor->pid)
        .detach();
  }
  return true;
}

void watch_adopted_core_and_rebuild(App& app, fs::path executable,
                                    std::shared_ptr<EngineManager> manager, std::uint32_t pid) {
  if (!watch_until_gone(executable, manager, pid)) return;
  std::fputs("[518] adopted core death callback fired\n", stderr);
  const auto state = app.state<AppState>();
  const bool tun = state && state->store.lock()->handle.store.engine.tun_enable;
  std::fprintf(stderr, "[518] tun_enabled=%s\n", tun ? "true" : "false");
  if (!tun) std::thread(core_rebuild_task, std::ref(app)).detach();
}

void watch_adopted_core(fs::path executable, std::shared_ptr<EngineManager> manager,
                        std::uint32_t pid) {
  (void)watch_until_gone(executable, manager, pid);
}

void trim_core_stdio_log(const EngineManager& manager) {
  auto kind = platform::examine_path(manager.runtime_dir / kCoreDescriptorFileName);
  if (kind || kind.error().kind() != platform::IoErrorKind::NotFound) return;
  (void)trim_log_to_tail(manager.runtime_dir / kCoreStdioLogName);
}

}  // namespace korvalen::desktop
