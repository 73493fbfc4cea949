#pragma once

// The set-up the configuration-change benchmarks share: a data directory of their own, a store
// handed in by the benchmark and saved once, and, when asked for, the test engine running as
// mihomo through korvalen-desktop's engine manager.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "../apps/desktop/tests/engine/engine_test_support.h"
#include "app/app_state.h"
#include "engine/engine_manager.h"
#include "engine/ensure_core_running.h"
#include "engine/stop_core.h"
#include "korvalen/store/store_persistence.h"

namespace korvalen::bench {

class ChangeBench {
 public:
  static constexpr std::uint64_t kStartTimeoutSecs = 600;

  ChangeBench(store::StoreSchema schema, bool with_core) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "korvalen-change-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = pattern;
    const fs::path data = root / "data";
    desktop::testing::write_valid_geo_data(data / "runtime");
    desktop::AppStateParts parts;
    parts.data_dir = data;
    parts.store.handle.path = data / "store.json";
    parts.store.handle.store = std::move(schema);
    if (with_core) {
      const fs::path binary = desktop::testing::install_test_engine(data / "binaries", "mihomo");
      // A large configuration can keep the test engine from answering for a long time.
      parts.engine_manager = desktop::new_engine_manager(
          binary, data / "runtime", desktop::testing::test_start_settings(root, kStartTimeoutSecs));
    }
    app->manage(std::make_shared<desktop::AppState>(*app, std::move(parts)));
    if (!store::save_store(state().store.lock()->handle)) throw std::runtime_error("first save");
    if (with_core && (!desktop::ensure_core_running(*app) || !desktop::wait_core_running(*app))) {
      throw std::runtime_error("the test engine did not start");
    }
  }
  ~ChangeBench() {
    if (const auto manager = state().engine_manager_handle()) {
      (void)desktop::stop_core_locked(*manager);
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  ChangeBench(const ChangeBench&) = delete;
  ChangeBench& operator=(const ChangeBench&) = delete;

  desktop::AppState& state() { return *app->state<desktop::AppState>(); }

  std::filesystem::path root;
  std::shared_ptr<desktop::App> app = std::make_shared<desktop::App>();
};

// The floor of a change that reaches the core: one render of the store's active profile for the
// engine and one save_store of the store per iteration.
inline void render_save_floor(benchmark::State& bench_state, store::StoreSchema schema) {
  ChangeBench bench(std::move(schema), false);
  for (auto _ : bench_state) {
    store::StoreHandle copy = bench.state().store.lock()->handle;
    auto rendered = desktop::render_engine_config(copy.store, true);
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

}  // namespace korvalen::bench
