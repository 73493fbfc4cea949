#pragma once

// The local traffic statistics: per local calendar day, the bytes uploaded and downloaded per
// destination host ("domains") and per proxy node ("nodes"), for today and the 29 days before.
// Kept in memory for the life of the process and in traffic-stats.json in the data directory.
//
// Bounds: 30 days, 512 named keys per map plus "__other__", names of at most 512 bytes, 8192
// connection counters, a file of at most 4 MiB when written and 64 MiB when read. A file over
// the read limit is never touched: recording pauses with a warning until the history is cleared.
// Writes are atomic, at most one per 30 s unless forced, and never overlap.
//
// Locks: persist_lock before data, persist_lock before warning; data and warning are never held
// together. Serialising and writing run on a snapshot outside the data lock.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/clock.h"
#include "app/guarded.h"
#include "korvalen/base/result.h"

namespace korvalen::desktop {

// Additions saturate at 2^64 - 1.
struct TrafficPair {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  bool operator==(const TrafficPair&) const = default;
};

// The cumulative counters last seen for one open connection.
using ConnBasis = TrafficPair;

using TrafficNameMap = std::unordered_map<std::string, TrafficPair>;

struct DayBuckets {
  TrafficNameMap domains;
  TrafficNameMap nodes;
  bool operator==(const DayBuckets&) const = default;
};

using StatsDays = std::map<std::string, DayBuckets>;  // by day key "%Y-%m-%d", ascending
using StatsBasis = std::unordered_map<std::string, ConnBasis>;

inline constexpr const char* kOtherKey = "__other__";
inline constexpr std::size_t kMaxNamedKeys = 512;
inline constexpr std::size_t kMaxNameBytes = 512;
inline constexpr std::size_t kMaxConnIdBytes = 128;
inline constexpr std::size_t kMaxLoadedBasis = 8192;
inline constexpr std::uint64_t kStatsReadLimit = 64ull * 1024 * 1024;
inline constexpr std::size_t kStatsWriteLimit = 4u * 1024 * 1024;
inline constexpr std::chrono::seconds kStatsWriteInterval{30};
inline constexpr int kStatsWindowDays = 30;

// The statistics the file holds (and the flags it stores).
struct StatsFile {
  StatsBasis basis;
  StatsDays days;
  bool paused = false;
  bool rebaseline = false;
};

// What the data lock guards.
struct StatsHistory {
  std::optional<Clock::MonotonicTime> last_save;  // of the last successful write
  StatsBasis basis;
  StatsDays days;
  std::uint64_t epoch = 0;     // raised by a clear and by a change of `paused`
  std::uint64_t revision = 0;  // raised by every change of basis, days or flags
  bool dirty = false;          // the history differs from the file
  bool paused = false;
  bool rebaseline = false;  // the next applied message only re-establishes basis
};

class TrafficStatsStore {
 public:
  TrafficStatsStore(std::filesystem::path file, StatsHistory history,
                    std::optional<std::string> oversized_warning, const Clock& time_source)
      : path(std::move(file)),
        data(std::move(history)),
        warning(std::move(oversized_warning)),
        clock(time_source) {}
  TrafficStatsStore(const TrafficStatsStore&) = delete;
  TrafficStatsStore& operator=(const TrafficStatsStore&) = delete;

  const std::filesystem::path path;  // traffic-stats.json
  Guarded<StatsHistory> data;
  Guarded<std::optional<std::string>> warning;  // set only at load, for an oversized file
  std::mutex persist_lock;                      // held by every caller of persist
  const Clock& clock;
};

// Loads the history from `data_dir` (never fails: anything unusable gives an empty history) and
// writes it back at once in its normalised form when it held a day.
std::shared_ptr<TrafficStatsStore> load_traffic_stats(const std::filesystem::path& data_dir,
                                                      const Clock& clock = system_clock());

// Today's local date as "%Y-%m-%d".
std::string local_day_key(const Clock& clock);

std::optional<std::string> current_stats_warning(TrafficStatsStore& store);

// Writes the history when dirty (and, unless forced, 30 s after the last write). The caller
// holds persist_lock. Errors: the write's own text, or the capacity text.
Result<void, std::string> persist_traffic_stats(TrafficStatsStore& store, bool force,
                                                const std::string& today);

// Takes persist_lock and persists unless the warning is set; errors are dropped (retried later).
void flush_traffic_stats(TrafficStatsStore& store, bool force);

void add_to_capped_map(TrafficNameMap& map, std::string_view name, TrafficPair pair);

// Removes the days outside today and the 29 days before (and, with check_dates, keys that are
// not dates); true when any went.
bool prune_stats_days(StatsDays& days, const std::string& today, bool check_dates);

// The date `back` days before the day key `day`, or none when `day` is not a date.
std::optional<std::string> day_key_minus(std::string_view day, int back);

// The compact file text, and the reader of the object or positional form. The reader refuses
// (none) anything the file format does not allow.
std::string serialize_stats_file(const StatsFile& file);
std::optional<StatsFile> parse_stats_file(std::string_view text);

}  // namespace korvalen::desktop
