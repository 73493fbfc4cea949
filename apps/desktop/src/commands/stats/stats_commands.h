#pragma once

// The UI commands of the local traffic statistics, the engine log settings and the UI's own
// diagnostic log: traffic_history, traffic_stats, traffic_stats_control,
// traffic_stats_set_paused, traffic_stats_clear, logs_settings, set_logs_save,
// set_logs_retention, open_logs_dir, diag_log and open_diagnosis_guide.

#include <string>
#include <vector>

#include "app/command_dispatcher.h"
#include "stats/traffic_stats_store.h"

namespace korvalen::desktop {

struct TrafficTotal {
  std::string key;
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  bool operator==(const TrafficTotal&) const = default;
};

struct TrafficStatsReport {
  std::vector<TrafficTotal> domains;  // at most 10, largest first
  std::vector<TrafficTotal> nodes;    // at most 10, largest first
  std::vector<TrafficTotal> daily;    // one per stored day of the window, ascending
};

inline constexpr std::size_t kTopEntries = 10;

// The report over today and the days before it: `days` absent gives 7, 0 counts as 1, at most
// 90.
TrafficStatsReport traffic_stats_report(TrafficStatsStore& store,
                                        std::optional<std::uint32_t> days);
std::vector<TrafficTotal> top_traffic_entries(const TrafficNameMap& accumulated);

// Pause or resume (fails with the warning while it stands), and clear; both write at once.
Result<void, std::string> set_traffic_stats_paused(TrafficStatsStore& store, bool paused);
Result<void, std::string> clear_traffic_stats(TrafficStatsStore& store);

CommandValue traffic_stats_report_json(const TrafficStatsReport& report);

void register_stats_commands(CommandDispatcher& dispatcher);

}  // namespace korvalen::desktop
