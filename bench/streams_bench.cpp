// The controller streams at 5000 connections, each beside its floor in the same run:
//
//   BM_ParseSnapshotFloor    parsing one 5000-connection snapshot with the strict reader.
//   BM_BuildConnectionRows   the rows payload of the same snapshot, serialised.
//   BM_ThreeStreamsCpu       one second of the traffic, connections and log-cache workers reading
//                            the test engine (5000 connections, one snapshot a second); the counter
//                            cpu_ms_per_s is this process's CPU time over that second, to be read
//                            beside the parse floor (one snapshot a second).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "../apps/desktop/tests/engine/engine_test_support.h"
#include "controller/controller_client.h"
#include "korvalen/json/json_reader.h"
#include "korvalen/platform/process.h"
#include "streams/connection_rows.h"
#include "streams/log_stream.h"
#include "streams/stream_state.h"
#include "streams/traffic_streams.h"

namespace {

// Each connection gets its own id and host, so no two rows are alike. Ports are written as strings
// and byte counts as numbers: i = 4999 gives sourcePort "44999", upload 5999 and download 24999.
// The modulo keeps source ports within 40000 to 59999 for any count.
std::string snapshot_of(std::size_t count) {
  nlohmann::json connections = nlohmann::json::array();
  for (std::size_t i = 0; i < count; ++i) {
    connections.push_back(
        {{"id", "4f1c2b7e-" + std::to_string(i)},
         {"metadata",
          {{"network", "tcp"}, {"type", "HTTP"}, {"sourceIP", "127.0.0.1"},
           {"sourcePort", std::to_string(40000 + i % 20000)}, {"destinationIP", "93.184.216.34"},
           {"destinationPort", "443"}, {"host", "host" + std::to_string(i) + ".example.com"},
           {"inboundIP", "127.0.0.1"}, {"inboundPort", "7890"}, {"process", ""},
           {"processPath", ""}}},
         {"upload", 1000 + i},
         {"download", 20000 + i},
         {"start", "2026-03-09T08:15:02.123456789+08:00"},
         {"chains", {"HK-01", "Proxy"}},
         {"rule", "DOMAIN-SUFFIX"},
         {"rulePayload", "example.com"}});
  }
  return nlohmann::json{{"downloadTotal", 123456789},
                        {"uploadTotal", 9876543},
                        {"connections", connections},
                        {"memory", 45000000}}
      .dump();
}

// The text is built on the first call and kept for the life of the process, so the parse and row
// benchmarks read the very same bytes and their times can be compared.
const std::string& snapshot() {
  static const std::string text = snapshot_of(5000);
  return text;
}

void BM_ParseSnapshotFloor(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(korvalen::json::parse(snapshot()));
  // The total is iterations times text length, from which the library reports a throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * snapshot().size()));
}
BENCHMARK(BM_ParseSnapshotFloor)->Unit(benchmark::kMillisecond);

void BM_BuildConnectionRows(benchmark::State& state) {
  for (auto _ : state) {
    auto payload = korvalen::desktop::build_connection_rows(snapshot(), 1773044102000);
    // Serialising stays inside the timed loop, so the figure covers the payload's text as well as
    // its building.
    benchmark::DoNotOptimize(payload->dump());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * snapshot().size()));
}
BENCHMARK(BM_BuildConnectionRows)->Unit(benchmark::kMillisecond);

// Sums user and system time over all threads of this process, which takes in the stream workers.
// The engine is a process of its own, so its work is not counted.
double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // For example, 1 s and 250000 µs give 1250 ms.
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void BM_ThreeStreamsCpu(benchmark::State& state) {
  namespace fs = std::filesystem;
  namespace testing = korvalen::desktop::testing;
  // mkdtemp writes the chosen name over the X's in place, so the string must be mutable and root
  // is taken from it only afterwards.
  std::string pattern = (fs::temp_directory_path() / "korvalen-streams-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const fs::path root = pattern;
  const std::uint16_t controller = testing::fresh_port();
  const std::uint16_t mixed = testing::fresh_port();
  const nlohmann::json behaviour = {
      {"log_lines", {{{"level", "info"}, {"message", "bench line"}}}},
      {"connections",
       {{{"host", "example.com"}, {"process", ""}, {"source_ip", "127.0.0.1"}, {"count", 5000}}}}};
  const fs::path binary = testing::install_test_engine(root / "bin", "mihomo", behaviour);
  // The controller port and the secret must match the endpoint and the stream URLs below, or the
  // readiness check and the workers could not reach the engine.
  testing::write_file(root / "config.yaml", "mixed-port: " + std::to_string(mixed) +
                                                "\nexternal-controller: 127.0.0.1:" +
                                                std::to_string(controller) + "\nsecret: s\n");
  korvalen::platform::SpawnRequest request;
  request.executable = binary;
  request.arguments = {"-d", root.string(), "-f", (root / "config.yaml").string()};
  request.environment = korvalen::platform::inherited_environment();
  auto engine = korvalen::platform::spawn_process(request);
  const korvalen::desktop::ControllerEndpoint endpoint{controller, "s"};
  // A failed spawn short-circuits the polling; otherwise an answer to /version is awaited, with 30
  // seconds given as the limit.
  const bool ready = engine && testing::eventually([&] {
    return korvalen::desktop::controller_get_json(endpoint, "/version").has_value();
  }, std::chrono::seconds(30));
  if (!ready) {
    state.SkipWithError("the test engine did not start");
    fs::remove_all(root);
    return;
  }
  // The callback drops whatever it is handed, so no delivery to a window enters the measured CPU
  // time. Logs go under root and vanish with it.
  auto streams = std::make_shared<korvalen::desktop::StreamState>(
      [](std::string_view, std::string) {}, root / "logs");
  korvalen::desktop::start_traffic_worker(
      streams, korvalen::desktop::stream_url(controller, "/traffic", "s"));
  korvalen::desktop::start_connections_worker(
      streams, korvalen::desktop::stream_url(controller, "/connections", "s"));
  korvalen::desktop::ensure_log_cache_worker(streams, endpoint);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // connected and past the first snapshot
  double cpu_ms = 0;
  // Each pass sleeps while the workers run, so the loop's own time is about a second whatever they
  // cost; the result is the CPU difference, averaged below. Passes of 9, 10 and 11 ms give 10.
  for (auto _ : state) {
    const double before = process_cpu_ms();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    cpu_ms += process_cpu_ms() - before;
  }
  state.counters["cpu_ms_per_s"] = cpu_ms / static_cast<double>(state.iterations());
  // The stop flags are cleared before the engine is killed and its directory removed, so the
  // workers are told to end while their source is still there.
  for (const auto& [key, entry] : *streams->workers.lock()) entry.run->store(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the workers notice and end
  (void)engine->kill();
  fs::remove_all(root);
}
// Three passes are fixed because each lasts a full second. Real time is used since the benchmark
// thread mostly sleeps and its own CPU time would say nothing.
BENCHMARK(BM_ThreeStreamsCpu)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
