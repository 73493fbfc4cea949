/*
 * Turns messages of the log stream into numbered cache entries, batched events for the log view
 * and lines of a daily file. The cache worker passes each message through append_log_entry under
 * the cache lock, then holds the result in a batch until its size or the time since the last flush
 * lets it out. The cache's generation ties worker and cache together: a worker with an older
 * number can neither append nor report its state. The file worker runs on a thread of its own with
 * its own LogWriter and does not touch the cache. Both start functions hold their endpoint
 * record's lock from check to thread start.
 */
#include "streams/log_stream.h"

#include <fcntl.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "app/panic_log.h"
#include "korvalen/json/json_reader.h"
#include "korvalen/json/json_text.h"
#include "korvalen/platform/fd_io.h"
#include "korvalen/platform/files.h"
#include "korvalen/text/bilingual.h"

namespace korvalen::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// The longest prefix of at most `max_bytes` that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte left out. While it is a continuation byte the cut would split a
  // character, so the end moves back: "aé" (3 bytes) cut to 2 gives "a".
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The first `count` characters (scalar values) of a valid UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  // Each pass takes one lead byte and the continuation bytes behind it, so a two-byte "é" counts
  // once.
  for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(text.substr(0, end));
}

// Both the cache and the file take only what passes here, so a line missing from one for its form
// is missing from the other too.
const json::Value* non_empty_payload(const json::Value& value) {
  if (!value.is_object()) return nullptr;
  const json::Value* payload = value.find("payload");
  if (payload == nullptr || !payload->is_string() || payload->string.empty()) return nullptr;
  return payload;
}

// A payload as the cache keeps it: whole up to kLogPayloadBytes, else its longest prefix that
// leaves room for "…" within them.
std::string cut_payload(const std::string& payload) {
  if (payload.size() <= kLogPayloadBytes) return payload;
  // The "…" takes 3 bytes in UTF-8: at most 8189 bytes of text plus 3 stay within 8192.
  return std::string(utf8_prefix(payload, kLogPayloadBytes - 3)) + "\u2026";
}

// Looks up "type" without checking for an object, so callers run non_empty_payload first. An empty
// text type stays empty; only a missing or mistyped one becomes "info".
std::string type_of(const json::Value& value) {
  const json::Value* type = value.find("type");
  return type != nullptr && type->is_string() ? type->string : "info";
}

// What one log-cache worker thread owns.
class LogCacheWorker {
 public:
  LogCacheWorker(std::shared_ptr<StreamState> streams, WorkerEntry worker,
                 std::uint64_t generation)
      : streams_(std::move(streams)), worker_(std::move(worker)), generation_(generation) {}

  // The hooks hold `this`, so they may run only while the worker object lives; the temporary in
  // ensure_log_cache_worker lives until this returns.
  void run(const std::string& url) {
    StreamLoopSettings settings;
    settings.receive_timeout = kLogReceiveTimeout;
    StreamHooks hooks;
    hooks.on_message = [this](const std::string* message) { handle_log_message(message); };
    // A worker that was told to stop has its run flag cleared and stays silent, so a wanted end is
    // not shown as a lost connection.
    hooks.on_connect_failure = [this] {
      if (worker_.run->load()) report_log_stream_status(false);
    };
    hooks.on_connected = [this] { report_log_stream_status(true); };
    hooks.on_connection_end = [this] {
      if (worker_.run->load()) report_log_stream_status(false);
    };
    // Sends what the batch still holds, since no later message would flush it.
    hooks.on_exit = [this] {
      if (!batch_.empty() && streams_->subscribers.has("logs")) {
        streams_->emit(kLogsDataEvent, serialize_log_entries(batch_));
      }
      batch_.clear();
    };
    run_stream_loop(url, worker_, false, settings, hooks);
  }

 private:
  void report_log_stream_status(bool connected) {
    {
      // The generation is compared and the state set under one lock, which is released before the
      // events go out.
      auto cache = streams_->log_cache.lock();
      if (cache->generation != generation_) return;
      cache->connected = connected;
    }
    if (!streams_->subscribers.has("logs")) return;
    streams_->emit(kLogsStatusEvent,
                   json::dump_text(nlohmann::ordered_json{{"connected", connected},
                                                          {"generation", generation_}}));
    if (!connected) return;
    // A new connection sends the whole cache again. Lines the view already had come with the same
    // sequence numbers as before.
    std::vector<LogEntry> snapshot;
    {
      auto cache = streams_->log_cache.lock();
      snapshot.assign(cache->entries.begin(), cache->entries.end());
    }
    if (!snapshot.empty()) streams_->emit(kLogsDataEvent, serialize_log_entries(snapshot));
  }

