// A full render for each engine, each beside its floor in the same run:
//
//   BM_Render/store    what a core start renders: render_document of a store whose active
//                      profile has 5000 nodes (vmess over WebSocket with TLS, one select group of
//                      all of them), one merge override, a custom group, flag enrichment, 32
//                      enabled rule sets of 50,000 cached entries each (domain, IP-range and
//                      classical in turn), user and process rules and custom DNS, then the
//                      runtime settings applied to that document and the text written.
//   BM_Floor/store     the least any render of that store does: reading the profile into the
//                      ordered tree once and writing the final configuration (parsed once,
//                      outside the timed loop) once, as the render writes it: write_yaml of the
//                      ordered tree for mihomo, dump(2) for sing-box.
//
//   BM_RenderFirst/store the render of a store whose rule sets no earlier render checked (the
//                      first core start after launch, or the first render after a rule set's
//                      entries changed): BM_Render without the checked entries kept between
//                      renders.
//
// store 0 renders for mihomo, 1 for sing-box, 2 for sing-box without the user rules. The ratio
// render/floor says what the steps (overrides, custom groups, conversion, rule-set checks, rules,
// DNS, runtime settings) cost on top of one read and one write.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/render/render_config.h"
#include "korvalen/render/runtime_settings.h"
#include "korvalen/rules/checked_payloads.h"
#include "korvalen/yaml/yaml.h"
#include "rule_set_fixture.h"

