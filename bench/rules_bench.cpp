// Rule-set injection at the store's limits, each figure beside its floor in the same run:
//
//   BM_InjectMihomo/N   apply_rule_sets_mihomo: N rule sets of 50,000 cached entries each into a
//                       mihomo profile of 5000 nodes (every entry re-checked, providers and
//                       RULE-SET rules added, the document written back as YAML).
//                       Floor: BM_MihomoFloor/N, read_yaml_sorted and write_yaml of the text that
//                       injection produced: the same output through the same reader and writer.
//   BM_InjectSingBox/N  apply_rule_sets_singbox: the same sets into a sing-box configuration of
//                       5000 outbounds (every entry converted twice, compact JSON written).
//                       Floor: BM_SingBoxFloor/N, the strict JSON reader, the nlohmann tree and
//                       dump() on the text that injection produced.
//
// N is 8 and 32: the time per entry ("ns_per_entry") must not grow with N.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "korvalen/json/json_reader.h"
#include "korvalen/json/json_to_nlohmann.h"
#include "korvalen/rules/rule_set_injection.h"
#include "korvalen/yaml/yaml.h"
#include "rule_set_fixture.h"

namespace {

using korvalen::store::RuleSet;

// Shared by both builders below, so the mihomo profile and the sing-box configuration carry the
// same number of nodes.
constexpr int kNodes = 5000;
using korvalen::bench::kEntriesPerSet;
using korvalen::bench::make_rule_set;

// The text is built on the first call and kept in a function-local static. Callers fetch it before
// entering their timed loop, so building it is not measured, and the reference stays valid for the
// whole run.
const std::string& mihomo_profile() {
  static const std::string text = [] {
    std::string yaml = "mixed-port: 7890\nmode: rule\nproxies:\n";
    for (int i = 0; i < kNodes; ++i) {
      const std::string n = std::to_string(i);
      yaml += "  - name: \"🇭🇰 香港 " + n + "\"\n    type: vmess\n    server: node" + n +
              ".example.com\n    port: 443\n    uuid: b831381d-6324-4d53-ad4f-8cda48b30811\n"
              "    alterId: 0\n    cipher: auto\n    tls: true\n    network: ws\n"
              "    ws-opts:\n      path: /ws\n      headers:\n        Host: cdn.example.com\n";
    }
    yaml += "proxy-groups:\n  - name: PROXY\n    type: select\n    proxies:\n";
    // Repeats the names written in the loop above character for character, index included: a group
    // finds its members by name, so the two strings must change together.
    for (int i = 0; i < kNodes; ++i) yaml += "      - \"🇭🇰 香港 " + std::to_string(i) + "\"\n";
    // MATCH accepts whatever reaches it, so it stands last. PROXY, the group defined above, is
    // also the target of the even-numbered rule sets; the odd ones use DIRECT, which mihomo has
    // built in.
    yaml += "rules:\n  - DOMAIN-SUFFIX,example.org,PROXY\n  - MATCH,PROXY\n";
    return yaml;
  }();
  return text;
}

const std::string& singbox_config() {
  static const std::string text = [] {
    std::string json = R"({"log":{"level":"warn"},"outbounds":[)";
    for (int i = 0; i < kNodes; ++i) {
      const std::string n = std::to_string(i);
      // Each node object ends with a comma, which stays valid JSON only because the selector and
      // direct outbounds follow the loop.
      json += R"({"type":"vmess","tag":"🇭🇰 香港 )" + n + R"(","server":"node)" + n +
              R"(.example.com","server_port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811",)"
              R"("security":"auto","tls":{"enabled":true,"server_name":"cdn.example.com"},)"
              R"("transport":{"type":"ws","path":"/ws","headers":{"Host":"cdn.example.com"}}},)";
    }
    // The one member listed must equal the tag the loop gives node 0.
    json += R"({"type":"selector","tag":"PROXY","outbounds":["🇭🇰 香港 0"]},)";
    // Odd-numbered rule sets target DIRECT, and in sing-box that tag exists only if an outbound
    // declares it. This piece also closes the outbounds array opened in the first line.
    json +=
        R"({"type":"direct","tag":"DIRECT"}],"route":{"rules":[{"domain_suffix":["example.org"],"outbound":"PROXY"}],"final":"PROXY"}})";
    return json;
  }();
  return text;
}

