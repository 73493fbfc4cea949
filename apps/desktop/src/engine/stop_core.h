#pragma once

// Stopping the core and killing processes the engine manager recorded, without ever signalling a
// process whose identity is not confirmed. A recorded pid is signalled only through a pidfd that
// was opened before its executable was checked, so a reused pid is never hit; the manager's own
// child is signalled through the pidfd it was started with. Every termination is followed by a
// wait of at most 2 s in 50 ms polls; a stop that cannot confirm the exit ends in Crashed and
// keeps the pid and the descriptor for a retry.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/engine_manager.h"
#include "korvalen/base/result.h"

namespace korvalen::desktop {

// A pid the manager must stop but does not hold as a child, with the executable it must run
// and, when known, the moment it started.
struct RecordedPid {
  std::uint32_t pid;
  std::optional<std::filesystem::path> expected_image;
  std::optional<std::uint64_t> start_time;
};

// Whether `pid` has ended (no such process, or only its zombie left).
bool pid_has_exited(std::uint32_t pid);

// Kills `pid` when it is confirmed twice to run `expected` (and, with `start_time`, to be the
// process that started then) and waits up to 2 s for it to go. True when it is gone or was
// never ours to kill; false when it may still run. Without an expected executable a live pid is
// never signalled.
bool kill_verified_pid(std::uint32_t pid, const std::optional<std::filesystem::path>& expected,
                       std::optional<std::uint64_t> start_time = std::nullopt);

// What a confirmed termination does with core-descriptor.json.
enum class DescriptorCleanup {
  Keep,
  Delete,
  // Deletes it only when it names a process that was terminated: a released manager must not
  // delete the descriptor of a newer core that another manager started meanwhile.
  DeleteIfNamed,
};

// Terminates the given child and/or recorded pid and waits for them; true when confirmed gone.
// An unconfirmed child goes to the reaper and its pid is recorded; an unconfirmed pid is put
// back. Once confirmed, the descriptor goes as `cleanup` says.
bool terminate_and_confirm_exit(EngineManager& manager, std::optional<platform::ChildProcess> child,
                                std::optional<RecordedPid> recorded, DescriptorCleanup cleanup);

// Takes the child and the recorded pid out of the manager and terminates both. `cleanup`:
// Delete for a stop, DeleteIfNamed for the release of the manager.
bool terminate_core_processes(EngineManager& manager,
                              DescriptorCleanup cleanup = DescriptorCleanup::Delete);

// The second half of stop_core: marks the stop, terminates, and sets Stopped or Crashed.
bool finish_core_stop(EngineManager& manager);

// Stops the core; the caller holds operation_lock. True when the core is confirmed gone.
bool stop_core(EngineManager& manager);

// stop_core under operation_lock, announced first (announce_stop): a start that downloads ends.
bool stop_core_locked(EngineManager& manager);

// Before a start: a service-hosted core recorded by pid is asked to stop and checked. Success
// tells whether the descriptor was cleared; the error refuses the start.
Result<bool, std::string> stop_previous_service_core(EngineManager& manager);

// Reaper thread body: closes the children of `list` once they have exited, every 200 ms, and
// ends when the list is empty.
void reap_exited_children(std::shared_ptr<ReaperList> list);

}  // namespace korvalen::desktop
