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
// - the mode hold (hold_routing_mode) may be held across controller requests; it may be taken
//   inside operation_lock, and state_lock and applied_config's lock inside it, never the other
//   way round.
// The listener runs on the thread that changed the state, possibly inside operation_lock, so it
// must never wait for operation_lock.

#include <atomic>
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
#include "app/routing_mode_pick.h"
#include "korvalen/base/result.h"
#include "korvalen/platform/process.h"
#include "korvalen/render/config_listeners.h"
#include "korvalen/render/runtime_settings.h"
#include "service_client/service_client.h"

namespace korvalen::desktop {

class GeoDataSource;

// What a stop tells the downloads of a start, and of the refresh after one: they end at once
// instead of holding the stop (a start holds the locks a stop waits for while it downloads). The
// managers that replace one another share one (their settings carry it), so that a stop reaches
// a download of the manager that replaced the one it knew.
class DownloadAbort {
 public:
  // A stop under way: downloads end while it lasts, and those begun before it end for good.
  class StopMark {
   public:
    explicit StopMark(std::shared_ptr<DownloadAbort> abort);
    ~StopMark();
    StopMark(const StopMark&) = delete;
    StopMark& operator=(const StopMark&) = delete;

   private:
    std::shared_ptr<DownloadAbort> abort_;
  };

  // What a download notes when it begins.
  std::uint64_t stops_begun() const { return stops_.load(); }
  // Whether a download that noted `noted` must end: a stop is under way, or one began since.
  bool ends(std::uint64_t noted) const { return stopping_.load() > 0 || stops_.load() != noted; }

 private:
  std::atomic<std::uint64_t> stops_{0};
  std::atomic<int> stopping_{0};
};

// Set at creation and never changed.
struct StartSettings {
  // Deadline of the readiness probe of a direct launch and of a service-hosted start.
  std::uint64_t start_timeout_secs = 120;
  // A core that exits after it was running is restarted at most max_auto_restarts times within
  // any restart_window_secs.
  std::uint64_t restart_window_secs = 60;
  std::uint32_t max_auto_restarts = 3;
  // How long the engine is given to judge a configuration before a change that leaves the core
  // stopped stores it (config_check.h): both engines take well under a second for thousands of
  // nodes; the bound is for one that hangs or fetches data it lacks.
  std::chrono::milliseconds config_check_timeout{20'000};
  // A direct launch first makes sure the geo data files exist.
  bool fetch_geo_data = true;
  // Where missing geo data comes from; the public mirrors when absent.
  std::shared_ptr<const GeoDataSource> geo_source;
  // sing-box's geo rule sets: a start without a copy of one waits at most this long for all of
  // them and all their sources together; the refresh after a start, of copies a day old, gets
  // the second figure.
  std::uint64_t rule_set_download_secs = 30;
  std::uint64_t rule_set_refresh_secs = 120;
  std::shared_ptr<DownloadAbort> download_abort = std::make_shared<DownloadAbort>();
  // korvalen-service, for service-hosted cores and the stop request every stop sends.
  ServiceEndpoint service;
  // The user's routing-mode pick (AppState's), which every start of the core runs in, a respawn
  // included. None: the mode each start is given, or the mode a mode change set since.
  std::shared_ptr<RoutingModePick> mode_pick;
};

// Children whose exit was not confirmed in time; the reaper thread closes them once they exit.
using ReaperList = Guarded<std::vector<platform::ChildProcess>>;

// What a started core must answer on, beside its controller, before it counts as Running.
struct CoreListeners {
  // The TCP listeners its file opens (render/config_listeners.h), the mixed port first: each
  // must be up (core_readiness.h).
  std::vector<render::ConfigListener> ports;
  std::uint16_t mixed_port = 0;  // the port traffic must pass through; 0: none to try
  // mihomo opens its controller first, then its listeners, and hands connections to its rules
  // only once its providers have loaded: its tunnel must be seen taking a connection.
  bool mihomo_tunnel = false;
  // The mode the core is to run in when the manager follows no pick: the one its start was
  // given, or the one a mode change set since. Its controller must report the mode the core is
  // to run in before it counts as Running (see core_mode.h).
  render::RoutingMode routing_mode = render::RoutingMode::Rule;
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

  StartSettings settings() const;                      // a copy, taken under settings_lock
  std::shared_ptr<RoutingModePick> mode_pick() const;  // settings().mode_pick
  // Held while the mode the core runs in is fixed (RoutingModePick::hold): the pick's hold when
  // the manager follows one, so that a mode change made through any manager waits, else its own.
  [[nodiscard]] std::unique_lock<std::mutex> hold_routing_mode();
  mutable std::mutex settings_lock;
  Guarded<std::shared_ptr<const StatusListener>> listener;  // listener_lock
  mutable Guarded<CoreRecord> state;                        // state_lock
  Guarded<std::optional<std::string>> applied_config;
  std::mutex operation_lock;

 private:
  StartSettings settings_;  // guarded by settings_lock
  std::mutex own_mode_hold_;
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

// Marks a stop of `manager` as under way until the mark goes (DownloadAbort). Taken before the
// locks a start holds (the exit mutex, operation_lock), so that a start waiting for a download
// lets them go at once.
[[nodiscard]] std::unique_ptr<DownloadAbort::StopMark> announce_stop(const EngineManager& manager);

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
