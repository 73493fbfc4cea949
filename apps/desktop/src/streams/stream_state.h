#pragma once

// The shared state of the controller streams: the worker and subscriber registries, the
// endpoint the log-cache worker serves, the log cache, and the way events reach the windows.
// Worker threads keep a shared handle to it, so it lives as long as the last of them.
//
// Lock order: subscribers, then workers, then a worker's last-activity lock; log_endpoint, then
// workers or log_cache; log_file_endpoint, then workers. No lock here is held while an event is emitted.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/guarded.h"
#include "controller/controller_client.h"
#include "streams/connection_process.h"
#include "streams/stream_worker.h"

namespace korvalen::desktop {

struct LogEntry {
  std::uint64_t sequence = 0;
  std::string type;     // at most 16 characters
  std::string payload;  // at most 8192 bytes
  bool operator==(const LogEntry&) const = default;
};

// The newest engine log lines, numbered; only the worker of the current generation changes it.
struct LogCacheData {
  std::deque<LogEntry> entries;  // oldest first
  std::size_t text_size = 0;     // bytes of every type and payload held
  std::uint64_t sequence = 0;    // of the last entry ever added; never reset
  std::uint64_t generation = 0;
  bool connected = false;
};

// Sends one event with its JSON payload text to every window.
using StreamEventSink = std::function<void(std::string_view event, std::string payload_json)>;

class StreamState {
 public:
  StreamState(StreamEventSink event_sink, std::filesystem::path logs)
      : emit(std::move(event_sink)), log_dir(std::move(logs)) {}
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  WorkerRegistry workers;
  SubscriberRegistry subscribers;
  // The controller the current "logs-cache" worker was started for.
  Guarded<std::optional<ControllerEndpoint>> log_endpoint;
  // The controller the current "logs-file" worker was started for.
  Guarded<std::optional<ControllerEndpoint>> log_file_endpoint;
  Guarded<LogCacheData> log_cache;
  // The UI view that last subscribed to the log feed; taken before the subscriber registry.
  Guarded<std::optional<std::string>> logs_subscriber;
  // Process attribution of connection rows; outlives every connections reader.
  Guarded<ConnectionProcessCache> connection_processes;
  // Mirrors the store's log-saving setting, so that the stream restart (which may run inside
  // the core-status callback) never takes the configuration mutex. Copied under that mutex from the
  // stored setting by whoever saves a change of it, after a failed save too.
  std::atomic<bool> log_saving{true};
  // Set once by the first supervisor pass that starts the page watchdog.
  std::atomic<bool> watchdog_started{false};
  const StreamEventSink emit;
  const std::filesystem::path log_dir;  // "logs" under the data directory
};

}  // namespace korvalen::desktop
