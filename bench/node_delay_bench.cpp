// A 4096-node delay-test batch against the test engine answering every test in 50 ms: the batch
// commands (admission, permits, context checks, classification) driven by ten callers, beside
// the floor of the same 4096 delay requests sent ten at a time straight to the controller.

#include <benchmark/benchmark.h>

#include <csignal>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../apps/desktop/tests/engine/engine_test_support.h"
#include "app/app_state.h"
#include "commands/proxies/node_delay.h"
#include "controller/controller_client.h"
#include "controller/outbound_state.h"
#include "engine/engine_manager.h"
#include "korvalen/platform/process.h"

namespace {

namespace fs = std::filesystem;
namespace desktop = korvalen::desktop;
namespace testing = korvalen::desktop::testing;

constexpr int kNodes = 4096;
constexpr int kCallers = 10;

std::string node_name(int index) { return "N" + std::to_string(index); }

// Owns one test engine process and its scratch directory for the length of a benchmark. The
// constructor does not throw when the spawn fails; it leaves `ready` false, so callers test that
// before using `controller` or `process`.
struct BenchEngine {
  BenchEngine() {
    root = fs::temp_directory_path() / ("korvalen-node-delay-bench-" + std::to_string(::getpid()));
    // The name holds only the process id, so a directory left by an earlier process with the same
    // id is cleared first.
    fs::remove_all(root);
    controller = testing::fresh_port();
    const std::uint16_t mixed = testing::fresh_port();
    const fs::path binary =
        testing::install_test_engine(root / "bin", "mihomo", {{"default_delay", 50}});
    std::string config = "mixed-port: " + std::to_string(mixed) +
                         "\nexternal-controller: 127.0.0.1:" + std::to_string(controller) +
                         "\nsecret: s\nproxies:\n";
    // These names come from node_name, as do those the benchmarks ask for, so index i means the
    // same node on both sides.
    for (int i = 0; i < kNodes; ++i) config += "  - {name: " + node_name(i) + ", type: ss}\n";
    testing::write_file(root / "config.yaml", config);
    korvalen::platform::SpawnRequest request;
    request.executable = binary;
    request.arguments = {"-d", root.string(), "-f", (root / "config.yaml").string()};
    request.environment = korvalen::platform::inherited_environment();
    auto spawned = korvalen::platform::spawn_process(request);
    if (spawned) process.emplace(std::move(*spawned));
    const desktop::ControllerEndpoint endpoint{controller, "s"};
    // Without a process the polling is skipped; otherwise /version is asked until it answers or 30
    // seconds pass. `ready` therefore implies that `process` holds a value.
    ready = process && testing::eventually([&] {
      return desktop::controller_get_json(endpoint, "/version").has_value();
    }, std::chrono::seconds(30));
  }
  // The engine is ended and reaped before its directory goes, since its configuration and working
  // files live there.
  ~BenchEngine() {
    if (process) {
      (void)process->send_signal(SIGTERM);
      (void)process->wait();
    }
    fs::remove_all(root);
  }
  fs::path root;
  std::uint16_t controller = 0;
  std::optional<korvalen::platform::ChildProcess> process;
  bool ready = false;
};

// Runs `work(index)` for every node index on ten threads.
template <typename Work>
void ten_way(Work work) {
  std::atomic<int> next{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      // The shared counter hands out each index once, so a slow call holds up only its own thread.
      // Each caller stops on drawing an index past the end: with 4096 nodes and ten callers the
      // counter finishes at 4106.
      for (int i = next++; i < kNodes; i = next++) work(i);
    });
  }
  // `work` and `next` are captured by reference, so all threads must end before this frame does.
  for (auto& caller : callers) caller.join();
}

void BM_TenWayDelayRequestsFloor(benchmark::State& state) {
  BenchEngine engine;
  if (!engine.ready) return state.SkipWithError("the test engine did not start");
  const desktop::ControllerEndpoint endpoint{engine.controller, "s"};
  for (auto _ : state) {
    std::atomic<int> answered{0};
    ten_way([&](int i) {
      // At 50 ms an answer and ten at a time, 4096 requests need 410 rounds, so about 20.5 s is
      // the least this can take.
      const auto outcome = desktop::controller_proxy_delay(
          endpoint, node_name(i), desktop::kDelayTestUrl, std::chrono::seconds(7));
      if (outcome.kind == desktop::DelayClass::Ok) ++answered;
    });
    if (answered != kNodes) state.SkipWithError("a delay request failed");
  }
}

void BM_NodeDelayBatch4096(benchmark::State& state) {
  BenchEngine engine;
  if (!engine.ready) return state.SkipWithError("the test engine did not start");
  auto app = std::make_shared<korvalen::desktop::App>();
  // The manager starts no core here, so its binary path need not exist; the record below points it
  // at the engine already running.
  auto manager = desktop::new_engine_manager("/nonexistent/mihomo", engine.root / "runtime");
  {
    // The block ends the hold on the record before the batch commands use the same manager.
    auto record = manager->state.lock();
    record->controller_port = engine.controller;
    record->controller_secret = "s";
    record->core_pid = static_cast<std::uint32_t>(engine.process->pid());
    record->state.phase = desktop::CoreState::Phase::Running;
  }
  desktop::AppStateParts parts;
  parts.data_dir = engine.root;
  parts.store.handle.store = korvalen::store::default_store();
  parts.engine_manager = manager;
  desktop::AppState app_state(*app, std::move(parts));
  for (auto _ : state) {
    const auto context = desktop::current_node_delay_context(app_state);
    // A missing context gives a null batch, so both failures end in the one check below.
    const desktop::CommandValue batch =
        context ? desktop::begin_node_delay_test(app_state, *context, kNodes) : nullptr;
    if (batch.is_null()) return state.SkipWithError("no batch opened");
    const std::string id = batch["id"];
    std::atomic<int> ok{0};
    ten_way([&](int i) {
      const auto result = desktop::test_node_delay_structured(app_state, id, node_name(i));
      if (result.result_class == desktop::DelayClass::Ok) ++ok;
    });
    // ten_way has joined its callers by now, so no probe of this batch is still running when it is
    // closed.
    desktop::end_node_delay_test(app_state, id);
    if (ok != kNodes) state.SkipWithError("a probe did not answer ok");
  }
  // The engine belongs to the benchmark, not to the manager: it is stopped above.
  manager->state.lock()->core_pid.reset();
}

// One iteration is already a whole batch. Real time is used because the work is done on other
// threads and mostly spent waiting, which the main thread's CPU time would not show.
BENCHMARK(BM_TenWayDelayRequestsFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodeDelayBatch4096)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
