#include "engine/readiness_probe.h"

#include <algorithm>
#include <functional>
#include <thread>
#include <utility>

#include "engine/core_readiness.h"
#include "engine/core_stdio_log.h"
#include "engine/direct_launch.h"
#include "engine/geo_rule_sets.h"
#include "engine/service_core_watch.h"
#include "engine/start_failure.h"
#include "engine/stop_core.h"
#include "korvalen/platform/http_client.h"
#include "korvalen/text/bilingual.h"
#include "service_client/service_client.h"

namespace korvalen::desktop {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRequestTimeout = std::chrono::milliseconds(800);
constexpr auto kExitCheck = std::chrono::milliseconds(50);
constexpr auto kChildWatchPoll = std::chrono::milliseconds(200);
constexpr auto kRespawnDelay = std::chrono::milliseconds(800);
// How often a service-hosted core that does not answer yet is looked for at the service.
constexpr auto kServiceCorePoll = std::chrono::milliseconds(200);

// The start-failure text with `detail`. A kept geo rule set the engine refused is set aside, and
// the text says which and where to.
std::string start_failure_message(EngineManager& manager, const std::string& detail) {
  std::string message = start_failure_text(detail);
  if (const std::optional<std::string> error_line = scan_core_stdio_errors(manager.runtime_dir)) {
    if (const std::optional<std::string> aside = set_aside_refused_rule_set(manager, *error_line)) {
      message += text::pick({". ", "。"}) + *aside;
    }
  }
  return message;
}

// How the child `pid` ended, when the manager still holds it and it has ended.
std::optional<platform::ExitStatus> child_end(EngineManager& manager, std::uint32_t pid) {
  const auto record = manager.state.lock();
  if (!record->child || static_cast<std::uint32_t>(record->child->pid()) != pid) {
    return std::nullopt;
  }
  return record->child->exit_status();
}

bool stop_requested(EngineManager& manager) { return manager.state.lock()->stop_requested; }

// The pause between two readiness requests. A core usually answers within a second of its start,
// so the first second is probed closely (a refused loopback connection costs well under a
// millisecond); later the pace slows down to the 300 ms of a core that takes long.
Clock::duration pause_between_tries(Clock::duration since_start) {
  using namespace std::chrono_literals;
  if (since_start < 1s) return 10ms;
  if (since_start < 5s) return 50ms;
  return 300ms;
}

// Waits for the next readiness request, checking `gave_up` at least every 50 ms; false as soon
// as it holds.
bool pause_unless(Clock::time_point probe_start, const std::function<bool()>& gave_up) {
  const auto now = Clock::now();
  const auto next_try = now + pause_between_tries(now - probe_start);
  while (true) {
    if (gave_up()) return false;
    const auto left = next_try - Clock::now();
    if (left <= Clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(left, kExitCheck));
  }
}

// Watches the ready child every 200 ms; its exit status once it exited, none when the child left
// the manager (a stop or a newer start took it).
std::optional<platform::ExitStatus> watch_child(EngineManager& manager, std::uint32_t pid) {
  while (true) {
    {
      auto record = manager.state.lock();
      if (!record->child || static_cast<std::uint32_t>(record->child->pid()) != pid) {
        return std::nullopt;
      }
      auto status = record->child->try_wait();
      if (status && *status) return **status;
    }
    rotate_core_stdio_log(manager.runtime_dir);
    std::this_thread::sleep_for(kChildWatchPoll);
  }
}

// Whether korvalen-service still holds the core `pid`. Only its answer that it holds none (it
// reaps an exited core before it answers) or another one counts as gone: a service that does
// not answer proves nothing.
bool service_still_holds(const EngineManager& manager, std::uint32_t pid) {
  const auto held = query_service_core_pid(manager.settings().service);
  return !held || (*held && **held == pid);
}

}  // namespace

