#pragma once

// The engine log stream ("/logs?level=info"): the log-cache worker keeps the newest 2000 lines
// (2 MiB of text at most) numbered in the log cache and forwards them to the log view in
// batches as "logs://data" with its connection state as "logs://status"; the log-file worker
// appends every line to a file per UTC day, "<logs>/YYYY-MM-DD.log", as "HH:MM:SS [type] payload".
// Both cut a line as long as kLogPayloadBytes (and its type to kLogTypeCharacters); the file's
// line then ends in " [cut, <bytes> bytes]", the payload's length as it came.
// Malformed messages are skipped; a file that cannot be opened loses the line and the next line
// tries again. Nothing here is reported as a notice.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvalen/json/json_value.h"
#include "korvalen/platform/unique_fd.h"
#include "streams/stream_state.h"

namespace korvalen::desktop {

inline constexpr const char* kLogsDataEvent = "logs://data";
inline constexpr const char* kLogsStatusEvent = "logs://status";
inline constexpr const char* kLogsStreamPath = "/logs?level=info";

inline constexpr std::size_t kLogCacheEntries = 2000;
inline constexpr std::size_t kLogCacheTextBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kLogPayloadBytes = 8192;
inline constexpr std::size_t kLogTypeCharacters = 16;
inline constexpr std::size_t kLogBatchEntries = 20;
inline constexpr std::chrono::milliseconds kLogBatchAge{300};
inline constexpr std::chrono::milliseconds kLogReceiveTimeout{300};

// Appends the line of `value` ({"type", "payload"}) when `generation` is the cache's; the caller
// holds the cache lock. Nothing (and no sequence number used) for another generation, a value
// that is not an object or one without a non-empty text "payload".
std::optional<LogEntry> append_log_entry(LogCacheData& cache, std::uint64_t generation,
                                         const json::Value& value);

// [{"sequence", "type", "payload"}, …] as JSON text.
std::string serialize_log_entries(const std::vector<LogEntry>& entries);

// Starts a "logs-cache" worker for the endpoint unless a live one already serves it. The caller
// has checked that the core runs with this endpoint.
void ensure_log_cache_worker(const std::shared_ptr<StreamState>& streams,
                             const ControllerEndpoint& endpoint);

// The current UTC date and time of day ("HH:MM:SS").
struct UtcDateAndTime {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  std::string time;
};
UtcDateAndTime utc_date_and_time();
// The same for a count of seconds since 1970-01-01 (0 for earlier times).
UtcDateAndTime utc_date_and_time_at(std::int64_t unix_seconds);

// The log-file worker's writer: opens the day's file lazily and changes files with the date.
class LogWriter {
 public:
  explicit LogWriter(std::filesystem::path log_dir) : log_dir_(std::move(log_dir)) {}
  // Writes the line of one stream message at the given time.
  void write_log_line(const std::string* message, const UtcDateAndTime& now);
  void write_log_line(const std::string* message) { write_log_line(message, utc_date_and_time()); }

 private:
  std::filesystem::path log_dir_;
  std::string date_;
  // Each line is written whole and at once, so no buffer holds text that a crash would lose.
  std::optional<platform::UniqueFd> file_;
};

// Thread body of the "logs-file" worker.
void run_log_file_stream(const std::filesystem::path& log_dir, const std::string& url,
                         const WorkerEntry& worker);

// Starts a "logs-file" worker for the endpoint unless a live one already writes its lines: two
// workers on one stream would write every line twice while the old one winds down.
void start_log_file_worker(const std::shared_ptr<StreamState>& streams,
                           const ControllerEndpoint& endpoint);

}  // namespace korvalen::desktop
