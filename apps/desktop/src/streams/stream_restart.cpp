/*
 * Decides from the core's state and its recorded controller which stream workers run, and starts,
 * replaces or stops them. restart_streams goes through the tray traffic, statistics and log
 * streams, and the page streams follow from the traffic step. stream_context collects the shared
 * handles from the App, so the functions taking a StreamContext work without one. A watchdog
 * thread looks for subscribed page streams that have gone silent and restarts them.
 * new_stream_state and register_stream_core_status_hooks connect all this to the application's
 * windows and to the core's status changes.
 */
#include "streams/stream_restart.h"

#include <cstdio>
#include <thread>

#include "app/app_state.h"
#include "app/panic_log.h"
#include "controller/controller_client.h"
#include "engine/controller_endpoint.h"
#include "engine/core_status_callback.h"
#include "engine/engine_manager.h"
#include "shell/window_shell.h"
#include "streams/log_stream.h"

namespace korvalen::desktop {
namespace {

constexpr const char* kWindowLabels[] = {"main", "notifications"};

// Without a manager the core counts as not running, so callers need no check of their own.
bool core_running(const StreamContext& context) {
  return context.manager && core_state(*context.manager).phase == CoreState::Phase::Running;
}

std::optional<ControllerEndpoint> endpoint_of(const StreamContext& context) {
  if (!context.manager) return std::nullopt;
  return controller_endpoint(*context.manager);
}

// The endpoint when the core runs with a recorded controller.
std::optional<ControllerEndpoint> running_endpoint(const StreamContext& context) {
  if (!core_running(context)) return std::nullopt;
  return endpoint_of(context);
}

void run_page_watchdog(std::weak_ptr<App> weak_app) {
  while (true) {
    std::this_thread::sleep_for(kWatchdogPeriod);
    // The watchdog ends with the application instead of keeping it alive.
    const auto app = weak_app.lock();
    if (!app) return;
    // An App without stream state yet only skips this round; the loop goes on.
    if (const auto context = stream_context(*app)) check_monitor_streams(*context);
  }
}

}  // namespace

std::optional<StreamContext> stream_context(App& app) {
  const auto state = app.state<AppState>();
  if (!state || !state->streams) return std::nullopt;
  StreamContext context;
  context.streams = state->streams;
  context.traffic = state->traffic_samples;
  context.manager = state->engine_manager_handle();
  // Optional: without registered hooks the functions stay empty, which is why their callers test
  // them before use.
  if (const auto stats = app.state<StatsStreamHooks>()) context.stats = *stats;
  return context;
}

void restart_monitor_streams(const StreamContext& context,
                             const std::function<void()>& start_watchdog) {
  if (!core_running(context)) return;
  StreamState& streams = *context.streams;
  // The lock taken here lasts only for this condition, so the blocks below can take it again.
  if (streams.subscribers.lock()->empty()) return;
  const auto endpoint = endpoint_of(context);
  if (!endpoint) return;
  // exchange gives the old value, so of two passes at once only one sees false and starts the
  // watchdog. The returns above leave the flag untouched.
  if (!streams.watchdog_started.exchange(true) && start_watchdog) start_watchdog();

  {
    // Held from the lookup through the thread start, so that two passes never interleave
    // within one stream.
    const auto subscribers = streams.subscribers.lock();
    // Looked up again under the lock, because the page may have unsubscribed since the check
    // above.
    if (subscribers->count("traffic") != 0) {
      start_traffic_worker(context.streams,
                           stream_url(endpoint->port, "/traffic", endpoint->secret));
    }
  }
  {
    const auto subscribers = streams.subscribers.lock();
    if (subscribers->count("connections") != 0) {
      start_connections_worker(context.streams,
                               stream_url(endpoint->port, "/connections", endpoint->secret),
                               subscribers->count("connection-processes") != 0);
    }
  }
  // Does nothing when a live worker already serves this endpoint, so a page restart does not break
  // the log connection.
  ensure_log_cache_worker(context.streams, *endpoint);
}

namespace {

std::function<void()> watchdog_starter(App& app) {
  // Both the starter and its thread hold only a weak pointer, so neither prolongs the App's life.
  std::weak_ptr<App> weak_app = app.weak_from_this();
  return [weak_app] {
    spawn_thread("stream-watchdog", [weak_app] { run_page_watchdog(weak_app); }).detach();
  };
}

}  // namespace

void restart_monitor_streams(App& app) {
  const auto context = stream_context(app);
  if (!context) return;
  restart_monitor_streams(*context, watchdog_starter(app));
}

std::optional<std::string> find_stale_monitor_stream(StreamState& streams, SteadyTime now,
                                                     std::chrono::seconds silence) {
  // Released on return, before check_monitor_streams restarts the streams, which takes this lock
  // itself.
  const auto subscribers = streams.subscribers.lock();
  for (const char* key : {"traffic", "connections"}) {
    // A stream nobody subscribed to, or one without a worker, is never stale.
    if (subscribers->count(key) == 0) continue;
    const auto worker = streams.workers.find(key);
    if (!worker) continue;
    const SteadyTime last = *worker->last_activity->lock();
    // Activity may be recorded after `now` was taken; that counts as zero, not as a negative time.
    // Part seconds are dropped: 9.9 s of quiet is 9 and does not reach a limit of 10.
    const auto quiet = now > last ? std::chrono::duration_cast<std::chrono::seconds>(now - last)
                                  : std::chrono::seconds(0);
    if (quiet >= silence) return std::string(key);
  }
  return std::nullopt;
}

bool check_monitor_streams(const StreamContext& context) {
  if (!core_running(context)) return false;
  if (!find_stale_monitor_stream(*context.streams, std::chrono::steady_clock::now(),
                                 kWatchdogSilence)) {
    return false;
  }
  std::fprintf(stderr, "page watchdog: traffic/connections silent >=%llds, resubscribing\n",
               static_cast<long long>(kWatchdogSilence.count()));
  // One stale stream restarts both subscribed page streams. The result tells that silence was
  // found, not that a worker started: the core may have stopped in between.
  restart_monitor_streams(context);
  return true;
}

void start_traffic_tray_stream(const StreamContext& context,
                               const std::function<void()>& start_watchdog) {
  StreamState& streams = *context.streams;
  if (const auto endpoint = running_endpoint(context)) {
    start_traffic_history_worker(context.streams, context.traffic,
                                 stream_url(endpoint->port, "/traffic", endpoint->secret));
    // Through this call restart_streams also reaches the page streams.
    restart_monitor_streams(context, start_watchdog);
    return;
  }
  // Reached when the core is stopped, and also when it runs without a controller. The samples are
  // cleared so that the history does not continue from an ended stream.
  stop_stream_worker(streams.subscribers, streams.workers, "traffic-tray");
  if (context.traffic) context.traffic->history.lock()->clear();
}

void start_stats_connections_stream(const StreamContext& context) {
  StreamState& streams = *context.streams;
  if (core_running(context)) {
    const auto endpoint = endpoint_of(context);
    if (!endpoint) return;  // a running core without a controller keeps what runs
    const std::string url = stream_url(endpoint->port, "/connections", endpoint->secret);
    const WorkerEntry worker = streams.workers.register_worker("stats-connections");
    if (context.stats.run_reader) {
      spawn_thread("stats-connections",
                   [run = context.stats.run_reader, url, worker] { run(url, worker); })
          .detach();
    }
    return;
  }
  stop_stream_worker(streams.subscribers, streams.workers, "stats-connections");
  // Reached only when the core is not running; with a running core the function has returned
  // above.
  if (context.stats.flush_now) context.stats.flush_now();
}

// Three cases: a running core with a controller starts or keeps the workers, a stopped core ends
// them, and a running core without a controller leaves the cache worker as it is.
void start_log_streams(const StreamContext& context) {
  StreamState& streams = *context.streams;
  const bool running = core_running(context);
  const auto endpoint = running ? endpoint_of(context) : std::nullopt;
  if (endpoint) {
    ensure_log_cache_worker(context.streams, *endpoint);
  } else if (!running) {
    // The record's lock is taken before the cache's, in the same order as ensure_log_cache_worker,
    // so the two cannot block each other. The empty record equals no endpoint, so the next start
    // makes a new worker.
    auto record = streams.log_endpoint.lock();
    record->reset();
    stop_stream_worker(streams.subscribers, streams.workers, "logs-cache");
    auto cache = streams.log_cache.lock();
    // Lines the stopping worker still delivers now carry an old generation and are refused.
    ++cache->generation;
    cache->connected = false;
  }

  if (streams.log_saving.load() && endpoint) {
    start_log_file_worker(context.streams, *endpoint);
  } else if (!streams.log_saving.load() || !running) {
    // Turning saving off ends the file worker even while the core runs. With saving on and only
    // the controller missing, neither branch is taken and the worker stays.
    auto record = streams.log_file_endpoint.lock();
    record->reset();
    stop_stream_worker(streams.subscribers, streams.workers, "logs-file");
  }
}

void restart_streams(const StreamContext& context, const std::function<void()>& start_watchdog) {
  // With page subscribers this may already start the log cache worker; start_log_streams then
  // finds it live and keeps it.
  start_traffic_tray_stream(context, start_watchdog);
  start_stats_connections_stream(context);
  start_log_streams(context);
}

void restart_streams(App& app) {
  if (const auto context = stream_context(app)) restart_streams(*context, watchdog_starter(app));
}

void start_log_streams(App& app) {
  if (const auto context = stream_context(app)) start_log_streams(*context);
}

std::shared_ptr<StreamState> new_stream_state(App& app, const std::filesystem::path& data_dir,
                                              bool log_saving) {
  // AppState holds the stream state, so a strong pointer to the App in its emitter would form a
  // cycle that is never freed.
  std::weak_ptr<App> weak_app = app.weak_from_this();
  auto streams = std::make_shared<StreamState>(
      [weak_app](std::string_view event, std::string payload) {
        // An event that comes after the App has gone, or before a ShellChannel is registered, is
        // dropped.
        const auto running = weak_app.lock();
        if (!running) return;
        const auto channel = running->state<ShellChannel>();
        if (!channel) return;
        for (const char* label : kWindowLabels) {
          (void)channel->emit(label, std::string(event), payload);
        }
      },
      data_dir / "logs");
  streams->log_saving.store(log_saving);
  return streams;
}

void register_stream_core_status_hooks(App& app) {
  // Hooks that are already registered are reused, so their other callbacks are kept.
  auto hooks = app.state<CoreStatusHooks>();
  if (!hooks) {
    app.manage(std::make_shared<CoreStatusHooks>());
    hooks = app.state<CoreStatusHooks>();
  }
  hooks->restart_streams = [](App& running) { restart_streams(running); };
}

}  // namespace korvalen::desktop
