#pragma once

// Stream workers: background threads that each read one WebSocket stream of the core's
// controller ("/traffic", "/connections", "/logs?level=info"), hand every text message to a
// handler and reconnect after failures until their run flag is cleared. Workers are registered
// by key; registering a key again replaces (and stops) the worker before it. Nobody waits for a
// worker: a replaced or stopped one notices its cleared flag within one receive time-out or
// reconnect wait.
//
// Locking: the subscriber registry, then the worker registry, then a worker's last-activity
// lock; each is held only for a map operation or a copy, never across network work.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/guarded.h"

namespace korvalen::desktop {

using SteadyTime = std::chrono::steady_clock::time_point;

// What a worker's thread shares with its starter: the run flag (true while it should run) and
// the time of its last text message (moved only by the workers that watch for silence).
struct WorkerEntry {
  std::shared_ptr<std::atomic<bool>> run;
  std::shared_ptr<Guarded<SteadyTime>> last_activity;
};

// Worker key → the newest worker under it. Entries are replaced, never removed.
class WorkerRegistry {
 public:
  // Clears the flag of the worker under `key` (if any) and records a fresh entry: run flag
  // set, last activity now. The caller starts the thread after this returns.
  WorkerEntry register_worker(const std::string& key);
  // Clears the run flag under `key`, if there is an entry.
  void signal_stop(const std::string& key);
  std::optional<WorkerEntry> find(const std::string& key);

  // For callers that must hold this lock together with another (supervisor, log endpoint).
  using Map = std::map<std::string, WorkerEntry>;
  Guarded<Map>::Guard lock() { return workers_.lock(); }

 private:
  Guarded<Map> workers_;
};

// Stream key → the UI subscriber identifiers that want it.
class SubscriberRegistry {
 public:
  using Map = std::map<std::string, std::set<std::string>>;
  void add(const std::string& key, const std::string& subscriber);
  bool has(const std::string& key);
  // Removes the key with all its subscribers.
  void remove_key(const std::string& key);
  Guarded<Map>::Guard lock() { return subscribers_.lock(); }

 private:
  Guarded<Map> subscribers_;
};

// "ws://127.0.0.1:<port><path>?token=<secret>" ("&token=" when the path has a query). The
// secret goes in as it is: the core compares the raw query text.
std::string stream_url(std::uint16_t port, std::string_view path, std::string_view secret);

// How one worker reads its stream.
struct StreamLoopSettings {
  std::chrono::milliseconds receive_timeout{2000};
  // A connection whose last text message is older than this at an idle tick is dropped.
  std::optional<std::chrono::milliseconds> silence_limit;
  // Bound on the TCP connect and on the opening handshake each.
  std::chrono::milliseconds connect_deadline{5000};
  std::chrono::milliseconds retry_after_failure{1000};
  std::chrono::milliseconds retry_after_connection{500};
};

struct StreamHooks {
  // A text message, or null at an idle tick (the receive time-out passed without one).
  std::function<void(const std::string* message)> on_message;
  std::function<void()> on_connect_failure;
  std::function<void()> on_connected;
  std::function<void()> on_connection_end;
  std::function<void()> on_exit;
};

// The body every worker thread runs: connect, read, reconnect, until `worker.run` is cleared.
// `worker.last_activity` is moved on every text message when `move_activity` is set.
void run_stream_loop(const std::string& url, const WorkerEntry& worker, bool move_activity,
                     const StreamLoopSettings& settings, const StreamHooks& hooks);

// Removes `key` from the subscribers, then signals the worker under the same key to stop.
void stop_stream_worker(SubscriberRegistry& subscribers, WorkerRegistry& workers,
                        const std::string& key);

}  // namespace korvalen::desktop
