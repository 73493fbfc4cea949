// Adding one user rule to a store that holds 32 rule sets of 50,000 cached entries each, with
// the test engine running mihomo, beside its floor in the same run:
//
//   BM_AddUserRule     the whole change of user_rules_set (set_user_rules): the list checks, the
//                      policy check (a render) on the candidate, the transaction's render and hot
//                      reload (PUT /configs?force=true) and the verified save with its snapshot;
//                      the commit takes the candidate when the store did not change meanwhile.
//                      The time spent waiting on the core is counted apart (engine_share.h):
//                      program_ms is the program's own share, engine_ms the core's.
//   BM_RenderFloor     one render of the same store for the engine, to the configuration text
//                      the core is given: the least any change that reaches the core must do.
//                      The rule sets' checked lists are kept between renders, so the document
//                      alone costs next to nothing; writing its 53 MB of text is the render.
//                      A change also checks the candidate's policies (a render without the
//                      text), writes the configuration, saves the store and reloads the core.

#include <benchmark/benchmark.h>

#include <string>

#include "change_bench.h"
#include "commands/rules/user_rules_commands.h"
#include "engine/ensure_core_running.h"
#include "engine_share.h"
#include "korvalen/render/runtime_settings.h"
#include "rule_set_fixture.h"

namespace {

using namespace korvalen;
using namespace korvalen::desktop;

constexpr int kRuleSets = 32;

store::StoreSchema rule_set_store() {
  store::StoreSchema schema = testing::store_with_test_profile(testing::fresh_port());
  for (int i = 0; i < kRuleSets; ++i) {
    store::RuleSet set = bench::make_rule_set(i);
    set.target = i % 2 == 0 ? "Proxy" : "DIRECT";
    schema.rule_sets.push_back(std::move(set));
  }
  return schema;
}

void BM_AddUserRule(benchmark::State& bench_state) {
  bench::ChangeBench bench(rule_set_store(), true);
  std::size_t added = 0;
  bench::measure_changes(bench_state, bench.state(), [&]() -> std::optional<std::string> {
    const std::vector<store::UserRule> expected =
        bench.state().store.lock()->handle.store.user_rules;
    std::vector<store::UserRule> rules = expected;
    const std::string id = std::to_string(added++);
    rules.insert(rules.begin(),
                 {id, store::UserRuleKind::DomainSuffix, "r" + id + ".example", "Proxy", true});
    if (rules.size() > kMaxUserRules) rules.pop_back();
    if (auto changed = set_user_rules(*bench.app, bench.state(), expected, std::move(rules));
        !changed) {
      return changed.error();
    }
    return std::nullopt;
  });
}

void BM_RenderFloor(benchmark::State& bench_state) {
  bench::ChangeBench bench(rule_set_store(), false);
  for (auto _ : bench_state) {
    store::StoreSchema copy = bench.state().store.lock()->handle.store;
    auto rendered = render_engine_config(copy, true);
    if (!rendered) {
      bench_state.SkipWithError(rendered.error().c_str());
      return;
    }
    auto text = render::apply_runtime_settings(std::move(rendered->document),
                                               runtime_settings_for(copy.engine, render::RoutingMode::Rule));
    if (!text) {
      bench_state.SkipWithError(text.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(text);
  }
}

BENCHMARK(BM_RenderFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AddUserRule)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
