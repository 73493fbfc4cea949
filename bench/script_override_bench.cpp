// One script override on a 5000-node profile, beside the floors it is read against. Every
// figure uses one document: a Clash-style profile of 5000 proxies (Chinese names, emoji flags,
// a few groups and rules), built once with a fixed seed. Wall-clock time throughout: most of a
// script override is another process.
//
//   BM_ScriptOverrideIdentity  apply a script whose main returns its argument: create the two
//                              unnamed files, write the request, start korvalen-script-worker,
//                              wait for it, read and check the answer. Inside the worker:
//                              YAML -> sorted JSON, the engine's JSON.parse and JSON.stringify,
//                              JSON read, YAML write.
//   BM_ScriptOverrideRewrite   the same with a script that renames every node and drops some.
//   BM_WorkerStart             the same round trip with a one-key configuration: what starting
//                              the worker (process, engine) costs on its own.
//   BM_JscProgramFloor         starting a program that links JavaScriptCore alone, makes one
//                              context and evaluates one expression, with the worker's
//                              environment, and waiting for its end: the floor of BM_WorkerStart.
//   BM_ConversionFloor         in this process, without an engine: the configuration read as YAML
//                              into the sorted tree, written as JSON, read back with the strict
//                              reader and written as YAML. The part of the worker's work that is
//                              not JavaScript.
//
// Goals: BM_WorkerStart at most 2x BM_JscProgramFloor; BM_ScriptOverrideIdentity at most
// BM_WorkerStart + 2x BM_ConversionFloor.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_rng.h"
#include "korvalen/json/json_reader.h"
#include "korvalen/json/json_to_nlohmann.h"
#include "korvalen/overrides/override_apply.h"
#include "korvalen/platform/process.h"
#include "korvalen/yaml/yaml.h"

namespace {

constexpr std::string_view kExecutable = KORVALEN_SCRIPT_WORKER_EXECUTABLE;
constexpr std::string_view kJscFloorExecutable = KORVALEN_JSC_FLOOR_EXECUTABLE;
constexpr std::size_t kNodeCount = 5000;

using korvalen::bench::Rng;

constexpr std::array<std::string_view, 6> kRegions = {"🇭🇰 香港",        "🇯🇵 日本 东京", "🇸🇬 新加坡",
                                                      "🇺🇸 美国 洛杉矶", "🇹🇼 台湾",      "🇬🇧 英国"};
constexpr std::array<std::string_view, 4> kTypes = {"ss", "vmess", "trojan", "hysteria2"};

const std::string& profile() {
  static const std::string text = [] {
    Rng rng(20261216);
    std::string yaml = "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\n";
    yaml += "dns:\n  enable: true\n  nameserver:\n    - 223.5.5.5\n    - 119.29.29.29\n";
    yaml += "proxies:\n";
    std::string names;
    for (std::size_t i = 0; i < kNodeCount; ++i) {
      const std::string name = std::string(kRegions[rng.below(kRegions.size())]) + " " +
                               std::to_string(i) + " | 专线 x" + std::to_string(1 + rng.below(3));
      const std::string_view type = kTypes[rng.below(kTypes.size())];
      yaml += "  - name: \"" + name + "\"\n    type: " + std::string(type) + "\n    server: n" +
              std::to_string(i) +
              ".example.net\n    port: " + std::to_string(10000 + rng.below(50000)) +
              "\n    password: \"p" + std::to_string(rng.next()) + "\"\n    udp: true\n";
      if (type == "vmess")
        yaml +=
            "    uuid: 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n    alterId: 0\n    cipher: auto\n";
      if (type == "ss") yaml += "    cipher: aes-256-gcm\n";
      if (type != "ss")
        yaml += "    sni: n" + std::to_string(i) + ".example.net\n    skip-cert-verify: false\n";
      names += "      - \"" + name + "\"\n";
    }
    yaml += "proxy-groups:\n  - name: 节点选择\n    type: select\n    proxies:\n" + names;
    yaml +=
        "  - name: 自动选择\n    type: url-test\n    url: http://www.gstatic.com/generate_204\n"
        "    interval: 300\n    proxies:\n" +
        names;
    yaml += "rules:\n";
    for (std::size_t i = 0; i < 200; ++i) {
      yaml += "  - DOMAIN-SUFFIX,site" + std::to_string(i) + ".example.com,节点选择\n";
    }
    yaml += "  - MATCH,节点选择\n";
    return yaml;
  }();
  return text;
}

void run_script(benchmark::State& state, std::string_view script, std::string_view config) {
  for (auto _ : state) {
    auto result = korvalen::overrides::run_script_override(
        script, config, std::chrono::steady_clock::now() + std::chrono::seconds(60),
        std::string(kExecutable));
    if (!result) {
      state.SkipWithError(korvalen::overrides::script_error_message(result.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(result->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * config.size()));
  state.counters["profile_MB"] = static_cast<double>(config.size()) / 1e6;
}

void BM_ScriptOverrideIdentity(benchmark::State& state) {
  run_script(state, "function main(config) { return config }", profile());
}

void BM_ScriptOverrideRewrite(benchmark::State& state) {
  run_script(state,
             "function main(config) {\n"
             "  const keep = config.proxies.filter(p => p.type !== 'hysteria2');\n"
             "  const renamed = keep.map(p => ({...p, name: `[K] ${p.name}`}));\n"
             "  const names = renamed.map(p => p.name);\n"
             "  config.proxies = renamed;\n"
             "  config['proxy-groups'].forEach(g => { g.proxies = names; });\n"
             "  config.rules.unshift('DOMAIN,example.org,DIRECT');\n"
             "  return config;\n"
             "}",
             profile());
}

void BM_WorkerStart(benchmark::State& state) {
  run_script(state, "function main(config) { return config }", "a: 1\n");
}

void BM_JscProgramFloor(benchmark::State& state) {
  korvalen::platform::SpawnRequest request;
  request.executable = std::string(kJscFloorExecutable);
  request.environment = korvalen::platform::inherited_environment();
  korvalen::platform::set_environment_entry(request.environment, "Malloc", "1");
  for (auto _ : state) {
    auto child = korvalen::platform::spawn_process(request);
    if (!child) {
      state.SkipWithError(child.error().to_string().c_str());
      return;
    }
    auto status = child->wait();
    if (!status || !status->exited_with(0)) {
      state.SkipWithError("the floor program failed");
      return;
    }
  }
}

void BM_ConversionFloor(benchmark::State& state) {
  const std::string& config = profile();
  for (auto _ : state) {
    auto sorted = korvalen::yaml::read_yaml_sorted(config);
    if (!sorted) {
      state.SkipWithError(sorted.error().to_string().c_str());
      return;
    }
    const std::string json_text = sorted->dump();
    auto parsed = korvalen::json::parse(json_text);
    if (!parsed) {
      state.SkipWithError(parsed.error().to_string().c_str());
      return;
    }
    auto yaml_text = korvalen::yaml::write_yaml(korvalen::json::to_nlohmann(std::move(*parsed)));
    benchmark::DoNotOptimize(yaml_text->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * config.size()));
  state.counters["profile_MB"] = static_cast<double>(config.size()) / 1e6;
}

}  // namespace

BENCHMARK(BM_ScriptOverrideIdentity)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ScriptOverrideRewrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_WorkerStart)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_JscProgramFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ConversionFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

BENCHMARK_MAIN();
