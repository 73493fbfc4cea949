// The sing-box conversion of a large profile, beside its floor in the same run:
//
//   BM_ConvertToSingBox  convert_to_singbox on a Clash profile of 5000 proxies (ss, vmess over
//                        WebSocket with TLS, trojan, hysteria2, tuic in turn), 50 proxy groups
//                        (select and url-test, 100 members each, one of them with every proxy)
//                        and 10,000 rules of every convertible type, ending with MATCH.
//   BM_ConvertFloor      the least any conversion of that text does: a plain libyaml parse of
//                        the profile and nlohmann's dump(2) of the finished configuration.
//   BM_ReadProfile       for the breakdown only: read_yaml_sorted of the profile, the share of
//                        the conversion that the shared YAML layer takes.
//
// The ratio says what reading into our trees, the records, the checks and building the outbounds
// and rules cost on top of parsing and writing.

#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "korvalen/convert/singbox_convert.h"
#include "korvalen/yaml/yaml.h"
#include "libyaml_floor.h"

namespace {

constexpr int kProxies = 5000;
constexpr int kGroups = 50;
constexpr int kRules = 10'000;
constexpr int kMembersPerGroup = 100;

std::string proxy_name(int i) { return "\"🇭🇰 香港 " + std::to_string(i) + "\""; }

std::string proxy_entry(int i) {
  const std::string n = std::to_string(i);
  const std::string head = "  - name: " + proxy_name(i) + "\n    server: node" + n +
                           ".example.com\n    port: " + std::to_string(1000 + i % 60000) + "\n";
  switch (i % 5) {
    case 0:
      return head + "    type: ss\n    cipher: aes-256-gcm\n    password: secret" + n + "\n";
    case 1:
      return head +
             "    type: vmess\n    uuid: b831381d-6324-4d53-ad4f-8cda48b30811\n    alterId: 0\n"
             "    cipher: auto\n    tls: true\n    network: ws\n    ws-opts:\n      path: /ws\n"
             "      headers:\n        Host: cdn.example.com\n";
    case 2:
      return head +
             "    type: trojan\n    password: pw\n    sni: t.example.com\n"
             "    alpn: [h2, http/1.1]\n    udp: true\n";
    case 3:
      return head + "    type: hysteria2\n    password: pw\n    up: 100 Mbps\n    down: 1 Gbps\n";
    default:
      return head +
             "    type: tuic\n    uuid: 0d6bfb86-0c9a-4c2f-8e35-1a3b5c7d9e01\n"
             "    password: pw\n    congestion-controller: bbr\n";
  }
}

std::string group_name(int g) { return "Group " + std::to_string(g); }

std::string group_entry(int g) {
  if (g == 0) {
    return "  - name: " + group_name(g) +
           "\n    type: url-test\n    include-all-proxies: true\n    tolerance: 50\n";
  }
  std::string entry = "  - name: " + group_name(g) + "\n";
  entry += g % 2 == 0 ? "    type: url-test\n    tolerance: 100\n    interval: 600\n"
                      : "    type: select\n";
  entry += "    proxies:\n";
  for (int m = 0; m < kMembersPerGroup; ++m) {
    entry += "      - " + proxy_name((g * kMembersPerGroup + m) % kProxies) + "\n";
  }
  return entry;
}

std::string rule_entry(int r) {
  const std::string target = r % 7 == 0    ? "DIRECT"
                             : r % 11 == 0 ? "REJECT"
                                           : group_name(r % kGroups);
  const std::string n = std::to_string(r);
  switch (r % 8) {
    case 0:
      return "DOMAIN-SUFFIX,site" + n + ".example.org," + target;
    case 1:
      return "DOMAIN," + n + ".example.net," + target;
    case 2:
      return "DOMAIN-KEYWORD,keyword" + n + "," + target;
    case 3:
      return "IP-CIDR,10." + std::to_string(r % 256) + "." + std::to_string(r / 256 % 256) +
             ".0/24," + target;
    case 4:
      return "IP-CIDR6,2001:db8:" + std::to_string(r % 10000) + "::/48," + target;
    case 5:
      return "DST-PORT," + std::to_string(r % 65536) + "," + target;
    case 6:
      return "GEOSITE,category-" + std::to_string(r % 40) + "," + target;
    default:
      return "GEOIP,C" + std::to_string(r % 30) + "," + target;
  }
}

const std::string& profile() {
  static const std::string text = [] {
    std::string yaml = "mixed-port: 7890\nmode: rule\nproxies:\n";
    for (int i = 0; i < kProxies; ++i) yaml += proxy_entry(i);
    yaml += "proxy-groups:\n";
    for (int g = 0; g < kGroups; ++g) yaml += group_entry(g);
    yaml += "rules:\n";
    for (int r = 0; r < kRules - 1; ++r) yaml += "  - " + rule_entry(r) + "\n";
    yaml += "  - MATCH," + group_name(1) + "\n";
    return yaml;
  }();
  return text;
}

korvalen::Result<std::string, korvalen::convert::ConvertError> convert() {
  return korvalen::convert::convert_to_singbox(profile(), 7890, false, {});
}

void BM_ConvertToSingBox(benchmark::State& state) {
  const std::string& text = profile();
  if (const auto check = convert(); !check) {
    state.SkipWithError(korvalen::convert::convert_error_message(check.error()).c_str());
    return;
  }
  for (auto _ : state) {
    auto converted = convert();
    benchmark::DoNotOptimize(converted);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ConvertFloor(benchmark::State& state) {
  const std::string& text = profile();
  const auto converted = convert();
  if (!converted) {
    state.SkipWithError("the profile does not convert");
    return;
  }
  const nlohmann::json output = nlohmann::json::parse(*converted);
  for (auto _ : state) {
    if (!korvalen::bench::load_with_libyaml(text)) state.SkipWithError("libyaml refused the text");
    std::string written = output.dump(2);
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadProfile(benchmark::State& state) {
  const std::string& text = profile();
  for (auto _ : state) {
    auto tree = korvalen::yaml::read_yaml_sorted(text);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_ConvertToSingBox)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ConvertFloor)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ReadProfile)->Unit(benchmark::kMillisecond)->MinTime(1.0);

BENCHMARK_MAIN();