bool service_core_ended(EngineManager& manager) {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string secret;
  {
    const auto record = manager.state.lock();
    if (record->child || !record->core_pid || !record->controller_secret ||
        record->state.phase != CoreState::Phase::Running) {
      return false;
    }
    pid = *record->core_pid;
    port = record->controller_port;
    secret = *record->controller_secret;
  }
  if (service_still_holds(manager, pid)) return false;
  const std::lock_guard lock(manager.operation_lock);
  // The core's own watch may have recorded this end first.
  if (!service_core_is_current(manager, pid, port, secret) ||
      core_state(manager).phase != CoreState::Phase::Running) {
    return false;
  }
  record_service_core_exit(manager, ServiceCoreEnd::CoreExited);
  return true;
}

bool controller_answers_version(std::uint16_t port, const std::string& secret) {
  platform::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/version";
  request.headers = {{"Authorization", "Bearer " + secret}};
  request.total_timeout = kRequestTimeout;
  request.connect_timeout = kRequestTimeout;
  request.max_redirects = 0;
  auto response = platform::http_get(request);
  return response && response->status == 200;
}

bool core_child_exited(EngineManager& manager, std::uint32_t pid) {
  auto record = manager.state.lock();
  if (!record->child || static_cast<std::uint32_t>(record->child->pid()) != pid) return true;
  auto status = record->child->try_wait();
  return status && status->has_value();
}

bool service_core_is_current(EngineManager& manager, std::uint32_t pid, std::uint16_t port,
                             const std::string& secret) {
  auto record = manager.state.lock();
  return !record->stop_requested && record->core_pid == pid && record->controller_secret &&
         record->controller_port == port && *record->controller_secret == secret;
}

bool allow_auto_restart(std::deque<std::chrono::steady_clock::time_point>& history,
                        std::uint64_t window_secs, std::uint32_t limit) {
  const auto now = Clock::now();
  while (!history.empty()) {
    const auto oldest = history.front();
    if (oldest > now) break;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - oldest).count();
    if (static_cast<std::uint64_t>(age) <= window_secs) break;
    history.pop_front();
  }
  if (history.size() >= limit) return false;
  history.push_back(now);
  return true;
}

void report_start_failure(EngineManager& manager, std::optional<std::uint32_t> expected_pid,
                          const std::string& message) {
  std::optional<platform::ChildProcess> child;
  const CoreState crashed = start_failed_state(message);
  {
    auto record = manager.state.lock();
    if (record->stop_requested) return;
    if (expected_pid) {
      if (!record->child || static_cast<std::uint32_t>(record->child->pid()) != *expected_pid) {
        return;
      }
    } else if (record->child) {
      return;
    }
    child = std::exchange(record->child, std::nullopt);
    record->state = crashed;
  }
  (void)terminate_and_confirm_exit(manager, std::move(child), std::nullopt,
                                   DescriptorCleanup::Delete);
  notify_status_if_current(manager, crashed);
}

