// Configuration changes on a store of 10 profiles of 2 MiB each, beside their floor in the same
// run:
//
//   BM_PersistOnlyChange   run_config_change with the core stopped: copy, mutation, commit
//                          and the verified save with its snapshot.
//   BM_HotReloadChange     run_config_change with the test engine running mihomo: the above
//                          plus the render, the runtime patch and PUT /configs?force=true. The time
//                          spent waiting on the core is counted apart (engine_share.h):
//                          program_ms is the program's own share, engine_ms the core's.
//   BM_RenderSaveFloor     one render of the active profile and one save_store of the store:
//                          what any change that reaches the core must do at least.
//
// Both changes are set_unified_delay's: the commit takes the candidate when the store did not
// change meanwhile.

#include <benchmark/benchmark.h>

#include <string>

#include "change_bench.h"
#include "engine_share.h"
#include "transaction/config_change.h"

namespace {

using namespace korvalen;
using namespace korvalen::desktop;

constexpr std::size_t kProfiles = 10;
constexpr std::size_t kProfileBytes = 2 * 1024 * 1024;

// A mihomo profile of about `bytes` bytes: proxies, one group of them and a MATCH rule.
std::string big_profile(std::size_t bytes, std::size_t salt) {
  std::string proxies = "proxies:\n";
  std::string members;
  for (std::size_t i = 0; proxies.size() < bytes; ++i) {
    const std::string name = "N" + std::to_string(salt) + "-" + std::to_string(i);
    proxies += "  - {name: " + name +
               ", type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: pw}\n";
    if (i < 200) members += (members.empty() ? "" : ", ") + name;
  }
  return proxies + "proxy-groups:\n  - {name: Proxy, type: select, proxies: [" + members +
         "]}\nrules:\n  - MATCH,Proxy\n";
}

store::StoreSchema big_store(std::uint16_t mixed_port) {
  store::StoreSchema schema = testing::store_with_test_profile(mixed_port);
  schema.profiles.clear();
  for (std::size_t i = 0; i < kProfiles; ++i) {
    store::Profile profile;
    profile.id = "p" + std::to_string(i);
    profile.name = "Profile " + std::to_string(i);
    profile.content = big_profile(kProfileBytes, i);
    schema.profiles.push_back(std::move(profile));
  }
  schema.active_profile = "p0";
  return schema;
}

Result<void, std::string> toggle(store::StoreSchema& store) {
  store.engine.unified_delay = !store.engine.unified_delay;
  return {};
}

// The change of set_unified_delay for a mihomo store.
Result<void, std::string> run_toggle(bench::ChangeBench& bench) {
  ConfigChange change{toggle, toggle};
  change.commit_takes_candidate = true;
  return run_config_change(*bench.app, bench.state(), change);
}

void BM_PersistOnlyChange(benchmark::State& bench_state) {
  bench::ChangeBench bench(big_store(testing::fresh_port()), false);
  for (auto _ : bench_state) {
    if (auto changed = run_toggle(bench); !changed) {
      bench_state.SkipWithError(changed.error().c_str());
      return;
    }
  }
}

void BM_HotReloadChange(benchmark::State& bench_state) {
  bench::ChangeBench bench(big_store(testing::fresh_port()), true);
  bench::measure_changes(bench_state, bench.state(), [&]() -> std::optional<std::string> {
    if (auto changed = run_toggle(bench); !changed) return changed.error();
    return std::nullopt;
  });
}

void BM_RenderSaveFloor(benchmark::State& bench_state) {
  bench::render_save_floor(bench_state, big_store(testing::fresh_port()));
}

BENCHMARK(BM_RenderSaveFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PersistOnlyChange)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_HotReloadChange)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
