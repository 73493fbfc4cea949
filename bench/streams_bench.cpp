// Connection rows from one 5000-connection snapshot, beside the floor of only parsing the same
// JSON text with the strict reader in the same run.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "korvalen/json/json_reader.h"
#include "streams/connection_rows.h"

namespace {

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

const std::string& snapshot() {
  static const std::string text = snapshot_of(5000);
  return text;
}

void BM_ParseSnapshotFloor(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(korvalen::json::parse(snapshot()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * snapshot().size()));
}
BENCHMARK(BM_ParseSnapshotFloor)->Unit(benchmark::kMillisecond);

void BM_BuildConnectionRows(benchmark::State& state) {
  for (auto _ : state) {
    auto payload = korvalen::desktop::build_connection_rows(snapshot(), 1773044102000);
    benchmark::DoNotOptimize(payload->dump());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * snapshot().size()));
}
BENCHMARK(BM_BuildConnectionRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