const std::vector<RuleSet>& rule_sets(int count) {
  // Indexed by the count itself, so 33 slots cover counts 0 to 32; an Arg above 32 needs a larger
  // table. The outer vector is not resized, which keeps returned references valid.
  static std::vector<std::vector<RuleSet>> by_count(33);
  if (by_count[count].empty()) {
    for (int i = 0; i < count; ++i) by_count[count].push_back(make_rule_set(i));
  }
  return by_count[count];
}

// Inject takes the configuration and the sets and returns a result that holds either the output
// text or an error string. The sets are fetched before the loop, so generating them is not timed.
template <typename Inject>
void run_injection(benchmark::State& state, const std::string& config, Inject inject) {
  const auto& sets = rule_sets(static_cast<int>(state.range(0)));
  std::size_t output_bytes = 0;
  for (auto _ : state) {
    // The result lives inside the loop body, so freeing the output text is part of each measured
    // iteration.
    auto result = inject(config, sets);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      break;
    }
    output_bytes = result->size();
    benchmark::DoNotOptimize(result);
  }
  const double entries = static_cast<double>(state.range(0)) * kEntriesPerSet;
  // The rate multiplies entries by the iterations and divides by the time; kInvert turns that into
  // seconds per entry, which the console prints with an SI suffix. With N = 8 there are 400,000
  // entries, so 0.4 s per iteration gives 1e-6 s, or 1000 ns.
  state.counters["ns_per_entry"] = benchmark::Counter(
      entries, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["output_MB"] = static_cast<double>(output_bytes) / 1e6;
}

// The injected text, made once per size outside the timed loops.
const std::string& injected(bool singbox, int count) {
  // Two slots per count, mihomo at the even index and sing-box at the odd one: count 8 uses 16 and
  // 17, count 32 uses 64 and 65, the last of the 66.
  static std::vector<std::string> texts(66);
  std::string& text = texts[static_cast<std::size_t>(count * 2 + (singbox ? 1 : 0))];
  // An empty string marks a slot not yet filled. A failed injection leaves it empty, so the next
  // call tries again.
  if (text.empty()) {
    auto result = singbox
                      ? korvalen::rules::apply_rule_sets_singbox(singbox_config(), rule_sets(count))
                      : korvalen::rules::apply_rule_sets_mihomo(mihomo_profile(), rule_sets(count));
    if (result) text = std::move(*result);
  }
  return text;
}

void BM_InjectMihomo(benchmark::State& state) {
  run_injection(state, mihomo_profile(), [](const std::string& config, const auto& sets) {
    return korvalen::rules::apply_rule_sets_mihomo(config, sets);
  });
}

void BM_MihomoFloor(benchmark::State& state) {
  // Runs the injection itself if needed, so the floor also works when a filter leaves out
  // BM_InjectMihomo.
  const std::string& text = injected(false, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto document = korvalen::yaml::read_yaml_sorted(text);
    if (!document) {
      state.SkipWithError(document.error().to_string().c_str());
      break;
    }
    auto written = korvalen::yaml::write_yaml(*document);
    benchmark::DoNotOptimize(written);
  }
  // Divides by the injected entries, just as run_injection does, so the two figures for the same N
  // compare directly although the floor also handles the nodes.
  const double entries = static_cast<double>(state.range(0)) * kEntriesPerSet;
  state.counters["ns_per_entry"] = benchmark::Counter(
      entries, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["output_MB"] = static_cast<double>(text.size()) / 1e6;
}

void BM_InjectSingBox(benchmark::State& state) {
  run_injection(state, singbox_config(), [](const std::string& config, const auto& sets) {
    return korvalen::rules::apply_rule_sets_singbox(config, sets);
  });
}

void BM_SingBoxFloor(benchmark::State& state) {
  const std::string& text = injected(true, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto value = korvalen::json::parse(text);
    if (!value) {
      state.SkipWithError(value.error().to_string().c_str());
      break;
    }
    // The parsed value is made anew in each iteration, so it can be moved from here; the
    // conversion counts towards the floor.
    const nlohmann::json document = korvalen::json::to_nlohmann(std::move(*value));
    std::string written = document.dump();
    benchmark::DoNotOptimize(written);
  }
  const double entries = static_cast<double>(state.range(0)) * kEntriesPerSet;
  state.counters["ns_per_entry"] = benchmark::Counter(
      entries, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["output_MB"] = static_cast<double>(text.size()) / 1e6;
}

// Each Arg arrives as state.range(0) and must fit the tables in rule_sets and injected.
// Iterations(3) fixes the loop count in place of the library's own search for one.
BENCHMARK(BM_InjectMihomo)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MihomoFloor)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InjectSingBox)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SingBoxFloor)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
