#pragma once

// The engine manager: the shared record of one engine executable and of the core process started
// from it (which process it is, the controller port and secret it listens with, the configuration
// it was given) and the core state the UI sees. AppState holds the live manager; background
// threads (readiness probe, child watch, adopted-core watcher, reaper) keep their own reference,
// so a replaced manager lives on until the last of them ends. Releasing the last reference
// terminates the recorded core unless it is meant to outlive this process (`detached`).
//
// Locks, never held together except where noted:
// - operation_lock serialises starts and stops; it is taken first when held with the others.
// - state_lock guards the core record; held for copies and stores only (and in the direct launch
//   for writing config.yaml, creating the child and writing the descriptor), never across a wait
//   for a process or the network, a sleep or a listener call.
// - applied_config's lock may be taken inside state_lock, never the other way round.
// - listener_lock only to copy or replace the listener; never together with state_lock.
// The listener runs on the thread that changed the state, possibly inside operation_lock, so it
// must never wait for operation_lock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "app/core_state.h"
#include "app/guarded.h"
#include "korvalen/base/result.h"
#include "korvalen/platform/process.h"
#include "service_client/service_client.h"

namespace korvalen::desktop {

class GeoDataSource;

// Set at creation and never changed.
struct StartSettings {
  // Deadline of the readiness probe of a direct launch and of a service-hosted start.
  std::uint64_t start_timeout_secs = 120;
  // A core that exits after it was running is restarted at most max_auto_restarts times within
  // any restart_window_secs.
  std::uint64_t restart_window_secs = 60;
  std::uint32_t max_auto_restarts = 3;
  // A direct launch first makes sure the geo data files exist.
  bool fetch_geo_data = true;
  // Where missing geo data comes from; the public mirrors when absent.
  std::shared_ptr<const GeoDataSource> geo_source;
  // korvalen-service, for service-hosted cores and the stop request every stop sends.
  ServiceEndpoint service;
};

// Children whose exit was not confirmed in time; the reaper thread closes them once they exit.
using ReaperList = Guarded<std::vector<platform::ChildProcess>>;

// What a started core must answer on, beside its controller, before it counts as Running.
struct CoreListeners {
  std::uint16_t mixed_port = 0;  // 0: no mixed port to wait for
  // mihomo opens its controller first, then its listeners, and hands connections to its rules
  // only once its providers have loaded: its tunnel must be seen taking a connection.
  bool mihomo_tunnel = false;
  // sing-box starts in the mode its cache file kept from an earlier run, whatever the
  // configuration's default mode: the routing mode ("rule", "global", "direct") its controller
  // must report, set when it reports another. Empty: not checked.
  std::string routing_mode;
};

// The record of the current core, under state_lock.
struct CoreRecord {
  // A directly launched core; absent for a service-hosted or adopted core.
  std::optional<platform::ChildProcess> child;
  // Instants of automatic restarts, oldest first.
  std::deque<std::chrono::steady_clock::time_point> restart_history;
  // The executable the recorded core runs; every identity check compares against it.
  std::optional<std::filesystem::path> expected_image;
  // When the process recorded as core_pid started (/proc/<pid>/stat), when known: a later
  // process that reused the pid is never taken for the core. Set and cleared with core_pid.
  std::optional<std::uint64_t> expected_start_time;
  // Meaningful only while a secret is present; no secret means no controller.
  std::uint16_t controller_port = 0;
  std::optional<std::string> controller_secret;
  // Set with the controller by every start; the readiness probe of each launch waits for them.
  CoreListeners listeners;
  CoreState state;
  // A core not held as `child` (service-hosted, adopted, or one whose exit was not confirmed).
  std::optional<std::uint32_t> core_pid;
  std::shared_ptr<ReaperList> reaper_list = std::make_shared<ReaperList>();
  // A stop of the recorded core was carried out: watchers and probes end silently, and no
  // direct launch starts.
  bool stop_requested = false;
  // A safe-mode restart was scheduled: no automatic restart, no direct launch.
  bool auto_restart_suppressed = false;
  // The core is meant to outlive this process; releasing the manager leaves it running.
  bool detached = false;
  // The program is ending (the exit flow runs, and stops the core anyway): a core that ends is
  // not started again.
  bool exit_under_way = false;
};

using StatusListener = std::function<void(const CoreState&)>;

class EngineManager final : public CoreStateSource {
 public:
  EngineManager(std::filesystem::path binary_path, std::filesystem::path runtime_dir,
                StartSettings settings);
  // The release of the last reference: stop_requested, then the core is terminated unless
  // detached. No state is set and no listener runs.
  ~EngineManager() override;
  EngineManager(const EngineManager&) = delete;
  EngineManager& operator=(const EngineManager&) = delete;

  CoreState core_state() const override;
  // Clears `detached` when a core is recorded: a presented main window takes back what a
  // lightweight close or quit had handed over.
  void withdraw_handoff() override;

  const std::filesystem::path binary_path;
  const std::filesystem::path runtime_dir;

  StartSettings settings() const;  // a copy, taken under settings_lock
  mutable std::mutex settings_lock;
  Guarded<std::shared_ptr<const StatusListener>> listener;  // listener_lock
  mutable Guarded<CoreRecord> state;                        // state_lock
  Guarded<std::optional<std::string>> applied_config;
  std::mutex operation_lock;

 private:
  StartSettings settings_;  // guarded by settings_lock
};

std::shared_ptr<EngineManager> new_engine_manager(std::filesystem::path binary_path,
                                                  std::filesystem::path runtime_dir,
                                                  StartSettings settings = {});

// Replaces the state listener; the previous one is released.
void set_engine_event_sink(EngineManager& manager, std::shared_ptr<const StatusListener> listener);

// A copy of the state, taken under state_lock.
CoreState core_state(const EngineManager& manager);

// The pid of the core: the child's when the manager started it itself, else the pid recorded
// for an adopted or service-hosted core; none without a core. Read under state_lock.
std::optional<std::uint32_t> running_core_pid(const EngineManager& manager);

// Stores `state`, then notifies the listener with it if it is still the stored one.
void set_core_state(EngineManager& manager, const CoreState& state);

// Calls the listener with `state`, outside every lock, only when `state` is still the stored
// state.
void notify_status_if_current(EngineManager& manager, const CoreState& state);

// Waits up to 120 s until the manager in AppState's slot (followed when it is replaced) is
// Running: "Core is stopped", a Crashed state's message, or the time-out text otherwise.
Result<void, std::string> wait_core_running(App& app);

// Appends "<unix ms> <text>" to core-decision.log in `runtime_dir`; failures are ignored.
void log_core_decision(const std::filesystem::path& runtime_dir, std::string_view text);

// Emits "core://status" with the serialised state to every window.
Result<void, std::string> emit_core_status(App& app, const CoreState& state);

// The manager in AppState's slot, or null when AppState is not registered or holds none.
std::shared_ptr<EngineManager> current_engine_manager(App& app);

// Registers the main window's hooks: a presented main window withdraws the hand-over of the
// manager in AppState's slot.
void register_engine_main_window_hooks(App& app);

}  // namespace korvalen::desktop
