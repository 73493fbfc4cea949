#include "engine/service_core_watch.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/readiness_probe.h"
#include "engine/stop_core.h"
#include "korvalen/platform/process_end_watch.h"
#include "korvalen/text/bilingual.h"
#include "service_client/service_client.h"

namespace korvalen::desktop {
namespace {

// How often the watch looks whether its core is still the manager's (a stop ends it then).
constexpr auto kCurrentCheck = std::chrono::milliseconds(200);
// A service that runs answers "status" at once; one that is stopping has no one to answer, and
// its socket is cut when it exits, right after its core.
constexpr auto kEndQuestionLimit = std::chrono::seconds(3);
// The pause before the service is asked again when it said it still holds the core.
constexpr auto kServiceRecheck = std::chrono::seconds(1);

// Who ended the core: its own end while the service runs, or the service. Also whether the
// service, when it answers, still holds the core after all.
struct EndAnswer {
  ServiceCoreEnd end = ServiceCoreEnd::CoreExited;
  bool still_held = false;
};

EndAnswer ask_the_service(const EngineManager& manager, std::uint32_t pid) {
  ServiceEndpoint endpoint = manager.settings().service;
  endpoint.reply_timeout =
      std::min<std::chrono::milliseconds>(endpoint.reply_timeout, kEndQuestionLimit);
  const auto held = query_service_core_pid(endpoint);
  if (!held) return {ServiceCoreEnd::ServiceGone, false};
  return {ServiceCoreEnd::CoreExited, *held && **held == pid};
}

bool running_and_current(EngineManager& manager, std::uint32_t pid, std::uint16_t port,
                         const std::string& secret) {
  return service_core_is_current(manager, pid, port, secret) &&
         core_state(manager).phase == CoreState::Phase::Running;
}

}  // namespace

std::string service_gone_text() {
  return text::format({"korvalen-service stopped, and the TUN core with it: {}",
                       "korvalen-service 已停止，TUN 内核随之结束：{}"},
                      {service_start_advice()});
}

void record_service_core_exit(EngineManager& manager, ServiceCoreEnd end) {
  if (end == ServiceCoreEnd::ServiceGone) {
    // Nobody is there to ask; the next start retires what the descriptor still names.
    set_core_state(manager, CoreState{CoreState::Phase::Crashed, service_gone_text()});
    return;
  }
  (void)stop_previous_service_core(manager);
  const std::string detail =
      scan_core_stdio_errors(manager.runtime_dir).value_or(no_core_error_text());
  set_core_state(manager,
                 CoreState{CoreState::Phase::Crashed,
                           text::format({"the core exited: {}", "内核已退出：{}"}, {detail})});
}

void watch_service_core(EngineManager& manager, std::uint32_t pid, std::uint16_t port,
                        const std::string& secret) {
  std::optional<std::filesystem::path> expected;
  std::optional<std::uint64_t> start_time;
  {
    const auto record = manager.state.lock();
    if (record->core_pid != pid) return;
    expected = record->expected_image;
    start_time = record->expected_start_time;
  }
  const auto current = [&] { return service_core_is_current(manager, pid, port, secret); };
  auto watch = platform::ProcessEndWatch::open(pid, expected, start_time);
  for (;;) {
    while (!watch.ended_within(kCurrentCheck)) {
      if (!current()) return;
    }
    if (!running_and_current(manager, pid, port, secret)) return;
    const EndAnswer answer = ask_the_service(manager, pid);
    if (!answer.still_held) {
      const std::lock_guard lock(manager.operation_lock);
      // A stop that began meanwhile owns this end; a crash already recorded is not told twice.
      if (running_and_current(manager, pid, port, secret)) {
        record_service_core_exit(manager, answer.end);
      }
      return;
    }
    // The service still holds the process it started under this pid: the recorded identity was
    // not that process's, and the service's word is the better one. It is asked again after a
    // pause, so that a watch that cannot see the process never keeps the service busy.
    for (auto paused = kCurrentCheck; paused <= kServiceRecheck; paused += kCurrentCheck) {
      if (!current()) return;
      std::this_thread::sleep_for(kCurrentCheck);
    }
    watch = platform::ProcessEndWatch::open(pid, std::nullopt, std::nullopt);
  }
}

}  // namespace korvalen::desktop
