#pragma once

// The recorder: turns the core's connection snapshots ("/connections", cumulative counters per
// open connection) into per-day byte totals per destination host and proxy node. The counters
// last seen per connection are the basis, so a snapshot applied twice counts its bytes once and
// a new recorder carries on where the previous one stopped.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "stats/traffic_stats_store.h"
#include "streams/stream_worker.h"

namespace korvalen::desktop {

struct ConnSample {
  std::string id;
  std::string host;
  std::string node;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
};

inline constexpr std::size_t kMaxSamplesPerMessage = 8192;

// The samples of one message, or none when the message is dropped whole (not JSON, no
// "connections" array, an element without a text "id").
std::optional<std::vector<ConnSample>> extract_conn_samples(std::string_view message);

// Handles one text message of the stream against `store` (pause check, parse, apply, flush).
void record_connections_message(TrafficStatsStore& store, std::string_view message);

// The statistics of the running application; null while its state is not registered yet.
using StatsStoreLookup = std::function<std::shared_ptr<TrafficStatsStore>()>;

// The worker body of "stats-connections": reads `url` until the worker's run flag is cleared.
// Messages are dropped while `find_store` finds nothing.
void run_stats_recorder(const std::string& url, const WorkerEntry& worker,
                        const StatsStoreLookup& find_store);

// Lends the recorder and the forced flush to the stream restart.
void register_stats_stream_hooks(App& app);

}  // namespace korvalen::desktop
