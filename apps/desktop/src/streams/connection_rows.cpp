/*
 * Converts a JSON snapshot of the core's connections into the payload of display rows and totals.
 * Each shown connection becomes one row, and attribute_processes then fills in programs the
 * snapshot did not name. It never waits for a lookup: it takes in a finished answer, starts
 * another if one is due, and uses what the cache holds, so a new connection usually gets its name
 * in a later snapshot. The cache is the only state carried from call to call, and the caller must
 * keep other threads off it meanwhile.
 */
#include "streams/connection_rows.h"

#include <pthread.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/panic_log.h"
#include "korvalen/json/json_reader.h"
#include "streams/connection_process.h"

namespace korvalen::desktop {
namespace {

// text_of returns a reference, so its fallback needs an object that outlives the call.
const std::string kEmpty;

// The result refers into the parsed document and is valid only as long as that is. A null object,
// a missing key and a non-string value all read as empty text.
const std::string& text_of(const json::Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return kEmpty;
  const json::Value* value = object->find(key);
  return value != nullptr && value->is_string() ? value->string : kEmpty;
}

// Keeps "absent or not an unsigned number" apart from a real 0; the totals show the first as null,
// while rows use count_of and show 0.
std::optional<std::uint64_t> optional_count(const json::Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return std::nullopt;
  const json::Value* value = object->find(key);
  if (value == nullptr || value->kind != json::ValueKind::Number ||
      value->number_kind != json::NumberKind::Unsigned) {
    return std::nullopt;
  }
  return value->unsigned_number;
}

std::uint64_t count_of(const json::Value* object, std::string_view key) {
  return optional_count(object, key).value_or(0);
}

nlohmann::json nullable(const std::optional<std::uint64_t>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

std::string process_name_of(const std::string& path) {
  const auto separator = path.find_last_of("/\\");
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string joined_chains(const json::Value& connection) {
  std::string chains;
  const json::Value* list = connection.is_object() ? connection.find("chains") : nullptr;
  if (list == nullptr || !list->is_array()) return chains;
  // A flag rather than a test for empty chains, so that an empty first name still gets its
  // separator. Items that are not strings leave no gap: ["a", 5, "b"] gives "a → b".
  bool first = true;
  for (const json::Value& item : list->items) {
    if (!item.is_string()) continue;
    if (!first) chains += " \u2192 ";
    chains += item.string;
    first = false;
  }
  return chains;
}

// Tolerates any malformed connection by falling back to empty text, 0 or null, so there is always
// exactly one row per item. attribute_processes relies on this when it uses one index for both
// lists.
nlohmann::json connection_row(const json::Value& connection, std::uint64_t now_ms) {
  const json::Value* metadata = connection.is_object() ? connection.find("metadata") : nullptr;
  const std::string& host_name = text_of(metadata, "host");
  const std::string& port = text_of(metadata, "destinationPort");
  // The colon is added even when the host or port is empty.
  const std::string host =
      (host_name.empty() ? text_of(metadata, "destinationIP") : host_name) + ":" + port;
  const std::string& process_path = text_of(metadata, "processPath");
  std::string process = text_of(metadata, "process");
  if (process.empty()) process = process_name_of(process_path);

  std::string rule = text_of(&connection, "rule");
  const json::Value* payload = connection.is_object() ? connection.find("rulePayload") : nullptr;
  if (payload != nullptr && payload->is_string()) rule += " " + payload->string;

  std::optional<std::uint64_t> elapsed;
  const json::Value* start = connection.is_object() ? connection.find("start") : nullptr;
  if (start != nullptr && start->is_string()) {
    const auto started = parse_rfc3339_millis(start->string);
    // A start later than now, as after a clock change, leaves the elapsed time null; the unsigned
    // subtraction would otherwise wrap to a huge value.
    if (started && *started <= now_ms) elapsed = now_ms - *started;
  }
  // nlohmann::json keeps object keys in ascending byte order, as the payload asks.
  return nlohmann::json{{"id", text_of(&connection, "id")},
                        {"host", host},
                        {"rule", rule},
                        {"chains", joined_chains(connection)},
                        {"up", count_of(&connection, "upload")},
                        {"down", count_of(&connection, "download")},
                        {"network", text_of(metadata, "network")},
                        {"kind", text_of(metadata, "type")},
                        {"process", process},
                        {"process_path", process_path},
                        {"elapsed_ms", nullable(elapsed)}};
}

bool all_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // Empty text is not a number, so a field that is cut off fails to parse instead of reading as 0.
  return !text.empty();
}

// Does no checks of its own: callers pass text that all_digits accepted, at most four characters
// long, which fits an int easily.
int number_of(std::string_view digits) {
  int value = 0;
  for (const char c : digits) value = value * 10 + (c - '0');
  return value;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must already be within 1 to 12, as it indexes the table.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the civil date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Counts years from March, which puts the leap day at the end of the year. For 1970-01-01 this
  // gives year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  year -= month <= 2 ? 1 : 0;
  // Rounds down for negative years too: January of year 0 becomes year -1, which belongs to era
  // -1, so yoe stays within 0 to 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

using Requests = ConnectionProcessRequests;

// Takes the answer of a finished lookup into the cache; a lookup still running stays pending.
void collect_answer(ConnectionProcessCache& cache, const Requests& requests) {
  if (!cache.pending) return;
  // A wait of zero only polls, so building rows is not held up by a slow lookup.
  if (cache.pending->wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
  ConnectionProcessAnswer answer;
  try {
    answer = cache.pending->get();
  } catch (const std::future_error&) {
    // The thread ended without answering: an empty answer.
  }
  // get() has used up the future, and start_lookup refuses to run while pending is set.
  cache.pending.reset();
  bool usable = false;
  for (auto& [request, identity] : answer) {
    // The answer belongs to an earlier snapshot; connections that have gone since then are
    // dropped.
    if (requests.count(request) == 0) continue;
    cache.entries.insert_or_assign(request, std::move(identity));
    usable = true;
  }
  // An answer that helps no current row counts as a miss, even if it named closed connections. The
  // counter stops at 255 because one more would wrap it to 0 and bring back the short interval.
  if (usable) {
    cache.miss_counter = 0;
  } else if (cache.miss_counter < 255) {
    ++cache.miss_counter;
  }
}

// Runs at most one lookup at a time and spaces their starts by 5 seconds, or 10 after three misses
// in a row. Waiting time is cut to whole seconds, so 4.9 s counts as 4 and is still too early.
void start_lookup(ConnectionProcessCache& cache, Requests requests) {
  const auto now = std::chrono::steady_clock::now();
  if (cache.pending) return;
  if (cache.last_lookup_start) {
    const auto waited =
        std::chrono::duration_cast<std::chrono::seconds>(now - *cache.last_lookup_start);
    const auto interval = std::chrono::seconds(cache.miss_counter >= 3 ? 10 : 5);
    if (now < *cache.last_lookup_start || waited < interval) return;
  }
  cache.last_lookup_start = now;
  std::promise<ConnectionProcessAnswer> promise;
  // Must be taken before the promise is moved away.
  auto future = promise.get_future();
  try {
    // A promise cannot be copied, so the shared pointer keeps the lambda copyable. It also makes
    // the detached thread own its data, leaving it no reference to the cache.
    auto lookup = std::make_shared<std::pair<Requests, std::promise<ConnectionProcessAnswer>>>(
        std::move(requests), std::move(promise));
    spawn_thread("connection-process-lookup", [lookup] {
      // Linux keeps 15 characters of a thread name.
      pthread_setname_np(pthread_self(), "connection-proc");
      lookup_connection_processes(std::move(lookup->first), std::move(lookup->second));
    }).detach();
  } catch (const std::system_error&) {
    return;  // no thread: the next try waits the interval again
  }
  // Stored only once the thread exists; after a failed start the future would report a miss for a
  // lookup that never ran.
  cache.pending = std::move(future);
}

// Names the rows the core left without a program from the cache, and asks for the rest.
void attribute_processes(ConnectionProcessCache& cache, const json::Value& connections,
                         std::size_t shown, nlohmann::json& rows) {
  // requests holds what this snapshot needs and drives the cache, while unnamed remembers which
  // row each request belongs to.
  Requests requests;
  std::vector<std::pair<std::size_t, ConnectionProcessRequest>> unnamed;
  for (std::size_t index = 0; index < shown; ++index) {
    const json::Value& connection = connections.items[index];
    auto& row = rows[index];
    // A row with either a name or a path from the core is left as it is. get_ref requires both
    // fields to be strings, which connection_row ensures.
    if (!row["process"].get_ref<const std::string&>().empty() ||
        !row["process_path"].get_ref<const std::string&>().empty()) {
      continue;
    }
    const json::Value* metadata = connection.is_object() ? connection.find("metadata") : nullptr;
    if (metadata == nullptr) continue;
    auto request = connection_process_request(text_of(&connection, "id"), *metadata);
    if (!request) continue;
    requests.insert(*request);
    unnamed.emplace_back(index, std::move(*request));
  }
  // Comes before the search for missing entries, so that names which have just arrived are not
  // asked for again.
  collect_answer(cache, requests);
  // Keeps the cache no larger than the current requests. Since a request includes the connection
  // id, a new connection that reuses a port does not inherit the old one's program.
  for (auto entry = cache.entries.begin(); entry != cache.entries.end();) {
    entry = requests.count(entry->first) == 0 ? cache.entries.erase(entry) : std::next(entry);
  }
  Requests missing;
  for (const auto& request : requests) {
    if (cache.entries.count(request) == 0) missing.insert(request);
  }
  // With nothing left to find, the misses are forgotten and the next unknown connection starts
  // with the 5 second interval.
  if (missing.empty()) {
    cache.miss_counter = 0;
  } else {
    start_lookup(cache, std::move(missing));
  }
  // Rows without an entry keep their empty fields and are tried again with the next snapshot.
  for (const auto& [index, request] : unnamed) {
    const auto found = cache.entries.find(request);
    if (found == cache.entries.end()) continue;
    rows[index]["process"] = found->second.first;
    rows[index]["process_path"] = found->second.second;
  }
}

}  // namespace

std::optional<std::uint64_t> parse_rfc3339_millis(std::string_view text) {
  // Nineteen characters of date and time plus at least one for the zone. This also keeps the fixed
  // positions read below, up to text[19], inside the text.
  if (text.size() < 20) return std::nullopt;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) > 0x7F) return std::nullopt;
  }
  const auto field = [&](std::size_t at, std::size_t length) -> std::optional<int> {
    const auto digits = text.substr(at, length);
    if (!all_digits(digits)) return std::nullopt;
    return number_of(digits);
  };
  const auto year = field(0, 4), month = field(5, 2), day = field(8, 2), hour = field(11, 2),
             minute = field(14, 2), second = field(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
      text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  // The order matters: the month is checked before days_in_month uses it. A leap second, written
  // as 60, is refused.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  std::size_t at = 19;
  int millis = 0;
  if (text[at] == '.') {
    ++at;
    const std::size_t digits_start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits after the third are consumed but dropped, so ".123456789" gives 123. Shorter
      // fractions are scaled up below: ".5" gives 5, then 500.
      if (at - digits_start < 3) millis = millis * 10 + (text[at] - '0');
      ++at;
    }
    const std::size_t digits = at - digits_start;
    if (digits == 0) return std::nullopt;
    for (std::size_t scale = digits; scale < 3; ++scale) millis *= 10;
  }
  const auto zone = text.substr(at);
  std::int64_t offset_minutes = 0;
  if (zone == "Z" || zone == "z") {
    offset_minutes = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
             all_digits(zone.substr(1, 2)) && all_digits(zone.substr(4, 2))) {
    const int zone_hours = number_of(zone.substr(1, 2));
    const int zone_minutes = number_of(zone.substr(4, 2));
    if (zone_hours > 23 || zone_minutes > 59) return std::nullopt;
    offset_minutes = (zone[0] == '-' ? -1 : 1) * (zone_hours * 60 + zone_minutes);
  } else {
    return std::nullopt;
  }
  const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month),
                                            static_cast<unsigned>(*day));
  const std::int64_t local_seconds =
      days * 86400 + static_cast<std::int64_t>(*hour) * 3600 + *minute * 60 + *second;
  // The offset is how far local time is ahead of UTC, so it is subtracted:
  // 1970-01-01T02:00:00+02:00 gives (7200 - 120 * 60) * 1000, which is 0.
  const std::int64_t utc_millis = (local_seconds - offset_minutes * 60) * 1000 + millis;
  // Times before 1970 have no place in the unsigned result.
  if (utc_millis < 0) return std::nullopt;
  return static_cast<std::uint64_t>(utc_millis);
}

