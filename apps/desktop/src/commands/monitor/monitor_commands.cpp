/*
 * Answers monitor commands in two ways. close_connection and current_outbound resolve the
 * controller endpoint and talk to it directly, while the feed commands keep subscriber records in
 * the shared StreamState and start or stop background workers. Traffic and connections register
 * the subscriber first, resolve the endpoint next, then look at the record again before starting a
 * worker. Logs have a single current subscriber instead and answer with a snapshot of the cache.
 */
#include "commands/monitor/monitor_commands.h"

#include "app/app_state.h"
#include "controller/controller_client.h"
#include "controller/outbound_state.h"
#include "engine/controller_endpoint.h"
#include "engine/engine_manager.h"
#include "korvalen/json/json_reader.h"
#include "streams/log_stream.h"
#include "streams/stream_state.h"
#include "streams/stream_worker.h"
#include "streams/traffic_streams.h"

namespace korvalen::desktop {
namespace {

constexpr const char* kTrafficKey = "traffic";
constexpr const char* kConnectionsKey = "connections";
// Not a feed of its own: it records who wants process details on the connections feed.
constexpr const char* kProcessesKey = "connection-processes";
constexpr const char* kLogsKey = "logs";

Result<std::shared_ptr<AppState>, CommandFailure> app_state_of(const CommandContext& context) {
  return require_state<AppState>(context, "AppState");
}

CommandFailure failure(std::string text) { return CommandFailure::text(std::move(text)); }

Result<ControllerEndpoint, CommandFailure> endpoint_for(AppState& state) {
  auto endpoint = running_controller_endpoint(state);
  if (!endpoint) return unexpected(failure(std::move(endpoint).error()));
  return std::move(*endpoint);
}

// Returns a view into `text`, so the caller's buffer must outlive it. Blank text gives an empty
// view; " a " has first and last at 1, hence length 1.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

bool starts_with_match(std::string_view line) {
  // On a blank line the search gives npos, which std::min turns into the line's size; substr would
  // throw on a start past the end.
  line = line.substr(std::min(line.size(), line.find_first_not_of(" \t\r\n\v\f")));
  if (line.size() < 6) return false;
  std::string head(line.substr(0, 6));
  for (char& c : head) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return head == "match,";
}

CommandResult close_connection(CommandContext& context, CommandArgs& args) {
  const auto id = KV_TRY(args.required<std::string>("id"));
  const auto state = KV_TRY(app_state_of(context));
  const ControllerEndpoint endpoint = KV_TRY(endpoint_for(*state));
  // An empty id would address the whole connection list, and a raw one could reach another
  // path: the id is one escaped segment and must not be empty.
  if (id.empty()) return unexpected(failure("close connection: empty connection id"));
  const platform::HttpRequest request =
      new_controller_request(endpoint, "DELETE", encode_path_segments({"connections", id}));
  const auto answer = send_controller_request(request);
  if (!answer) {
    // No HTTP answer arrived at all; the name of the failure's kind stands in for an empty detail.
    const auto& failed = answer.error();
    return unexpected(failure("close connection: " +
                              (failed.detail.empty()
                                   ? std::string(platform::http_failure_kind_name(failed.kind))
                                   : failed.detail)));
  }
  // Tested before the 300 check, which would catch these too: 404 reports URL and code, 302 takes
  // the shorter message, 204 counts as success.
  if (answer->status >= 400) {
    return unexpected(failure("close connection: " + request.url + ": status code " +
                              std::to_string(answer->status)));
  }
  if (answer->status >= 300) {
    return unexpected(failure("close connection: HTTP " + std::to_string(answer->status)));
  }
  return nullptr;
}

CommandResult current_outbound(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(app_state_of(context));
  std::optional<std::string> hint;
  if (const auto manager = state->engine_manager_handle()) {
    // The guard is a temporary, so the lock ends with this statement and the copy is parsed
    // without holding it.
    const std::optional<std::string> text = *manager->applied_config.lock();
    if (text) hint = final_outbound_hint(*text);
  }
  const ControllerEndpoint endpoint =
      KV_TRY(endpoint_for(*state));
  auto outbound = fetch_controller_state(LoopbackControllerClient(endpoint, kStateReadAgent), hint);
  if (!outbound) return unexpected(failure(std::move(outbound).error()));
  CommandValue answer;
  answer["mode"] = outbound->mode;
  answer["node"] = outbound->node;
  // The key is present either way; an absent delay is an empty value, distinct from 0.
  answer["delay_ms"] = outbound->delay_ms ? CommandValue(*outbound->delay_ms) : CommandValue();
  answer["chain"] = outbound->chain;
  return answer;
}

// Removes `subscriber` from `key`; the last one out retires the key and stops its worker.
void unregister_stream_subscriber(StreamState& streams, const std::string& key,
                                  const std::string& subscriber) {
  // Held to the end, so the stop is signalled before a subscribe waiting for this lock can start a
  // worker again.
  auto subscribers = streams.subscribers.lock();
  const auto found = subscribers->find(key);
  if (found == subscribers->end()) return;
  found->second.erase(subscriber);
  if (!found->second.empty()) return;
  subscribers->erase(found);
  // Left behind, this key would switch process details on for a later subscriber who did not ask
  // for them.
  if (key == kConnectionsKey) subscribers->erase(kProcessesKey);
  streams.workers.signal_stop(key);
}

std::optional<ControllerEndpoint> recorded_endpoint(AppState& state) {
  const auto manager = state.engine_manager_handle();
  return manager ? controller_endpoint(*manager) : std::nullopt;
}

CommandResult subscribe_traffic(CommandContext& context, CommandArgs& args) {
  const auto subscriber = KV_TRY(args.required<std::string>("subscriber"));
  const auto state = KV_TRY(app_state_of(context));
  // Registered before the endpoint lookup, so the subscription stays on record even when that
  // lookup fails the command.
  state->streams->subscribers.add(kTrafficKey, subscriber);
  const ControllerEndpoint endpoint =
      KV_TRY(endpoint_for(*state));
  // The endpoint was resolved without this lock, and an unsubscribe may have retired the key
  // meanwhile. Checking and starting under one lock avoids a worker without subscribers.
  const auto subscribers = state->streams->subscribers.lock();
  if (subscribers->count(kTrafficKey) != 0) {
    start_traffic_worker(state->streams, stream_url(endpoint.port, "/traffic", endpoint.secret));
  }
  return nullptr;
}

CommandResult subscribe_connections(CommandContext& context, CommandArgs& args) {
  const auto subscriber = KV_TRY(args.required<std::string>("subscriber"));
  const auto with_processes = KV_TRY(args.optional<bool>("includeProcesses")).value_or(false);
  const auto state = KV_TRY(app_state_of(context));
  {
    auto subscribers = state->streams->subscribers.lock();
    (*subscribers)[kConnectionsKey].insert(subscriber);
    if (with_processes) (*subscribers)[kProcessesKey].insert(subscriber);
  }
  const ControllerEndpoint endpoint =
      KV_TRY(endpoint_for(*state));
  const auto subscribers = state->streams->subscribers.lock();
  if (subscribers->count(kConnectionsKey) != 0) {
    // The last argument reflects the shared record, not just this caller: if A asked for
    // processes, B subscribing without them still passes true.
    start_connections_worker(state->streams,
                             stream_url(endpoint.port, "/connections", endpoint.secret),
                             subscribers->count(kProcessesKey) != 0);
  }
  return nullptr;
}

CommandResult unsubscribe(CommandContext& context, CommandArgs& args, const char* key) {
  const auto subscriber = KV_TRY(args.required<std::string>("subscriber"));
  const auto state = KV_TRY(app_state_of(context));
  unregister_stream_subscriber(*state->streams, key, subscriber);
  return nullptr;
}

// Callers hold the cache lock throughout, so that all four fields describe the same moment.
CommandValue log_snapshot(const LogCacheData& cache) {
  CommandValue message;
  message["entries"] = CommandValue::parse(serialize_log_entries(
      std::vector<LogEntry>(cache.entries.begin(), cache.entries.end())));
  message["sequence"] = cache.sequence;
  message["connected"] = cache.connected;
  message["generation"] = cache.generation;
  return message;
}

CommandResult subscribe_logs(CommandContext& context, CommandArgs& args) {
  const auto subscriber = KV_TRY(args.required<std::string>("subscriber"));
  const auto state = KV_TRY(app_state_of(context));
  StreamState& streams = *state->streams;
  {
    // The newest subscriber replaces the former one, and both records change under this lock.
    auto current = streams.logs_subscriber.lock();
    *current = subscriber;
    streams.subscribers.add(kLogsKey, subscriber);
  }
  // Without an endpoint no worker is ensured, yet the command still succeeds with whatever the
  // cache holds.
  if (const auto endpoint = recorded_endpoint(*state)) {
    ensure_log_cache_worker(state->streams, *endpoint);
  }
  return log_snapshot(*streams.log_cache.lock());
}

CommandResult clear_logs(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(app_state_of(context));
  auto cache = state->streams->log_cache.lock();
  cache->entries.clear();
  // Reset together with the entries; sequence and generation carry on instead of starting over.
  cache->text_size = 0;
  return log_snapshot(*cache);
}

CommandResult unsubscribe_logs(CommandContext& context, CommandArgs& args) {
  const auto subscriber = KV_TRY(args.required<std::string>("subscriber"));
  const auto state = KV_TRY(app_state_of(context));
  StreamState& streams = *state->streams;
  auto current = streams.logs_subscriber.lock();
  // If B subscribed after A, a late unsubscribe from A finds B here and leaves the feed running.
  // The lock is kept across the stop so that a new subscription cannot slip in between.
  if (*current == subscriber) {
    current->reset();
    stop_stream_worker(streams.subscribers, streams.workers, kLogsKey);
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> final_outbound_hint(std::string_view config_text) {
  const std::string_view body = trim(config_text);
  if (!body.empty() && body.front() == '{') {
    // A leading brace settles the format: a parse error or a missing route.final string gives no
    // hint and does not fall through to the line scan.
    const auto parsed = json::parse(config_text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json::Value* route = parsed->find("route");
    const json::Value* final = route && route->is_object() ? route->find("final") : nullptr;
    if (final && final->is_string()) return final->string;
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= config_text.size()) {
    // The last line may lack a newline. "a\nb" has size 3: lines start at 0 and 2, then start
    // becomes 4 and the loop ends.
    std::size_t end = config_text.find('\n', start);
    if (end == std::string_view::npos) end = config_text.size();
    std::string_view line = config_text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (starts_with_match(line)) {
      // Takes the field between the first and second comma: "MATCH, Proxy ,x" gives "Proxy". An
      // empty target ends the search, even if a later line has one.
      std::string_view rest = line.substr(line.find(',') + 1);
      rest = trim(rest.substr(0, rest.find(',')));
      if (rest.empty()) return std::nullopt;
      return std::string(rest);
    }
    start = end + 1;
  }
  return std::nullopt;
}

void register_monitor_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("close_connection", close_connection);
  dispatcher.register_command("current_outbound", current_outbound);
  dispatcher.register_command("subscribe_traffic", subscribe_traffic);
  dispatcher.register_command("unsubscribe_traffic", [](CommandContext& c, CommandArgs& a) {
    return unsubscribe(c, a, kTrafficKey);
  });
  dispatcher.register_command("subscribe_connections", subscribe_connections);
  dispatcher.register_command("unsubscribe_connections", [](CommandContext& c, CommandArgs& a) {
    return unsubscribe(c, a, kConnectionsKey);
  });
  dispatcher.register_command("subscribe_logs", subscribe_logs);
  dispatcher.register_command("unsubscribe_logs", unsubscribe_logs);
  dispatcher.register_command("clear_logs", clear_logs);
}

}  // namespace korvalen::desktop
