#pragma once

// Deciding whether a started core came up: a probe thread asks the controller for /version
// (loopback, bearer secret, 800 ms per request) until it answers 200, then waits for its
// listeners (core_readiness.h), or until the start deadline passes, and turns Starting into
// Running or into a failed start (start_failure.h): a core that ended before it was ready is told
// as ended, with how long it ran, how it ended and its own last line; only a deadline that
// passed is told as a time-out, with the time waited and what the start still waited for. A core
// korvalen-service hosts is also looked for at the service: once the service holds it no longer,
// the wait ends at once. For a core started directly the same thread then watches the child and
// restarts it after a crash, within the manager's restart limits; for a service-hosted one it
// watches the core's end (service_core_watch.h) and restarts nothing.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/core_output.h"
#include "engine/engine_manager.h"

namespace korvalen::desktop {

// Thread body for a directly launched child `pid`; ready as core_readiness.h says.
void probe_core_readiness(std::shared_ptr<EngineManager> manager, std::uint32_t pid,
                          std::uint16_t port, std::string secret, CoreListeners listeners);

// Thread body for a core korvalen-service started as `pid`; ready as core_readiness.h says.
void probe_service_core_readiness(std::shared_ptr<EngineManager> manager, std::uint32_t pid,
                                  std::uint16_t port, std::string secret, CoreListeners listeners);

// Sets the failed start `message` (start_failed_state) and terminates the child, only while the
// manager still holds the child `expected_pid` (or, without one, no child) and no stop began.
void report_start_failure(EngineManager& manager, std::optional<std::uint32_t> expected_pid,
                          const std::string& message);

// True when the manager holds no child, another child, or this child and it has exited.
bool core_child_exited(EngineManager& manager, std::uint32_t pid);

// Whether the manager still records the service-hosted core `pid` with this controller.
bool service_core_is_current(EngineManager& manager, std::uint32_t pid, std::uint16_t port,
                             const std::string& secret);

// For the Running core korvalen-service hosts (a TUN start's): true when the service answers that
// it holds it no longer. The core is then Crashed with "the core exited: " and its own last error
// line. False for a core held as a child, and while the service does not answer.
bool service_core_ended(EngineManager& manager);

// Whether an automatic restart may happen now; an allowed one is recorded in `history`.
bool allow_auto_restart(std::deque<std::chrono::steady_clock::time_point>& history,
                        std::uint64_t window_secs, std::uint32_t limit);

// One readiness request: GET /version with the bearer secret; true for status 200 only.
bool controller_answers_version(std::uint16_t port, const std::string& secret);

}  // namespace korvalen::desktop
