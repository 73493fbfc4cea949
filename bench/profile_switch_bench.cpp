// Switching the active profile to one of about 5 MB with 80,000 nodes while the test engine runs
// mihomo, beside its floor in the same run:
//
//   BM_SwitchToLargeProfile   switch_active_profile between two such profiles: the outbound
//                             check before and after, the render, the hot reload
//                             (PUT /configs?force=true) and the verified save with its snapshot.
//                             The time spent waiting on the core is counted apart
//                             (engine_share.h): program_ms is the program's own share,
//                             engine_ms the core's.
//   BM_RenderSaveFloor        one render of the large profile and one save_store of the store:
//                             what any switch to it must do at least.

#include <benchmark/benchmark.h>

#include <string>

#include "change_bench.h"
#include "engine_share.h"
#include "transaction/profile_switch.h"

namespace {

using namespace korvalen;
using namespace korvalen::desktop;

constexpr std::size_t kNodes = 80'000;

constexpr std::size_t kNodesPerGroup = 200;

// A mihomo profile of kNodes nodes (about 5 MB): the nodes, a select group for every 200 of them,
// a select group of those groups and a MATCH rule. `salt` tells two such profiles apart.
std::string large_profile(std::size_t salt) {
  std::string proxies = "proxies:\n";
  std::string groups = "proxy-groups:\n";
  std::string group_names;
  for (std::size_t group = 0; group * kNodesPerGroup < kNodes; ++group) {
    const std::string group_name = "G" + std::to_string(group);
    std::string members;
    for (std::size_t i = group * kNodesPerGroup; i < (group + 1) * kNodesPerGroup; ++i) {
      const std::string name = "n" + std::to_string(i);
      proxies += "  - {name: " + name + ", type: socks5, server: 10.0." + std::to_string(salt) +
                 ".1, port: 1}\n";
      members += (members.empty() ? "" : ", ") + name;
    }
    groups += "  - {name: " + group_name + ", type: select, proxies: [" + members + "]}\n";
    group_names += (group_names.empty() ? "" : ", ") + group_name;
  }
  return proxies + groups + "  - {name: Proxy, type: select, proxies: [" + group_names +
         "]}\nrules:\n  - MATCH,Proxy\n";
}

store::StoreSchema large_store() {
  store::StoreSchema schema = testing::store_with_test_profile(testing::fresh_port());
  schema.profiles.clear();
  for (std::size_t i = 0; i < 2; ++i) {
    store::Profile profile;
    profile.id = "p" + std::to_string(i);
    profile.name = "Large " + std::to_string(i);
    profile.content = large_profile(i);
    schema.profiles.push_back(std::move(profile));
  }
  schema.active_profile = "p0";
  return schema;
}

void BM_SwitchToLargeProfile(benchmark::State& bench_state) {
  bench::ChangeBench bench(large_store(), true);
  std::size_t switches = 0;
  bench::measure_changes(bench_state, bench.state(), [&]() -> std::optional<std::string> {
    const std::string id = "p" + std::to_string(++switches % 2);
    if (auto switched = switch_active_profile(*bench.app, bench.state(), id); !switched) {
      return switched.error();
    }
    return std::nullopt;
  });
  bench_state.counters["profile_bytes"] =
      static_cast<double>(bench.state().store.lock()->handle.store.profiles[0].content.size());
}

void BM_RenderSaveFloor(benchmark::State& bench_state) {
  bench::render_save_floor(bench_state, large_store());
}

BENCHMARK(BM_RenderSaveFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SwitchToLargeProfile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