  void handle_log_message(const std::string* message) {
    // A null message adds no line but still reaches the age check below, so a waiting batch can go
    // out without a new line.
    if (message != nullptr) {
      if (const auto value = json::parse(*message)) {
        auto cache = streams_->log_cache.lock();
        if (auto entry = append_log_entry(*cache, generation_, *value)) {
          batch_.push_back(std::move(*entry));
        }
      }
    }
    if (batch_.empty()) return;
    const auto now = Clock::now();
    const auto age = now > last_flush_ ? now - last_flush_ : Clock::duration::zero();
    // Waits only while both limits hold. Five entries 120 ms after the last flush stay; the
    // twentieth entry, or a call at 300 ms, sends them. Age counts from the last flush, so the
    // first line after a quiet second goes out at once.
    if (age < kLogBatchAge && batch_.size() < kLogBatchEntries) return;
    std::vector<LogEntry> taken;
    // The batch is emptied even without a subscriber; its lines then reach the view only through a
    // later cache snapshot.
    taken.swap(batch_);
    if (streams_->subscribers.has("logs")) {
      streams_->emit(kLogsDataEvent, serialize_log_entries(taken));
    }
    last_flush_ = now;
  }

  std::shared_ptr<StreamState> streams_;
  WorkerEntry worker_;
  std::uint64_t generation_;
  std::vector<LogEntry> batch_;
  Clock::time_point last_flush_ = Clock::now();
};

