#pragma once

// Statistics tests: a store on a temporary file with a clock the test moves, local time pinned
// to UTC so that day keys follow the clock exactly.

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <memory>
#include <string>

#include "../support/shell_test_support.h"
#include "stats/traffic_stats_store.h"

namespace korvalen::desktop::testing {

// 2026-03-09T12:00:00Z
inline constexpr std::uint64_t kNoonMillis = 1773057600000;
inline constexpr std::uint64_t kDayMillis = 86'400'000;

inline void pin_local_time_to_utc() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

struct StatsFixture {
  StatsFixture() {
    pin_local_time_to_utc();
    clock.set_unix_millis(kNoonMillis);
  }
  std::shared_ptr<TrafficStatsStore> fresh_store() {
    return std::make_shared<TrafficStatsStore>(file(), StatsHistory{}, std::nullopt, clock);
  }
  std::filesystem::path file() const { return dir.path() / "traffic-stats.json"; }
  // Every write replaces the file by a rename, so its inode changes once per write. Each inode
  // seen is kept alive by a hard link, so that a later file cannot reuse its number.
  int writes_seen() {
    struct stat info {};
    if (::stat(file().c_str(), &info) != 0) return writes_;
    if (info.st_ino != last_inode_) {
      last_inode_ = info.st_ino;
      ++writes_;
      std::filesystem::create_hard_link(file(), dir.path() / ("seen-" + std::to_string(writes_)));
    }
    return writes_;
  }

  TempDir dir;
  ManualClock clock;

 private:
  ino_t last_inode_ = 0;
  int writes_ = 0;
};

}  // namespace korvalen::desktop::testing
