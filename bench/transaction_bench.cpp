// Configuration changes on a store of 10 profiles of 2 MiB each, beside their floor in the same
// run:
//
//   BM_PersistOnlyChange   run_config_change with the core stopped: copy, mutation, commit
//                          and the verified save with its snapshot.
//   BM_HotReloadChange     run_config_change with the test engine running mihomo: the above
//                          plus the render, the runtime patch and PUT /configs?force=true.
//   BM_RenderSaveFloor     one render of the active profile and one save_store of the store:
//                          what any change that reaches the core must do at least.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "../apps/desktop/tests/engine/engine_test_support.h"
#include "app/app_state.h"
#include "engine/engine_manager.h"
#include "engine/ensure_core_running.h"
#include "engine/stop_core.h"
#include "korvalen/store/store_persistence.h"
#include "transaction/config_change.h"

namespace {

namespace fs = std::filesystem;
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

struct Bench {
  explicit Bench(bool with_core) {
    std::string pattern = (fs::temp_directory_path() / "korvalen-txn-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = pattern;
    const fs::path data = root / "data";
    testing::write_valid_geo_data(data / "runtime");
    AppStateParts parts;
    parts.data_dir = data;
    parts.store.handle.path = data / "store.json";
    parts.store.handle.store = big_store(testing::fresh_port());
    if (with_core) {
      const fs::path binary = testing::install_test_engine(data / "binaries", "mihomo");
      parts.engine_manager =
          new_engine_manager(binary, data / "runtime", testing::test_start_settings(root));
    }
    app->manage(std::make_shared<AppState>(*app, std::move(parts)));
    auto& state = *app->state<AppState>();
    if (!store::save_store(state.store.lock()->handle)) throw std::runtime_error("first save");
    if (with_core) {
      if (!ensure_core_running(*app) || !wait_core_running(*app)) {
        throw std::runtime_error("the test engine did not start");
      }
    }
  }
  ~Bench() {
    if (const auto manager = app->state<AppState>()->engine_manager_handle()) {
      (void)stop_core_locked(*manager);
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  AppState& state() { return *app->state<AppState>(); }

  fs::path root;
  std::shared_ptr<App> app = std::make_shared<App>();
};

Result<void, std::string> toggle(store::StoreSchema& store) {
  store.engine.unified_delay = !store.engine.unified_delay;
  return {};
}

void run_changes(benchmark::State& bench_state, bool with_core) {
  Bench bench(with_core);
  for (auto _ : bench_state) {
    auto changed = run_config_change(*bench.app, bench.state(), ConfigChange{toggle, toggle});
    if (!changed) {
      bench_state.SkipWithError(changed.error().c_str());
      return;
    }
  }
}

void BM_PersistOnlyChange(benchmark::State& state) { run_changes(state, false); }
void BM_HotReloadChange(benchmark::State& state) { run_changes(state, true); }

void BM_RenderSaveFloor(benchmark::State& bench_state) {
  Bench bench(false);
  for (auto _ : bench_state) {
    store::StoreHandle copy = bench.state().store.lock()->handle;
    auto rendered = render_engine_config(copy.store, true);
    if (!rendered) {
      bench_state.SkipWithError(rendered.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(rendered);
    if (!store::save_store(copy)) {
      bench_state.SkipWithError("save");
      return;
    }
  }
}

BENCHMARK(BM_RenderSaveFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PersistOnlyChange)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_HotReloadChange)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
