// Feeds arbitrary frames to the handlers of the engine's streams: traffic samples, connection
// snapshots (with process attribution) and log lines. The first byte picks the handler; for
// attributed connections, the bytes after the first NUL are the program path that the process
// lookup reports for every connection it is asked about (any bytes, as a file name may hold),
// and with none the real lookup runs. Every event payload must be UTF-8 JSON; nothing may throw.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen/json/json_reader.h"
#include "korvalen/text/utf8.h"
#include "streams/connection_process.h"
#include "streams/log_stream.h"
#include "streams/stream_state.h"
#include "streams/traffic_streams.h"

namespace {

using namespace korvalen;
using namespace korvalen::desktop;

void check_payload(std::string_view, std::string payload) {
  if (!text::is_valid_utf8(payload) || !json::parse(payload)) std::abort();
}

std::shared_ptr<StreamState> shared_streams() {
  static const auto streams = std::make_shared<StreamState>(&check_payload, "");
  return streams;
}

// What the lookup would have answered: `path` for every local program connection of the snapshot.
void fill_processes(StreamState& streams, std::string_view snapshot, const std::string& path) {
  const auto parsed = json::parse(snapshot);
  if (!parsed || !parsed->is_object()) return;
  const json::Value* connections = parsed->find("connections");
  if (connections == nullptr || !connections->is_array()) return;
  auto cache = streams.connection_processes.lock();
  for (const json::Value& connection : connections->items) {
    if (!connection.is_object()) continue;
    const json::Value* id = connection.find("id");
    const json::Value* metadata = connection.find("metadata");
    if (metadata == nullptr) continue;
    const auto request = connection_process_request(
        id != nullptr && id->is_string() ? id->string : std::string(), *metadata);
    if (!request) continue;
    const auto slash = path.find_last_of('/');
    cache->entries.insert_or_assign(
        *request, ProcessIdentity{slash == std::string::npos ? path : path.substr(slash + 1), path});
  }
}

void log_lines(std::string_view frame) {
  static LogCacheData cache;
  const auto value = json::parse(frame);
  if (!value) return;
  std::vector<LogEntry> batch;
  if (auto entry = append_log_entry(cache, cache.generation, *value)) batch.push_back(*entry);
  check_payload("logs://data", serialize_log_entries(batch));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto streams = shared_streams();
  switch (data[0] % 4) {
    case 0: {
      emit_traffic_message(*streams, std::string(input));
      TrafficSamples samples;
      record_traffic_sample(samples, std::string(input));
      break;
    }
    case 1: {
      ConnectionsReader reader(streams, streams->workers.register_worker("connections"));
      reader.handle_connections_message(std::string(input));
      break;
    }
    case 2: {
      const auto split = input.find('\0');
      const std::string_view snapshot = input.substr(0, split);
      if (split != std::string_view::npos) {
        fill_processes(*streams, snapshot, std::string(input.substr(split + 1)));
      }
      ConnectionsReader reader(streams, streams->workers.register_worker("connections"), true);
      reader.handle_connections_message(std::string(snapshot));
      break;
    }
    default:
      log_lines(input);
      break;
  }
  return 0;
}
