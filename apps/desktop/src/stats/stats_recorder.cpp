/*
 * Counts traffic by comparing each connection's cumulative counters with those last seen, the
 * basis, and adding the growth to today's bucket. A message from the stream is parsed without the
 * data lock, applied under it if no pause or new epoch came in between, and then offered to the
 * store's flush. A set rebaseline flag makes the next snapshot the new basis without counting it.
 * The application is reached through weak pointers, so the worker can find it gone at any message.
 */
#include "stats/stats_recorder.h"

#include <unordered_set>

#include "app/app_state.h"
#include "korvalen/json/json_reader.h"
#include "streams/stream_restart.h"
#include "streams/traffic_streams.h"

namespace korvalen::desktop {
namespace {

// Anything but an unsigned number reads as 0, so one odd counter does not cost the whole message.
std::uint64_t counter_of(const json::Value& element, std::string_view key) {
  const json::Value* value = element.find(key);
  if (value == nullptr || value->kind != json::ValueKind::Number ||
      value->number_kind != json::NumberKind::Unsigned) {
    return 0;
  }
  return value->unsigned_number;
}

const std::string* non_empty_text(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr || !value->is_string() || value->string.empty()) return nullptr;
  return &value->string;
}

// An empty host counts as absent, so such a connection is filed under its destination IP.
std::string host_of(const json::Value& element) {
  const json::Value* metadata = element.find("metadata");
  if (metadata == nullptr || !metadata->is_object()) return "unknown";
  if (const std::string* host = non_empty_text(*metadata, "host")) return *host;
  if (const std::string* ip = non_empty_text(*metadata, "destinationIP")) return *ip;
  return "unknown";
}

// The first entry of the chain names the node.
std::string node_of(const json::Value& element) {
  const json::Value* chains = element.find("chains");
  if (chains == nullptr || !chains->is_array() || chains->items.empty() ||
      !chains->items.front().is_string()) {
    return "unknown";
  }
  return chains->items.front().string;
}

// Under the data lock, with rebaseline clear: adds each connection's growth to today.
void apply_deltas(StatsHistory& data, const std::vector<ConnSample>& used,
                  const std::string& today) {
  // The views point into `used`, which must stay unchanged while the set is in use.
  std::unordered_set<std::string_view> seen;
  seen.reserve(used.size());
  for (const ConnSample& sample : used) seen.insert(sample.id);
  DayBuckets& day = data.days[today];
  bool changed = false;
  for (const ConnSample& sample : used) {
    if (sample.id.size() > kMaxConnIdBytes) continue;
    // A connection seen for the first time gets a zero basis here, so its counters so far count in
    // full.
    ConnBasis& basis = data.basis[sample.id];
    const ConnBasis previous = basis;
    basis = {sample.upload, sample.download};
    if (sample.upload > previous.up || sample.download > previous.down) {
      // Each direction is clamped on its own: a basis of 100 up and 500 down followed by a sample
      // of 150 and 20 adds 50 up and 0 down.
      const TrafficPair delta{
          sample.upload >= previous.up ? sample.upload - previous.up : 0,
          sample.download >= previous.down ? sample.download - previous.down : 0};
      add_to_capped_map(day.domains, sample.host, delta);
      add_to_capped_map(day.nodes, sample.node, delta);
      changed = true;
    } else if (basis != previous) {
      changed = true;  // a counter went down: a new basis, nothing counted
    }
  }
  const std::size_t before = data.basis.size();
  // Forgets connections that are absent from this snapshot, which keeps the basis as small as the
  // set of open connections.
  std::erase_if(data.basis, [&](const auto& entry) { return seen.count(entry.first) == 0; });
  // `before` was taken after the insertions, so the size differs only when entries were erased. A
  // new connection with zero counters causes no save by itself.
  if (changed || data.basis.size() != before) {
    data.dirty = true;
    ++data.revision;
  }
}

}  // namespace

