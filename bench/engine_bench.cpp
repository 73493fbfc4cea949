// Starting and stopping the core against the test engine, each beside its floor in the same run:
//
//   BM_StartToRunning   start_core on a manager whose geo data is in place, until the readiness
//                       probe has set Running (the stop after it is not timed).
//   BM_StopCore         one stop_core_locked of a running core: the service stop request (no
//                       service installed), the kill through the pidfd, the wait, the state.
//   BM_SpawnReadyFloor  the same test-engine binary spawned directly with the same kind of
//                       configuration, polled over HTTP until /version answers, then killed and
//                       reaped: what any start costs before the manager adds its work.
//   BM_SpawnReapFloor   spawning the test engine and killing and reaping it at once: the floor of
//                       a stop's process work.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "../apps/desktop/tests/engine/engine_test_support.h"
#include "engine/engine_manager.h"
#include "engine/ports.h"
#include "engine/readiness_probe.h"
#include "engine/start_chain.h"
#include "engine/stop_core.h"
#include "korvalen/platform/process.h"

namespace {

namespace fs = std::filesystem;
using korvalen::desktop::CoreState;

using korvalen::desktop::testing::kTestProfile;
using korvalen::desktop::testing::write_file;

// A scratch directory with the test engine as `mihomo` and geo data that passes the checks.
struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "korvalen-engine-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = pattern;
    runtime = root / "runtime";
    binary = korvalen::desktop::testing::install_test_engine(root / "bin", "mihomo");
    korvalen::desktop::testing::write_valid_geo_data(runtime);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path root, runtime, binary;
};

std::shared_ptr<korvalen::desktop::EngineManager> bench_manager(const Scratch& scratch) {
  korvalen::desktop::StartSettings settings;
  settings.service.socket_path = scratch.root / "no-service.sock";
  return korvalen::desktop::new_engine_manager(scratch.binary, scratch.runtime, settings);
}

korvalen::render::RuntimeSettings runtime_settings(std::uint16_t mixed_port) {
  korvalen::render::RuntimeSettings settings;
  settings.mixed_port = mixed_port;
  return settings;
}

void wait_running(korvalen::desktop::EngineManager& manager, benchmark::State& state) {
  while (true) {
    const CoreState current = manager.core_state();
    if (current.phase == CoreState::Phase::Running) return;
    if (current.phase == CoreState::Phase::Crashed) {
      state.SkipWithError(current.message.c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void BM_StartToRunning(benchmark::State& state) {
  Scratch scratch;
  auto manager = bench_manager(scratch);
  const std::uint16_t mixed = korvalen::desktop::pick_free_loopback_port().value_or(0);
  for (auto _ : state) {
    if (!korvalen::desktop::start_core(manager, kTestProfile, runtime_settings(mixed),
                                       std::nullopt)) {
      state.SkipWithError("start_core failed");
      break;
    }
    wait_running(*manager, state);
    state.PauseTiming();
    (void)korvalen::desktop::stop_core_locked(*manager);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToRunning)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StopCore(benchmark::State& state) {
  Scratch scratch;
  auto manager = bench_manager(scratch);
  const std::uint16_t mixed = korvalen::desktop::pick_free_loopback_port().value_or(0);
  for (auto _ : state) {
    state.PauseTiming();
    if (!korvalen::desktop::start_core(manager, kTestProfile, runtime_settings(mixed),
                                       std::nullopt)) {
      state.SkipWithError("start_core failed");
      break;
    }
    wait_running(*manager, state);
    state.ResumeTiming();
    if (!korvalen::desktop::stop_core_locked(*manager)) state.SkipWithError("stop unconfirmed");
  }
}
BENCHMARK(BM_StopCore)->Unit(benchmark::kMillisecond)->UseRealTime();

korvalen::platform::ChildProcess spawn_engine(const Scratch& scratch, const fs::path& config) {
  korvalen::platform::SpawnRequest request;
  request.executable = scratch.binary;
  request.arguments = {"-d", scratch.runtime.string(), "-f", config.string()};
  request.environment = korvalen::platform::inherited_environment();
  auto child = korvalen::platform::spawn_process(request);
  if (!child) throw std::runtime_error(child.error().to_string());
  return std::move(*child);
}

void BM_SpawnReadyFloor(benchmark::State& state) {
  Scratch scratch;
  const std::uint16_t mixed = korvalen::desktop::pick_free_loopback_port().value_or(0);
  const std::uint16_t controller = korvalen::desktop::pick_free_loopback_port().value_or(0);
  const fs::path config = scratch.root / "floor.yaml";
  write_file(config, std::string(kTestProfile) + "mixed-port: " + std::to_string(mixed) +
                         "\nexternal-controller: 127.0.0.1:" + std::to_string(controller) +
                         "\nsecret: floor\n");
  for (auto _ : state) {
    auto child = spawn_engine(scratch, config);
    while (!korvalen::desktop::controller_answers_version(controller, "floor")) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.PauseTiming();
    (void)child.kill_and_wait();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SpawnReadyFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpawnReapFloor(benchmark::State& state) {
  Scratch scratch;
  const fs::path config = scratch.root / "idle.yaml";
  write_file(config, "mixed-port: 0\n");
  for (auto _ : state) {
    state.PauseTiming();
    auto child = spawn_engine(scratch, config);
    state.ResumeTiming();
    (void)child.kill_and_wait();
  }
}
BENCHMARK(BM_SpawnReapFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