// Returns none only when the text is not valid JSON. Valid JSON that is not an object gives an
// empty payload with null totals. Passing null for processes skips attribution.
std::optional<nlohmann::json> build_connection_rows(std::string_view snapshot,
                                                    std::uint64_t now_ms,
                                                    ConnectionProcessCache* processes) {
  const auto parsed = json::parse(snapshot);
  if (!parsed) return std::nullopt;
  nlohmann::json payload{{"rows", nlohmann::json::array()},
                         {"upload_total", nullptr},
                         {"download_total", nullptr},
                         {"memory", nullptr}};
  if (!parsed->is_object()) return payload;
  const json::Value* connections = parsed->find("connections");
  if (connections != nullptr && connections->is_array()) {
    const std::size_t total = connections->items.size();
    auto& rows = payload["rows"];
    const std::size_t shown = std::min(total, kConnectionRowLimit);
    for (std::size_t index = 0; index < shown; ++index) {
      rows.push_back(connection_row(connections->items[index], now_ms));
    }
    // Runs after the loop because it addresses the finished rows by index.
    if (processes != nullptr) attribute_processes(*processes, *connections, shown, rows);
    // Present only when rows were left out, and holds the full number of connections, not the
    // number dropped.
    if (total > kConnectionRowLimit) payload["truncated"] = total;
  }
  payload["upload_total"] = nullable(optional_count(&*parsed, "uploadTotal"));
  payload["download_total"] = nullable(optional_count(&*parsed, "downloadTotal"));
  payload["memory"] = nullable(optional_count(&*parsed, "memory"));
  return payload;
}

std::optional<nlohmann::json> build_connection_rows(std::string_view snapshot,
                                                    ConnectionProcessCache* processes) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A system clock set before 1970 gives a negative count, which is held at 0 rather than wrapped.
  return build_connection_rows(snapshot, millis < 0 ? 0 : static_cast<std::uint64_t>(millis),
                               processes);
}

}  // namespace korvalen::desktop
