#pragma once

// AppState: the shared state of korvalen-desktop, assembled once by the setup sequence and
// registered as managed state; every command and background thread reaches it through App.
//
// Locking conventions:
// - exit_lock is taken before any other lock here and held for a whole configuration change;
//   core starts, TUN switches, system-proxy toggles, the health monitor, the update scheduler,
//   delay-test batch starts, quit-lightly and the exit clean-up take it too, so none overlaps
//   another.
// - store is held only to copy the store or to commit a new one.
// - selection_lock keeps node selection out of a running configuration change.
// - engine_manager is held only to copy the handle.
// - The atomics are read and written without a lock.
// Parts owned by other subsystems (system proxy, streams, statistics, activity, tray) keep
// their own locks inside the objects held here.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "app/app_handle.h"
#include "app/core_state.h"
#include "app/guarded.h"
#include "app/routing_mode_pick.h"
#include "app/semaphore.h"
#include "korvalen/platform/instance_lock.h"
#include "korvalen/store/store_persistence.h"

namespace korvalen::desktop {

// Defined by the subsystems that own them.
class EngineManager;
class SysProxyManager;
class StreamState;
class ActivityState;
class TrafficStatsStore;
class TrayIcon;
struct NodeDelayBatch;
struct PendingConfigPackage;
struct TrafficSamples;

enum class ExitState : std::uint8_t { Idle = 0, Preparing = 1, Done = 2 };

// The tray's proxy cache: what the tray's node items take the proxy group they select in from.
// A configuration change that reached a starting or running core empties it and counts its
// revision up, so that nothing cached under the previous configuration is used with the new one.
struct TrayNodeContext {
  std::string group;    // the proxy group the node items select in
  bool filled = false;  // whether `group` was filled since the cache was last emptied
  std::uint64_t revision = 0;
};

// What work refused because the exit state is not idle answers, in the message language.
std::string exit_refusal_text();

// The pending-package slot: its mutex is taken before every other application lock (package
// commands and the apply phase of profile updates exclude each other through it).
struct PackageSlot {
  std::shared_ptr<PendingConfigPackage> pending;  // none until a package is previewed
  // Raised by every committed package import, so that a profile update that downloaded across
  // one notices. Only compared, never interpreted.
  std::uint64_t import_generation = 0;
};

// What the setup sequence builds before it assembles AppState.
struct AppStateParts {
  std::filesystem::path data_dir;
  store::LoadedStore store;
  platform::InstanceLock lock_file{-1};
  std::shared_ptr<EngineManager> engine_manager;
  std::shared_ptr<SysProxyManager> sysproxy;
  std::shared_ptr<StreamState> streams;
  std::shared_ptr<ActivityState> activity;
  std::shared_ptr<TrafficStatsStore> stats;
  std::shared_ptr<TrafficSamples> traffic_samples;
  // Shared with the engine managers the program makes; AppState makes its own when none is given.
  std::shared_ptr<RoutingModePick> mode_pick;
};

class AppState {
 public:
  AppState(App& app, AppStateParts parts);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  App& app;
  const std::filesystem::path data_dir;

  Guarded<store::LoadedStore> store;  // the configuration mutex
  Guarded<std::shared_ptr<EngineManager>> engine_manager;
  Guarded<platform::InstanceLock> lock_file;  // released by the run-event handler at exit
  Guarded<PackageSlot> package_slot;
  Guarded<std::shared_ptr<NodeDelayBatch>> delay_batch;  // the open delay-test batch, or null
  Guarded<std::shared_ptr<TrayIcon>> tray;  // filled once the tray icon is built
  Guarded<TrayNodeContext> tray_node_context;  // the tray's proxy cache

  const std::shared_ptr<RoutingModePick> mode_cache;  // never null
  const std::shared_ptr<SysProxyManager> sysproxy;
  const std::shared_ptr<StreamState> streams;
  const std::shared_ptr<ActivityState> activity;
  const std::shared_ptr<TrafficStatsStore> stats;
  const std::shared_ptr<TrafficSamples> traffic_samples;

  Semaphore delay_probe_permits{10};
  Semaphore core_download_permit{1};
  Semaphore core_restart_permit{1};

  OrderLock exit_lock;
  OrderLock selection_lock;
  OrderLock update_flags_lock;  // held while the two update flags are written

  std::atomic<std::uint64_t> config_revision{0};
  std::atomic<ExitState> exit_state{ExitState::Idle};
  std::atomic<bool> update_auto_check;
  std::atomic<bool> update_auto_download;
  std::atomic<bool> ignore_next_exit_request{false};
  std::atomic<bool> keep_core{false};
  std::atomic<bool> safe_mode{false};
  std::atomic<bool> change_in_progress{false};
  // A crash gave this program's system proxy back; the core's next run takes it over again.
  std::atomic<bool> proxy_lost_to_crash{false};

  // Moves exit_state from `from` to `to` only when it still holds `from`.
  bool change_exit_state(ExitState from, ExitState to) {
    return exit_state.compare_exchange_strong(from, to);
  }
  // A copy of the engine-manager handle; the slot lock is held only while copying.
  std::shared_ptr<EngineManager> engine_manager_handle() { return *engine_manager.lock(); }
};

}  // namespace korvalen::desktop