void probe_core_readiness(std::shared_ptr<EngineManager> manager, std::uint32_t pid,
                          std::uint16_t port, std::string secret, CoreListeners listeners) {
  const StartSettings settings = manager->settings();
  const auto deadline = Clock::now() + std::chrono::seconds(settings.start_timeout_secs);
  const auto gave_up = [&] { return stop_requested(*manager) || core_child_exited(*manager, pid); };

  bool ready = false;
  std::optional<std::string> failure;
  {
    // Its log stream closes before the child watch begins.
    CoreReadiness readiness(*manager, port, std::move(secret), listeners);
    const auto probe_start = Clock::now();
    while (Clock::now() < deadline && !gave_up()) {
      if (readiness.try_once()) {
        ready = true;
        break;
      }
      if ((failure = readiness.failure())) break;
      if (!pause_unless(probe_start, gave_up)) break;
    }
    if (!ready && !failure) {
      const auto took = Clock::now() - probe_start;
      failure = start_failure_message(
          *manager,
          core_child_exited(*manager, pid)
              ? ended_during_start_detail(manager->runtime_dir, took, child_end(*manager, pid),
                                          readiness.waiting_for())
              : start_timed_out_detail(manager->runtime_dir, took, readiness.waiting_for()));
    }
  }
  if (!ready) {
    report_start_failure(*manager, pid, *failure);
    return;
  }

  const CoreState running{CoreState::Phase::Running, ""};
  {
    auto record = manager->state.lock();
    if (record->stop_requested || !record->child ||
        static_cast<std::uint32_t>(record->child->pid()) != pid) {
      return;
    }
    record->state = running;
  }
  notify_status_if_current(*manager, running);

  const std::optional<platform::ExitStatus> exited = watch_child(*manager, pid);
  if (!exited) return;
  const std::string detail =
      scan_core_stdio_errors(manager->runtime_dir).value_or(no_core_error_text());
  // A core that a signal ended has no exit code: the signal is named instead.
  const CoreState crashed{
      CoreState::Phase::Crashed,
      exited->signaled
          ? text::format({"Core exited unexpectedly ({}): {}", "内核异常退出（{}）：{}"},
                         {process_end_text(*exited), detail})
          : text::format({"Core exited unexpectedly (code {}): {}", "内核异常退出（code {}）：{}"},
                         {std::to_string(exited->code), detail})};
  bool allowed = false;
  bool held = false;
  {
    auto record = manager->state.lock();
    if (record->stop_requested) return;
    held = record->exit_under_way;
    allowed = !held && allow_auto_restart(record->restart_history, settings.restart_window_secs,
                                          settings.max_auto_restarts);
    record->state = crashed;
  }
  notify_status_if_current(*manager, crashed);
  if (held) log_core_decision(manager->runtime_dir, "respawn held: the program is ending");
  if (!allowed) return;
  std::this_thread::sleep_for(kRespawnDelay);
  spawn_core_direct(manager, true, pid);
}

void probe_service_core_readiness(std::shared_ptr<EngineManager> manager, std::uint32_t pid,
                                  std::uint16_t port, std::string secret, CoreListeners listeners) {
  const auto deadline = Clock::now() + std::chrono::seconds(manager->settings().start_timeout_secs);
  const auto current = [&] { return service_core_is_current(*manager, pid, port, secret); };
  bool ready = false;
  bool exited = false;
  std::optional<std::string> refused;
  std::string waited_for;  // why the wait ended, when neither readiness nor a refusal ended it
  Clock::duration took{};
  {
    CoreReadiness readiness(*manager, port, secret, listeners);
    const auto probe_start = Clock::now();
    auto next_service_look = probe_start + kServiceCorePoll;
    while (Clock::now() < deadline && current()) {
      if (readiness.try_once()) {
        ready = true;
        break;
      }
      if ((refused = readiness.failure())) break;
      // A root core that ended (a configuration it refused, a device it could not make) would
      // otherwise be waited for until the deadline and reported as a time-out.
      if (Clock::now() >= next_service_look) {
        if (!service_still_holds(*manager, pid)) {
          exited = true;
          break;
        }
        next_service_look = Clock::now() + kServiceCorePoll;
      }
      if (!pause_unless(probe_start, [&] { return !current(); })) break;
    }
    took = Clock::now() - probe_start;
    if (!ready && !refused) waited_for = readiness.waiting_for();
  }
  {
    const std::lock_guard lock(manager->operation_lock);
    if (!current()) return;
    if (!ready) {
      (void)stop_previous_service_core(*manager);
      // The service reaps its core: how it ended is not known here, its output is.
      const std::string detail =
          refused  ? *refused
          : exited ? ended_during_start_detail(manager->runtime_dir, took, std::nullopt, waited_for)
                   : start_timed_out_detail(manager->runtime_dir, took, waited_for);
      set_core_state(*manager, start_failed_state(tun_start_failure_text(detail)));
      return;
    }
    set_core_state(*manager, CoreState{CoreState::Phase::Running, ""});
  }
  watch_service_core(*manager, pid, port, secret);
}

}  // namespace korvalen::desktop
