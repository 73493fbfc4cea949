#pragma once

// The engine's share of a change that reaches a running core, reported apart from the program's.
//
// Every request to the core's controller is timed by the program (controller_wait_time): the
// core's reload of the configuration (PUT /configs?force=true, where it reads and parses the
// whole text) and its answers to the outbound check belong to the engine, the rest of the
// change's wall time to the program. The counters say, per change:
//
//   engine_ms        wall time spent waiting on the core's controller
//   program_ms       the change's wall time less that: what the program itself spends
//   program_cpu_ms   CPU time of this process (all its threads) during the change
//   engine_cpu_ms    CPU time of the core's process during the change (its helper processes,
//                    such as the test engine's YAML reader, are not counted)

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

#include "app/app_state.h"
#include "controller/controller_client.h"
#include "controller/controller_wait.h"
#include "engine/engine_manager.h"

namespace korvalen::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// utime + stime of `pid` from /proc, in seconds; 0 when it cannot be read.
inline double other_process_cpu_seconds(std::uint32_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t after_name = line.rfind(')');
  if (after_name == std::string::npos) return 0;
  std::istringstream fields(line.substr(after_name + 2));
  std::string skipped;
  // Fields 3 to 13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> skipped;
  unsigned long long user = 0;
  unsigned long long system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline double core_cpu_seconds(desktop::AppState& state) {
  const auto manager = state.engine_manager_handle();
  const auto pid = manager ? desktop::running_core_pid(*manager) : std::nullopt;
  return pid ? other_process_cpu_seconds(*pid) : 0;
}

// Runs `change` once per iteration and sets the counters above. `change` answers an error text
// or nothing.
inline void measure_changes(benchmark::State& bench_state, desktop::AppState& state,
                            const std::function<std::optional<std::string>()>& change) {
  double wall = 0;
  double engine = 0;
  double program_cpu = 0;
  double engine_cpu = 0;
  for (auto _ : bench_state) {
    const double cpu_before = process_cpu_seconds();
    const double core_cpu_before = core_cpu_seconds(state);
    const auto waited_before = desktop::controller_wait_time();
    const Clock::time_point start = Clock::now();
    if (const auto failed = change()) {
      bench_state.SkipWithError(failed->c_str());
      return;
    }
    wall += seconds_since(start);
    engine +=
        std::chrono::duration<double>(desktop::controller_wait_time() - waited_before).count();
    program_cpu += process_cpu_seconds() - cpu_before;
    engine_cpu += core_cpu_seconds(state) - core_cpu_before;
  }
  const auto per_change = [](double seconds) {
    return benchmark::Counter(seconds * 1000, benchmark::Counter::kAvgIterations);
  };
  bench_state.counters["engine_ms"] = per_change(engine);
  bench_state.counters["program_ms"] = per_change(wall - engine);
  bench_state.counters["program_cpu_ms"] = per_change(program_cpu);
  bench_state.counters["engine_cpu_ms"] = per_change(engine_cpu);
}

}  // namespace korvalen::bench
