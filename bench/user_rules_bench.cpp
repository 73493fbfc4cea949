// Adding one user rule to a store that holds 32 rule sets of 50,000 cached entries each, with
// the test engine running mihomo, beside its floor in the same run:
//
//   BM_AddUserRule     the whole change of user_rules_set: the list checks, the policy check
//                      (a render) on the candidate, the transaction's render and hot reload
//                      (PUT /configs?force=true), the policy check again at commit and the
//                      verified save with its snapshot.
//   BM_RenderFloor     one render of the same store for the engine: the least any change that
//                      reaches the core must do. A change renders three times, so about three
//                      floors plus the save and the reload is the expected figure.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "../apps/desktop/tests/engine/engine_test_support.h"
#include "app/app_state.h"
#include "commands/rules/user_rules_commands.h"
#include "engine/engine_manager.h"
#include "engine/ensure_core_running.h"
#include "engine/stop_core.h"
#include "korvalen/store/store_persistence.h"
#include "rule_set_fixture.h"
#include "transaction/config_change.h"

namespace {

namespace fs = std::filesystem;
using namespace korvalen;
using namespace korvalen::desktop;

constexpr int kRuleSets = 32;

struct Bench {
  explicit Bench(bool with_core) {
    std::string pattern = (fs::temp_directory_path() / "korvalen-rules-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = pattern;
    const fs::path data = root / "data";
    testing::write_valid_geo_data(data / "runtime");
    AppStateParts parts;
    parts.data_dir = data;
    parts.store.handle.path = data / "store.json";
    parts.store.handle.store = testing::store_with_test_profile(testing::fresh_port());
    for (int i = 0; i < kRuleSets; ++i) {
      store::RuleSet set = bench::make_rule_set(i);
      set.target = i % 2 == 0 ? "Proxy" : "DIRECT";
      parts.store.handle.store.rule_sets.push_back(std::move(set));
    }
    if (with_core) {
      const fs::path binary = testing::install_test_engine(data / "binaries", "mihomo");
      parts.engine_manager =
          new_engine_manager(binary, data / "runtime", testing::test_start_settings(root));
    }
    app->manage(std::make_shared<AppState>(*app, std::move(parts)));
    if (!store::save_store(state().store.lock()->handle)) throw std::runtime_error("first save");
    if (with_core && (!ensure_core_running(*app) || !wait_core_running(*app))) {
      throw std::runtime_error("the test engine did not start");
    }
  }
  ~Bench() {
    if (const auto manager = state().engine_manager_handle()) (void)stop_core_locked(*manager);
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  AppState& state() { return *app->state<AppState>(); }

  fs::path root;
  std::shared_ptr<App> app = std::make_shared<App>();
};

void BM_AddUserRule(benchmark::State& bench_state) {
  Bench bench(true);
  std::size_t added = 0;
  for (auto _ : bench_state) {
    const std::vector<store::UserRule> expected = bench.state().store.lock()->handle.store.user_rules;
    std::vector<store::UserRule> rules = expected;
    const std::string id = std::to_string(added++);
    rules.insert(rules.begin(), {id, store::UserRuleKind::DomainSuffix, "r" + id + ".example", "Proxy", true});
    if (rules.size() > kMaxUserRules) rules.pop_back();
    if (auto checked = check_user_rule_list(rules); !checked) {
      bench_state.SkipWithError(checked.error().c_str());
      return;
    }
    const ConfigMutation replace = [&](store::StoreSchema& store) {
      return replace_user_rules(expected, rules, store);
    };
    if (auto changed = run_config_change(*bench.app, bench.state(), {replace, replace}); !changed) {
      bench_state.SkipWithError(changed.error().c_str());
      return;
    }
  }
}

void BM_RenderFloor(benchmark::State& bench_state) {
  Bench bench(false);
  for (auto _ : bench_state) {
    store::StoreSchema copy = bench.state().store.lock()->handle.store;
    auto rendered = render_engine_config(copy, true);
    if (!rendered) {
      bench_state.SkipWithError(rendered.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(rendered);
  }
}

BENCHMARK(BM_RenderFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AddUserRule)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
