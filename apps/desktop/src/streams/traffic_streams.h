#pragma once

// The readers of "/traffic" and "/connections": the UI traffic reader re-emits every sample as
// "traffic://data", the traffic-history reader keeps the newest 120 samples for the overview
// chart, and the UI connections reader turns at most one snapshot per second into connection
// rows ("connections://data"). Each runs the stream loop with a 2000 ms receive time-out and
// drops a connection silent for more than 5 s; messages that are not JSON are dropped.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "app/guarded.h"
#include "streams/stream_state.h"

namespace korvalen::desktop {

inline constexpr const char* kTrafficDataEvent = "traffic://data";
inline constexpr const char* kConnectionsDataEvent = "connections://data";
inline constexpr std::size_t kTrafficHistorySamples = 120;

// The traffic history of the overview chart: (up, down) pairs, oldest first.
struct TrafficSamples {
  Guarded<std::deque<std::pair<std::uint64_t, std::uint64_t>>> history;
};

// The loop settings of the traffic and connection readers.
StreamLoopSettings monitor_stream_settings();

// Emits the message as "traffic://data" when it is one JSON document.
void emit_traffic_message(StreamState& streams, const std::string& message);

// Appends the message's "up" and "down" (0 for anything but a non-negative integer).
void record_traffic_sample(TrafficSamples& samples, const std::string& message);

// The connections reader's per-thread state: at most one converted snapshot per second.
class ConnectionsReader {
 public:
  // With `with_processes`, rows are attributed to local programs through the stream state's
  // connection-process cache.
  ConnectionsReader(std::shared_ptr<StreamState> streams, WorkerEntry worker,
                    bool with_processes = false);
  // Converts and emits one snapshot when a second has passed since the last conversion.
  void handle_connections_message(const std::string& message);

 private:
  std::shared_ptr<StreamState> streams_;
  WorkerEntry worker_;
  bool with_processes_;
  std::chrono::steady_clock::time_point previous_snapshot_;
};

// Register the worker under `key` (replacing the one before) and start its thread.
void start_traffic_worker(const std::shared_ptr<StreamState>& streams, const std::string& url);
void start_connections_worker(const std::shared_ptr<StreamState>& streams, const std::string& url,
                              bool with_processes = false);
void start_traffic_history_worker(const std::shared_ptr<StreamState>& streams,
                                  const std::shared_ptr<TrafficSamples>& samples,
                                  const std::string& url);

}  // namespace korvalen::desktop