namespace {

using korvalen::store::EngineKind;

constexpr int kNodes = 5000;
constexpr int kRuleSets = 32;
using korvalen::bench::make_rule_set;

std::string node_name(int i) { return "\"🇭🇰 香港 " + std::to_string(i) + "\""; }

std::string profile() {
  std::string yaml = "mixed-port: 7890\nmode: rule\nproxies:\n";
  for (int i = 0; i < kNodes; ++i) {
    const std::string n = std::to_string(i);
    yaml += "  - name: " + node_name(i) + "\n    type: vmess\n    server: node" + n +
            ".example.com\n    port: 443\n    uuid: b831381d-6324-4d53-ad4f-8cda48b30811\n"
            "    alterId: 0\n    cipher: auto\n    tls: true\n    network: ws\n"
            "    ws-opts:\n      path: /ws\n      headers:\n        Host: cdn.example.com\n";
  }
  yaml += "proxy-groups:\n  - name: PROXY\n    type: select\n    proxies:\n";
  for (int i = 0; i < kNodes; ++i) yaml += "      - " + node_name(i) + "\n";
  yaml += "rules:\n  - DOMAIN-SUFFIX,example.org,PROXY\n  - MATCH,PROXY\n";
  return yaml;
}

korvalen::store::StoreSchema make_store(EngineKind engine) {
  korvalen::store::StoreSchema store;
  store.engine.engine = engine;
  korvalen::store::Profile source;
  source.id = "p1";
  source.content = profile();
  source.override_ids = {"o1"};
  store.profiles.push_back(std::move(source));
  store.active_profile = "p1";
  store.overrides.push_back({"o1", "Log", korvalen::store::OverrideKind::Merge, true,
                             "log-level: warning\n", std::nullopt});
  korvalen::store::Group group;
  group.id = "g1";
  group.profile_id = "p1";
  group.name = "Mine";
  group.members = {"🇭🇰 香港 1", "🇭🇰 香港 2"};
  store.custom_groups.push_back(std::move(group));
  for (int i = 0; i < kRuleSets; ++i) store.rule_sets.push_back(make_rule_set(i));
  store.user_rules = {
      {"u1", korvalen::store::UserRuleKind::DomainSuffix, "example.net", "PROXY", true},
      {"u2", korvalen::store::UserRuleKind::IpCidr, "10.0.0.0/8", "DIRECT", true}};
  store.process_rules = {{"r1", "curl", "Mine"}, {"r2", "ssh", "DIRECT"}};
  store.dns.mode = korvalen::store::DnsMode::Custom;
  store.dns.proxy_nameservers = {"https://dns.example.com/dns-query"};
  store.dns.direct_nameservers = {"223.5.5.5"};
  return store;
}

const korvalen::store::StoreSchema& store_for(const benchmark::State& state) {
  static const korvalen::store::StoreSchema stores[] = {
      make_store(EngineKind::Mihomo), make_store(EngineKind::SingBox), [] {
        korvalen::store::StoreSchema store = make_store(EngineKind::SingBox);
        store.user_rules.clear();
        return store;
      }()};
  return stores[state.range(0)];
}

korvalen::render::RuntimeSettings runtime_settings(EngineKind engine) {
  korvalen::render::RuntimeSettings settings;
  settings.engine = engine;
  settings.secret = "bench-secret";
  settings.mixed_port = 7890;
  settings.controller_port = 9090;
  return settings;
}

korvalen::Result<std::string, std::string> render_for_start(
    const korvalen::store::StoreSchema& store) {
  auto rendered = korvalen::render::render_document(store, true, {});
  if (!rendered) {
    return korvalen::unexpected(korvalen::render::render_error_message(rendered.error()));
  }
  return korvalen::render::apply_runtime_settings(std::move(rendered->document),
                                                  runtime_settings(store.engine.engine));
}

void BM_Render(benchmark::State& state) {
  const auto& store = store_for(state);
  std::size_t output_bytes = 0;
  for (auto _ : state) {
    auto rendered = render_for_start(store);
    if (!rendered) {
      state.SkipWithError(rendered.error().c_str());
      break;
    }
    output_bytes = rendered->size();
    benchmark::DoNotOptimize(rendered);
  }
  state.counters["output_MB"] = static_cast<double>(output_bytes) / 1e6;
}

void BM_RenderFirst(benchmark::State& state) {
  const auto& store = store_for(state);
  for (auto _ : state) {
    state.PauseTiming();
    korvalen::rules::keep_checked_payloads({});
    state.ResumeTiming();
    auto rendered = render_for_start(store);
    if (!rendered) {
      state.SkipWithError(rendered.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(rendered);
  }
}

void BM_Floor(benchmark::State& state) {
  const auto& store = store_for(state);
  const EngineKind engine = store.engine.engine;
  auto rendered = render_for_start(store);
  if (!rendered) {
    state.SkipWithError(rendered.error().c_str());
    return;
  }
  std::optional<korvalen::yaml::Node> mihomo_output;
  nlohmann::json singbox_output;
  if (engine == EngineKind::Mihomo) {
    auto read = korvalen::yaml::read_yaml(*rendered);
    if (!read) {
      state.SkipWithError(read.error().to_string().c_str());
      return;
    }
    mihomo_output = std::move(*read);
  } else {
    singbox_output = nlohmann::json::parse(*rendered);
  }
  const std::string& source = store.profiles.front().content;
  for (auto _ : state) {
    auto document = korvalen::yaml::read_yaml(source, korvalen::yaml::kConfigReadLimits);
    benchmark::DoNotOptimize(document);
    if (engine == EngineKind::Mihomo) {
      auto written = korvalen::yaml::write_yaml(*mihomo_output);
      benchmark::DoNotOptimize(written);
    } else {
      std::string written = singbox_output.dump(2);
      benchmark::DoNotOptimize(written);
    }
  }
  state.counters["output_MB"] = static_cast<double>(rendered->size()) / 1e6;
}

// Each benchmark runs on the three stores, three iterations each.
void on_every_store(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgName("store")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);
}

BENCHMARK(BM_Render)->Apply(on_every_store);
BENCHMARK(BM_RenderFirst)->Apply(on_every_store);
BENCHMARK(BM_Floor)->Apply(on_every_store);

}  // namespace

BENCHMARK_MAIN();