std::string two_digits(unsigned value) {
  return std::string{static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

std::string date_text(const UtcDateAndTime& now) {
  std::string year = std::to_string(now.year);
  while (year.size() < 4) year.insert(year.begin(), '0');
  return year + "-" + two_digits(now.month) + "-" + two_digits(now.day);
}

}  // namespace

std::optional<LogEntry> append_log_entry(LogCacheData& cache, std::uint64_t generation,
                                         const json::Value& value) {
  // Turns away a message that a replaced worker still delivers. This comes before the sequence
  // rises, so refused lines leave no gaps.
  if (generation != cache.generation) return std::nullopt;
  const json::Value* payload = non_empty_payload(value);
  if (payload == nullptr) return std::nullopt;
  LogEntry entry;
  entry.sequence = ++cache.sequence;
  entry.payload = cut_payload(payload->string);
  entry.type = first_characters(type_of(value), kLogTypeCharacters);
  // Counts the bytes after cutting; the loop below must subtract the same sum, or the total drifts
  // from the stored text.
  cache.text_size += entry.type.size() + entry.payload.size();
  cache.entries.push_back(entry);
  // Drops the oldest lines until both limits hold. With full 8192-byte payloads of type "info" the
  // text limit acts first, at 255 entries. One entry is far below 2 MiB, so the new one stays.
  while (cache.entries.size() > kLogCacheEntries || cache.text_size > kLogCacheTextBytes) {
    const LogEntry& oldest = cache.entries.front();
    // Subtract before removing: `oldest` refers into the element that pop_front destroys.
    cache.text_size -= oldest.type.size() + oldest.payload.size();
    cache.entries.pop_front();
  }
  return entry;
}

std::string serialize_log_entries(const std::vector<LogEntry>& entries) {
  // Starting from array() makes an empty list print as "[]" and not as null.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const LogEntry& entry : entries) {
    array.push_back(nlohmann::ordered_json{
        {"sequence", entry.sequence}, {"type", entry.type}, {"payload", entry.payload}});
  }
  // Payloads are the engine's text, which may cut a character short: replace, never throw.
  return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void ensure_log_cache_worker(const std::shared_ptr<StreamState>& streams,
                             const ControllerEndpoint& endpoint) {
  // Held to the end of the function, so two callers cannot both find no live worker and start one
  // each.
  auto record = streams->log_endpoint.lock();
  if (*record == endpoint) {
    const auto current = streams->workers.find("logs-cache");
    if (current && current->run->load()) return;
  }
  *record = endpoint;
  std::uint64_t generation = 0;
  {
    auto cache = streams->log_cache.lock();
    // Raising the generation shuts the former worker out of the cache before the new thread
    // exists.
    generation = ++cache->generation;
    cache->connected = false;
  }
  const std::string url = stream_url(endpoint.port, kLogsStreamPath, endpoint.secret);
  const WorkerEntry worker = streams->workers.register_worker("logs-cache");
  // The thread is detached, so it captures copies, including shared ownership of the stream state.
  spawn_thread("logs-cache", [streams, worker, generation, url] {
    LogCacheWorker(streams, worker, generation).run(url);
  }).detach();
}

UtcDateAndTime utc_date_and_time_at(std::int64_t unix_seconds) {
  if (unix_seconds < 0) unix_seconds = 0;
  const std::int64_t days = unix_seconds / 86400;
  const std::int64_t seconds = unix_seconds % 86400;
  // Days to civil date, proleptic Gregorian (H. Hinnant's algorithm).
  const std::int64_t z = days + 719468;
  // An era is 400 years, 146097 days. Input was raised to at least 0, so the divisions never meet
  // a negative number. Day 20521 gives z 739989, era 5, doe 9504, yoe 26, doy 8, mp 0: 2026-03-09.
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // Years are counted from March here, which puts the leap day last. mp 10 and 11 are January and
  // February, and belong to the next civil year.
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const auto year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
  UtcDateAndTime now;
  now.year = year;
  now.month = month;
  now.day = day;
  now.time = two_digits(static_cast<unsigned>(seconds / 3600)) + ":" +
             two_digits(static_cast<unsigned>(seconds / 60 % 60)) + ":" +
             two_digits(static_cast<unsigned>(seconds % 60));
  return now;
}

UtcDateAndTime utc_date_and_time() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return utc_date_and_time_at(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

void LogWriter::write_log_line(const std::string* message, const UtcDateAndTime& now) {
  if (message == nullptr) return;
  const auto value = json::parse(*message);
  if (!value) return;
  const json::Value* payload = non_empty_payload(*value);
  if (payload == nullptr) return;
  const std::string date = date_text(now);
  if (!file_ || date_ != date) {
    if (!platform::ensure_dir(log_dir_)) return;
    auto opened = platform::open_regular_file(log_dir_ / (date + ".log"),
                                              O_WRONLY | O_APPEND | O_CREAT);
    // The old file is let go before the result is checked: after a failed open no line lands in
    // the former day's file, and the empty file_ makes the next line try again.
    date_ = date;
    file_.reset();
    if (!opened) return;
    file_.emplace(std::move(*opened));
  }
  // An engine that logs megabyte lines would fill the disk at its own pace: a line is cut as the
  // cache cuts it, and says so and how long it was.
  std::string text = cut_payload(payload->string);
  // Shorter text means the payload was cut: one of 10000 bytes keeps at most 8192 and gets the
  // note with 10000.
  if (text.size() < payload->string.size()) {
    text += text::format({" [cut, {} bytes]", " [已截断，原长 {} 字节]"},
                         {std::to_string(payload->string.size())});
  }
  // One entry is one line: a break the engine's text holds is written as "\n" or "\r", so that
  // no line of the file starts with anything the engine chose (a forged time and level).
  std::string line = now.time + " [" + first_characters(type_of(*value), kLogTypeCharacters) +
                     "] " + text;
  std::string escaped;
  escaped.reserve(line.size() + 1);
  for (const char c : line) {
    if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else {
      escaped += c;
    }
  }
  // Added after the loop, so it is the one real line break in what is written.
  escaped += '\n';
  (void)platform::write_all(file_->get(), escaped);
}

void run_log_file_stream(const std::filesystem::path& log_dir, const std::string& url,
                         const WorkerEntry& worker) {
  LogWriter writer(log_dir);
  StreamLoopSettings settings;
  settings.receive_timeout = kLogReceiveTimeout;
  StreamHooks hooks;
  // The writer is captured by reference and must outlive the loop; it keeps the day's file open
  // between messages.
  hooks.on_message = [&writer](const std::string* message) { writer.write_log_line(message); };
  run_stream_loop(url, worker, false, settings, hooks);
}

void start_log_file_worker(const std::shared_ptr<StreamState>& streams,
                           const ControllerEndpoint& endpoint) {
  // Same check as for the cache worker, but with a record of its own, so each worker can be
  // replaced without the other.
  auto record = streams->log_file_endpoint.lock();
  if (*record == endpoint) {
    const auto current = streams->workers.find("logs-file");
    if (current && current->run->load()) return;
  }
  *record = endpoint;
  const std::string url = stream_url(endpoint.port, kLogsStreamPath, endpoint.secret);
  const WorkerEntry worker = streams->workers.register_worker("logs-file");
  spawn_thread("logs-file", [log_dir = streams->log_dir, url, worker] {
    run_log_file_stream(log_dir, url, worker);
  }).detach();
}

}  // namespace korvalen::desktop
