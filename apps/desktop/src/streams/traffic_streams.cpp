/*
 * Turns controller messages into window events or stored history. Each start function hands a key,
 * a URL and a handler factory to one shared starter, which registers the worker and runs the
 * stream loop on a detached thread; the loop then passes text messages to the handler on that
 * thread. Traffic text is forwarded or reduced to a pair of rates, while connection snapshots are
 * throttled and converted to rows first. Handlers hold shared pointers to what they use, so that
 * state outlives the starter's caller.
 */
#include "streams/traffic_streams.h"

#include <thread>

#include "app/panic_log.h"
#include "korvalen/json/json_reader.h"
#include "korvalen/json/json_text.h"
#include "streams/connection_rows.h"

namespace korvalen::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// A missing key, a negative number, a fraction or a string all count as 0, so a sample with one
// odd field still yields a pair.
std::uint64_t rate_of(const json::Value& sample, std::string_view key) {
  const json::Value* value = sample.find(key);
  if (value == nullptr || value->kind != json::ValueKind::Number ||
      value->number_kind != json::NumberKind::Unsigned) {
    return 0;
  }
  return value->unsigned_number;
}

using Handler = std::function<void(const std::string&)>;

void start_reader(const std::shared_ptr<StreamState>& streams, const std::string& key,
                  const std::string& url,
                  std::function<Handler(const WorkerEntry&)> make_handler) {
  // Registration comes before the thread starts: it clears the flag of the worker before it under
  // this key, and the handler factory needs the new entry.
  const WorkerEntry worker = streams->workers.register_worker(key);
  spawn_thread(key, [url, worker, handler = make_handler(worker)] {
    StreamHooks hooks;
    hooks.on_message = [&handler](const std::string* message) {
      if (message != nullptr) handler(*message);
    };
    run_stream_loop(url, worker, true, monitor_stream_settings(), hooks);
  }).detach();
}

}  // namespace

StreamLoopSettings monitor_stream_settings() {
  StreamLoopSettings settings;
  settings.receive_timeout = std::chrono::milliseconds(2000);
  // Silence is checked only at idle ticks, so with ticks near 2, 4 and 6 s a quiet connection is
  // dropped at about 6 s, not at exactly 5.
  settings.silence_limit = std::chrono::seconds(5);
  return settings;
}

void emit_traffic_message(StreamState& streams, const std::string& message) {
  // Parsing is only a check; the original text is what goes out.
  if (!json::parse(message)) return;
  streams.emit(kTrafficDataEvent, message);
}

void record_traffic_sample(TrafficSamples& samples, const std::string& message) {
  const auto sample = json::parse(message);
  if (!sample) return;
  std::pair<std::uint64_t, std::uint64_t> rates{0, 0};
  // JSON that is not an object still adds a (0, 0) sample.
  if (sample->is_object()) rates = {rate_of(*sample, "up"), rate_of(*sample, "down")};
  auto history = samples.history.lock();
  history->push_back(rates);
  while (history->size() > kTrafficHistorySamples) history->pop_front();
}

ConnectionsReader::ConnectionsReader(std::shared_ptr<StreamState> streams, WorkerEntry worker,
                                     bool with_processes)
    : streams_(std::move(streams)),
      worker_(std::move(worker)),
      with_processes_(with_processes),
      previous_snapshot_(Clock::now() - std::chrono::seconds(1)) {}

void ConnectionsReader::handle_connections_message(const std::string& message) {
  const auto now = Clock::now();
  // The constructor sets the time one second back, so the first snapshot passes at once.
  if (now < previous_snapshot_ || now - previous_snapshot_ < std::chrono::seconds(1)) return;
  // A replaced reader converts nothing more once its flag is cleared.
  std::optional<nlohmann::json> payload;
  if (with_processes_) {
    auto processes = streams_->connection_processes.lock();
    // The flag is read after the lock is taken, because the reader may have been replaced while it
    // waited for the cache.
    if (!worker_.run->load()) return;
    payload = build_connection_rows(message, &*processes);
  } else {
    if (!worker_.run->load()) return;
    payload = build_connection_rows(message);
  }
  if (!payload) return;
  // Taken after the conversion, so its duration is not counted in the pause; a failed conversion
  // leaves the old time and the next message may try at once.
  previous_snapshot_ = Clock::now();
  streams_->emit(kConnectionsDataEvent, json::dump_text(*payload));
}

void start_traffic_worker(const std::shared_ptr<StreamState>& streams, const std::string& url) {
  start_reader(streams, "traffic", url, [streams](const WorkerEntry&) -> Handler {
    return [streams](const std::string& message) { emit_traffic_message(*streams, message); };
  });
}

void start_connections_worker(const std::shared_ptr<StreamState>& streams,
                              const std::string& url, bool with_processes) {
  start_reader(streams, "connections", url,
               [streams, with_processes](const WorkerEntry& worker) -> Handler {
    auto reader = std::make_shared<ConnectionsReader>(streams, worker, with_processes);
    return [reader](const std::string& message) { reader->handle_connections_message(message); };
  });
}

void start_traffic_history_worker(const std::shared_ptr<StreamState>& streams,
                                  const std::shared_ptr<TrafficSamples>& samples,
                                  const std::string& url) {
  start_reader(streams, "traffic-tray", url, [samples](const WorkerEntry&) -> Handler {
    return [samples](const std::string& message) { record_traffic_sample(*samples, message); };
  });
}

}  // namespace korvalen::desktop
