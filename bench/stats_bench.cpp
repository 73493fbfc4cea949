// The statistics page's queries on a history recorded over 100 days of 500 hosts (the store keeps
// the newest 30), each beside its floor in the same run:
//
//   BM_ReadStatsFileFloor   reading traffic-stats.json of that history and parsing it with the
//                           strict reader: what any answer from the file costs at least.
//   BM_TrafficStats7Days    "traffic_stats" with the default window (7 days).
//   BM_TrafficStats30Days   "traffic_stats" over the whole history (30 days and more).
// The goal: each query within 2x of the floor. The counter file_bytes is the file's size, which
// stays under the 4 MiB write limit.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/clock.h"
#include "commands/stats/stats_commands.h"
#include "korvalen/json/json_reader.h"
#include "stats/stats_recorder.h"
#include "stats/traffic_stats_store.h"

namespace {

using korvalen::desktop::Clock;

class BenchClock final : public Clock {
 public:
  std::uint64_t unix_millis() const override { return unix_ms.load(); }
  MonotonicTime monotonic() const override {
    return MonotonicTime(std::chrono::milliseconds(unix_ms.load()));
  }
  std::atomic<std::uint64_t> unix_ms{1773057600000};  // 2026-03-09T12:00:00Z
};

std::string hosts_message(std::uint64_t counter) {
  std::string text = R"({"connections":[)";
  for (int host = 0; host < 500; ++host) {
    if (host != 0) text += ',';
    const std::string n = std::to_string(host);
    text += R"({"id":"c)" + n + R"(","metadata":{"host":"host-)" + n +
            R"(.example.com"},"chains":["node-)" + std::to_string(host % 40) +
            R"(","Proxy"],"upload":)" + std::to_string(counter * (host + 1)) +
            R"(,"download":)" + std::to_string(counter * 3) + "}";
  }
  return text + "]}";
}

struct RecordedHistory {
  RecordedHistory() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    dir = std::filesystem::temp_directory_path() / ("korvalen-stats-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    store = std::make_shared<korvalen::desktop::TrafficStatsStore>(
        dir / "traffic-stats.json", korvalen::desktop::StatsHistory{}, std::nullopt, clock);
    std::uint64_t counter = 0;
    for (int day = 0; day < 100; ++day) {
      for (int tick = 0; tick < 2; ++tick) {
        korvalen::desktop::record_connections_message(*store, hosts_message(++counter));
        clock.unix_ms += 40'000;
      }
      clock.unix_ms += 86'400'000 - 80'000;
    }
    clock.unix_ms -= 86'400'000 - 80'000;  // back to the last recorded day
    korvalen::desktop::flush_traffic_stats(*store, true);
  }
  ~RecordedHistory() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path file() const { return dir / "traffic-stats.json"; }

  BenchClock clock;
  std::filesystem::path dir;
  std::shared_ptr<korvalen::desktop::TrafficStatsStore> store;
};

RecordedHistory& history() {
  static RecordedHistory recorded;
  return recorded;
}

void BM_ReadStatsFileFloor(benchmark::State& state) {
  const auto path = history().file();
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    benchmark::DoNotOptimize(korvalen::json::parse(bytes));
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
}
BENCHMARK(BM_ReadStatsFileFloor)->Unit(benchmark::kMillisecond);

void run_report(benchmark::State& state, std::uint32_t days) {
  auto& recorded = history();
  std::size_t daily = 0;
  for (auto _ : state) {
    const auto report = korvalen::desktop::traffic_stats_report(*recorded.store, days);
    daily = report.daily.size();
    benchmark::DoNotOptimize(korvalen::desktop::traffic_stats_report_json(report).dump());
  }
  state.counters["days"] = static_cast<double>(daily);
}

void BM_TrafficStats7Days(benchmark::State& state) { run_report(state, 7); }
BENCHMARK(BM_TrafficStats7Days)->Unit(benchmark::kMillisecond);

void BM_TrafficStats30Days(benchmark::State& state) { run_report(state, 90); }
BENCHMARK(BM_TrafficStats30Days)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