std::optional<std::vector<ConnSample>> extract_conn_samples(std::string_view message) {
  auto parsed = json::parse(message);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* connections = parsed->find("connections");
  if (connections == nullptr || !connections->is_array()) return std::nullopt;
  std::vector<ConnSample> samples;
  samples.reserve(connections->items.size());
  for (const json::Value& element : connections->items) {
    // One bad element rejects the message, because a partial list would look to apply_deltas as if
    // the skipped connections had closed, and their full counters would count again later.
    if (!element.is_object()) return std::nullopt;
    const json::Value* id = element.find("id");
    if (id == nullptr || !id->is_string()) return std::nullopt;
    samples.push_back({id->string, host_of(element), node_of(element),
                       counter_of(element, "upload"), counter_of(element, "download")});
  }
  return samples;
}

void record_connections_message(TrafficStatsStore& store, std::string_view message) {
  // The epoch is noted before the parse, which runs without the lock; samples from before a change
  // of epoch are then recognised and dropped.
  std::uint64_t epoch = 0;
  bool paused = false;
  {
    auto data = store.data.lock();
    paused = data->paused;
    epoch = data->epoch;
  }
  if (paused) {
    // Changes made before the pause may still wait to be written.
    flush_traffic_stats(store, false);
    return;
  }
  auto samples = extract_conn_samples(message);
  if (!samples) return;
  if (samples->size() > kMaxSamplesPerMessage) samples->resize(kMaxSamplesPerMessage);
  const std::string today = local_day_key(store.clock);
  {
    auto data = store.data.lock();
    if (!data->paused && data->epoch == epoch) {
      if (prune_stats_days(data->days, today, false)) {
        data->dirty = true;
        ++data->revision;
      }
      // Takes the counters as they stand without counting them: a connection at 900 bytes adds
      // nothing now, and 50 once it reaches 950.
      if (data->rebaseline) {
        StatsBasis basis;
        for (const ConnSample& sample : *samples) {
          if (sample.id.size() <= kMaxConnIdBytes)
            basis.insert_or_assign(sample.id, ConnBasis{sample.upload, sample.download});
        }
        data->basis = std::move(basis);
        data->rebaseline = false;
        data->dirty = true;
        ++data->revision;
      } else {
        apply_deltas(*data, *samples, today);
      }
    }
  }
  // The data lock is released by now, as it must be: the flush takes the persist lock first and
  // the data lock inside it.
  flush_traffic_stats(store, false);
}

void run_stats_recorder(const std::string& url, const WorkerEntry& worker,
                        const StatsStoreLookup& find_store) {
  StreamHooks hooks;
  hooks.on_message = [&find_store](const std::string* message) {
    if (message == nullptr) return;
    if (const auto store = find_store()) record_connections_message(*store, *message);
  };
  run_stream_loop(url, worker, true, monitor_stream_settings(), hooks);
}

namespace {

std::shared_ptr<TrafficStatsStore> stats_of(const std::weak_ptr<App>& weak_app) {
  const auto running = weak_app.lock();
  if (!running) return nullptr;
  const auto state = running->state<AppState>();
  return state ? state->stats : nullptr;
}

}  // namespace

// The hooks are stored in the app itself, so they hold it weakly; a strong pointer would form a
// cycle and keep the app alive.
void register_stats_stream_hooks(App& app) {
  std::weak_ptr<App> weak_app = app.weak_from_this();
  auto hooks = std::make_shared<StatsStreamHooks>();
  hooks->run_reader = [weak_app](const std::string& url, const WorkerEntry& worker) {
    run_stats_recorder(url, worker, [weak_app] { return stats_of(weak_app); });
  };
  hooks->flush_now = [weak_app] {
    if (const auto stats = stats_of(weak_app)) flush_traffic_stats(*stats, true);
  };
  app.manage(hooks);
}

}  // namespace korvalen::desktop
