#pragma once

// The daily activity report: at most one anonymous report a day, made of a random identifier
// of the day, the day number, the platform and the program's version, and nothing else (no
// profile, node, address or setting). Nothing is sent unless the user switched reporting on:
// a fresh installation starts with it off.
//
// The state survives restarts in activity-reporting.json in the data directory: one compact
// JSON object with the eight DailyState fields in order (an array of the eight values is read
// too). A file that cannot be read or parsed switches reporting off until the user switches it
// on again.
//
// ActivityState is shared by the reporting thread and the two commands; its mutex guards
// `daily`. The thread holds it while it builds and writes a candidate, never while it sends.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "korvalen/base/result.h"

namespace korvalen::desktop {

struct DailyState {
  bool enabled = false;
  std::uint64_t day = 0;  // whole days since 1970-01-01 in UTC+8
  std::string daily_id;   // 32 lowercase hexadecimal digits, empty when none was made yet
  std::uint64_t direct_attempts = 0;
  std::uint64_t next_direct = 0;  // Unix seconds
  std::uint64_t proxy_attempts = 0;
  std::uint64_t next_proxy = 0;
  bool succeeded = false;

  bool operator==(const DailyState&) const = default;
};

inline constexpr const char* kActivityFileName = "activity-reporting.json";
inline constexpr const char* kActivityEndpoint = "https://stats.korvalen.invalid/api/v1/active";

class ActivityState {
 public:
  ActivityState(std::filesystem::path file, DailyState state)
      : path(std::move(file)), daily(std::move(state)) {}

  const std::filesystem::path path;
  std::mutex mutex;
  DailyState daily;  // guarded by mutex
  // Where reports go; tests point it at a loopback collector.
  std::string endpoint = kActivityEndpoint;
};

std::string serialize_daily_state(const DailyState& state);
Result<DailyState, std::string> parse_daily_state(std::string_view bytes);

// The state kept in `data_dir` (see the header comment for what a missing or bad file gives).
std::shared_ptr<ActivityState> load_activity_state(const std::filesystem::path& data_dir);
Result<void, std::string> save_daily_state(const std::filesystem::path& path,
                                           const DailyState& state);

// (Unix seconds + 8 h) / 1 day.
std::uint64_t activity_day(std::uint64_t unix_seconds);

// The report's JSON body: {"daily_id","day","platform","version"} in this order.
std::string activity_report_body(const DailyState& state, std::string_view version);

// One pass of the reporter at `now` (Unix seconds): maybe one report, sent and waited for.
void activity_report_pass(App& app, std::uint64_t now);

// Starts the reporting thread: a pass at once, then one every 10 s until the exit starts.
void start_activity_reporter(App& app);

Result<void, std::string> set_activity_reporting(App& app, bool enabled);
bool get_activity_reporting(App& app);

}  // namespace korvalen::desktop
