// Subscription content reading, each figure beside its floor in the same run:
//
//   BM_ShareLinkList   parse_subscription_content on 4096 share links (one per line, the five
//                      URL families mixed): links parsed, a Clash profile generated and checked.
//                      Floor: BM_ShareLinkListFloor, a plain libyaml parse of the same text.
//   BM_ClashProfile    parse_subscription_content on a Clash YAML profile of 5000 proxies
//                      (detection, then the node-name check: two reads of the document).
//                      Floor: BM_ClashProfileFloor, one plain libyaml parse of the same text.
//
// A plain parse builds libyaml's own document tree and nothing else; ours resolves scalars,
// builds our tree and (for link lists) writes YAML, so the ratio says what those steps cost.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "korvalen/import/subscription_content.h"
#include "libyaml_floor.h"

namespace {

const std::string& share_link_list() {
  static const std::string text = [] {
    std::string list;
    for (int i = 0; i < 4096; ++i) {
      const std::string n = std::to_string(i);
      switch (i % 5) {
        case 0:
          list += "trojan://pass" + n + "@node" + n +
                  ".example.com:443?sni=cdn.example.com&type=ws&path=%2Fws#%F0%9F%87%AD%F0%9F%87%"
                  "B0%20HK%20" +
                  n;
          break;
        case 1:
          list +=
              "vless://b831381d-6324-4d53-ad4f-8cda48b30811@node" + n +
              ".example.com:443?security=reality&pbk=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8&"
              "sid=abcd&fp=chrome&flow=xtls-rprx-vision#JP%20" +
              n;
          break;
        case 2:
          list += "hy2://secret" + n + "@node" + n +
                  ".example.com:8443?sni=s.example.com&obfs=salamander&obfs-password=op#US%20" + n;
          break;
        case 3:
          list += "tuic://b831381d-6324-4d53-ad4f-8cda48b30811:pw" + n + "@node" + n +
                  ".example.com:443?alpn=h3&congestion_control=bbr#SG%20" + n;
          break;
        default:
          list += "ss://YWVzLTEyOC1nY206cGFzcw@node" + n +
                  ".example.com:8388#%E9%A6%99%E6%B8%AF%20" + n;
      }
      list += "\n";
    }
    return list;
  }();
  return text;
}

const std::string& clash_profile() {
  static const std::string text = [] {
    std::string yaml = "mixed-port: 7890\nallow-lan: false\nmode: rule\nproxies:\n";
    for (int i = 0; i < 5000; ++i) {
      const std::string n = std::to_string(i);
      yaml += "  - name: \"🇭🇰 香港 " + n + "\"\n    type: vmess\n    server: node" + n +
              ".example.com\n    port: 443\n    uuid: b831381d-6324-4d53-ad4f-8cda48b30811\n"
              "    alterId: 0\n    cipher: auto\n    tls: true\n    network: ws\n"
              "    ws-opts:\n      path: /ws\n      headers:\n        Host: cdn.example.com\n";
    }
    yaml += "proxy-groups:\n  - name: PROXY\n    type: select\n    proxies:\n";
    for (int i = 0; i < 5000; ++i) yaml += "      - \"🇭🇰 香港 " + std::to_string(i) + "\"\n";
    yaml += "rules:\n  - MATCH,PROXY\n";
    return yaml;
  }();
  return text;
}

void parse_with_libyaml(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    if (!korvalen::bench::load_with_libyaml(text)) state.SkipWithError("libyaml refused the text");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void parse_with_korvalen(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto content = korvalen::import::parse_subscription_content(text);
    if (!content) state.SkipWithError(content.error().to_string().c_str());
    benchmark::DoNotOptimize(content);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ShareLinkList(benchmark::State& state) { parse_with_korvalen(state, share_link_list()); }
void BM_ShareLinkListFloor(benchmark::State& state) {
  parse_with_libyaml(state, share_link_list());
}
void BM_ClashProfile(benchmark::State& state) { parse_with_korvalen(state, clash_profile()); }
void BM_ClashProfileFloor(benchmark::State& state) { parse_with_libyaml(state, clash_profile()); }

BENCHMARK(BM_ShareLinkList)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_ShareLinkListFloor)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_ClashProfile)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_ClashProfileFloor)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
