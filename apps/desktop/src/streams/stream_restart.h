#pragma once

// Keeping the controller streams on the running core's endpoint. The background workers
// ("traffic-tray", "stats-connections", "logs-cache", "logs-file") run whenever the core runs;
// the UI's own streams ("traffic", "connections") run while subscribed. The stream restart runs
// after setup, on every core state change and after every configuration change; it never takes
// the engine manager's operation lock or the configuration mutex, so it may run inside either.
// The page watchdog resubscribes a subscribed traffic or connection stream silent for 15 s.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "streams/stream_state.h"
#include "streams/traffic_streams.h"

namespace korvalen::desktop {

class EngineManager;

// What the statistics subsystem lends the streams: the reader of the "stats-connections"
// worker and the forced write of the figures when the core stops. Either may be empty.
struct StatsStreamHooks {
  std::function<void(const std::string& url, const WorkerEntry& worker)> run_reader;
  std::function<void()> flush_now;
};

// The parts the restart works on, copied out of AppState.
struct StreamContext {
  std::shared_ptr<StreamState> streams;
  std::shared_ptr<TrafficSamples> traffic;
  std::shared_ptr<EngineManager> manager;  // null: no core
  StatsStreamHooks stats;
};

inline constexpr std::chrono::seconds kWatchdogPeriod{5};
inline constexpr std::chrono::seconds kWatchdogSilence{15};

// The context of the running application; none before AppState is registered.
std::optional<StreamContext> stream_context(App& app);

// The supervisor pass: replaces the subscribed "traffic" and "connections" workers with ones on
// the current endpoint and makes sure a log-cache worker serves it. Does nothing unless the
// core runs with a recorded controller and some stream has a subscriber. The first pass that
// gets that far starts the page watchdog through `start_watchdog`.
void restart_monitor_streams(const StreamContext& context,
                             const std::function<void()>& start_watchdog = {});
void restart_monitor_streams(App& app);

// The first of "traffic", "connections" that is subscribed and whose worker's last text message
// is `silence` or more old at `now`.
std::optional<std::string> find_stale_monitor_stream(StreamState& streams, SteadyTime now,
                                                     std::chrono::seconds silence);

// One watchdog check: when the core runs and a stream is stale, writes the decision line to
// standard error and runs the supervisor. True when it did.
bool check_monitor_streams(const StreamContext& context);

// The three starters and the stream restart (all three, in this order). The traffic-history
// starter runs the supervisor pass after it started its worker.
void start_traffic_tray_stream(const StreamContext& context,
                               const std::function<void()>& start_watchdog = {});
void start_stats_connections_stream(const StreamContext& context);
void start_log_streams(const StreamContext& context);
void restart_streams(const StreamContext& context,
                     const std::function<void()>& start_watchdog = {});
void restart_streams(App& app);
void start_log_streams(App& app);

// Creates the stream state of the application (events go to every window) and installs the
// stream restart as the core-status hook.
std::shared_ptr<StreamState> new_stream_state(App& app, const std::filesystem::path& data_dir,
                                              bool log_saving);
void register_stream_core_status_hooks(App& app);

}  // namespace korvalen::desktop
