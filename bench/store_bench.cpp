// Load and save of the settings store, each beside the floor it is read against. Every figure
// uses one document: a store of ten profiles whose content is 2 MiB each of subscription-style
// YAML (Chinese names, emoji flags, quotes, backslashes and tabs), built once and written to a
// temporary data directory that is removed at exit. Bytes per second always count the bytes of
// that store.json (or of the dump a floor produces), whatever is read or written on the way.
// Wall-clock time: the save figures are mostly waiting for fsync.
//
//   BM_LoadStore       load_store(dir) of a clean directory: checks, read, parse, typed pass.
//                      Floor: BM_LoadFloor, read(2) of the same file and nlohmann::json::parse.
//   BM_SaveStore       save_store(handle): read the previous file, write it as a snapshot, prune
//                      the snapshots to five, serialize, write the store (two durable writes).
//                      Floor: BM_SaveFloorTwoWrites, dump(2) and the same two durable writes.
//                      BM_SaveFloor, dump(2) and a single durable write, is what one write costs.
//   BM_ParseStore      parse_store on the bytes in memory.  Floor: BM_NlohmannParse.
//   BM_SerializeStore  serialize_store.                     Floor: BM_NlohmannDump (dump(2)).
//
// A durable write is what write_file_atomic does: create a temporary file beside the target,
// write, fsync, close and rename it over the target.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_rng.h"
#include "korvalen/platform/files.h"
#include "korvalen/store/store_persistence.h"
#include "korvalen/store/store_schema.h"

namespace {

namespace fs = std::filesystem;
using korvalen::store::Profile;
using korvalen::store::ProfileKind;
using korvalen::store::StoreSchema;

constexpr std::size_t kProfileCount = 10;
constexpr std::size_t kContentBytes = 2 * 1024 * 1024;

using korvalen::bench::Rng;

struct Region {
  std::string_view label;  // as shown in node names
  std::string_view code;   // as used in host names
};

constexpr std::array<Region, 10> kRegions = {{
    {"🇭🇰 香港", "hk"},
    {"🇯🇵 日本 东京", "jp"},
    {"🇸🇬 新加坡", "sg"},
    {"🇺🇸 美国 洛杉矶", "us"},
    {"🇹🇼 台湾 台北", "tw"},
    {"🇰🇷 韩国 首尔", "kr"},
    {"🇩🇪 德国 Frankfurt", "de"},
    {"🇬🇧 英国 London", "uk"},
    {"🇨🇦 Canada \"Toronto\"", "ca"},
    {"🇦🇺 澳大利亚 悉尼", "au"},
}};
constexpr std::array<std::string_view, 7> kTags = {"IPLC",    "BGP",           "x1.5 倍率",  "家宽",
                                                   "Netflix", "专线 | 低延迟", "Relay\\中转"};
constexpr std::array<std::string_view, 4> kCiphers = {
    "aes-256-gcm", "aes-128-gcm", "chacha20-ietf-poly1305", "2022-blake3-aes-256-gcm"};

// Printable ASCII plus the characters JSON must escape once the text sits in store.json.
std::string secret(Rng& rng, std::size_t length) {
  static constexpr std::string_view kPlain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=_-.!@#$%^&*";
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    switch (rng.below(24)) {
      case 0:
        out += "\\\"";
        break;  // a YAML-escaped quote
      case 1:
        out += "\\\\";
        break;  // a YAML-escaped backslash
      case 2:
        out += '\t';
        break;
      default:
        out += kPlain[rng.below(kPlain.size())];
    }
  }
  return out;
}

std::string uuid(Rng& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 36; ++i) {
    out += (i == 8 || i == 13 || i == 18 || i == 23) ? '-' : kHex[rng.below(16)];
  }
  return out;
}

std::string proxy_name(const Region& region, std::size_t index, std::string_view tag) {
  char number[16];
  std::snprintf(number, sizeof number, "%03zu", index);
  std::string name(region.label);
  name += ' ';
  name += number;
  name += " | ";
  name += tag;
  return name;
}

// One entry of the proxies list, in one of the shapes subscriptions use.
std::string proxy_entry(Rng& rng, std::size_t index) {
  const Region& region = rng.pick(kRegions);
  const std::string name = proxy_name(region, index, rng.pick(kTags));
  const std::string host = std::string(region.code) + std::to_string(index) + ".n" +
                           std::to_string(rng.below(90) + 10) + ".example-edge.net";
  const std::string port = std::to_string(10000 + rng.below(50000));
  std::string out;
  switch (rng.below(5)) {
    case 0:
      out +=
          "  - name: \"" + name + "\"\n    type: ss\n    server: " + host + "\n    port: " + port;
      out += "\n    cipher: " + std::string(rng.pick(kCiphers));
      out += "\n    password: \"" + secret(rng, 32) + "\"\n    udp: true\n";
      break;
    case 1:
      out += "  - name: \"" + name + "\"\n    type: vmess\n    server: " + host + "\n    port: 443";
      out += "\n    uuid: " + uuid(rng) + "\n    alterId: 0\n    cipher: auto\n    tls: true";
      out += "\n    servername: cdn-" + std::string(region.code) + ".example.com";
      out += "\n    network: ws\n    ws-opts:\n      path: \"/ray\\\\" + std::to_string(index) +
             "?ed=2048\"\n      headers:\n        Host: cdn-" + std::string(region.code) +
             ".example.com\n";
      break;
    case 2:
      out += "  - name: \"" + name + "\"\n    type: trojan\n    server: " + host +
             "\n    port: " + port;
      out += "\n    password: \"" + secret(rng, 24) + "\"\n    sni: " + host;
      out += "\n    skip-cert-verify: false\n    udp: true\n";
      break;
    case 3:
      out += "  - {name: \"" + name + "\", type: hysteria2, server: " + host + ", port: " + port +
             ", password: \"" + secret(rng, 20) + "\", up: \"50 Mbps\", down: \"200 Mbps\"}\n";
      break;
    default:
      out += "\t# relay\tchain " + std::to_string(index) + "\tchecked\n";
      out += "  - name: \"" + name + "\"\n    type: vless\n    server: " + host + "\n    port: 443";
      out += "\n    uuid: " + uuid(rng) + "\n    flow: xtls-rprx-vision\n    tls: true";
      out += "\n    reality-opts:\n      public-key: " + secret(rng, 43) + "\n";
      break;
  }
  return out;
}

// Exactly kContentBytes of configuration: a header, proxies, then groups and rules.
std::string profile_content(std::size_t profile_index) {
  Rng rng(0x9E3779B97F4A7C15ULL * (profile_index + 1));
  std::string head =
      "# 订阅 " + std::to_string(profile_index + 1) +
      " — generated for the store benchmark\nmixed-port: 7890\nallow-lan: false\nmode: rule\n"
      "log-level: info\nexternal-controller: 127.0.0.1:9090\nproxies:\n";
  const std::string tail =
      "proxy-groups:\n  - name: \"🚀 节点选择\"\n    type: select\n    proxies: [\"♻️ "
      "自动选择\", "
      "DIRECT]\n  - name: \"♻️ 自动选择\"\n    type: url-test\n    url: "
      "\"http://www.gstatic.com/generate_204\"\n    interval: 300\nrules:\n"
      "  - DOMAIN-SUFFIX,google.com,🚀 节点选择\n  - DOMAIN-KEYWORD,youtube,🚀 节点选择\n"
      "  - GEOIP,CN,DIRECT\n  - MATCH,🚀 节点选择\n";
  std::string content = std::move(head);
  content.reserve(kContentBytes);
  for (std::size_t index = 1;; ++index) {
    std::string entry = proxy_entry(rng, index);
    if (content.size() + entry.size() + tail.size() > kContentBytes) break;
    content += entry;
  }
  std::size_t room = kContentBytes - content.size() - tail.size();
  if (room >= 2) {
    content += '#';
    content.append(room - 2, '-');
    content += '\n';
  } else {
    content.append(room, '\n');
  }
  content += tail;
  return content;
}

StoreSchema make_store() {
  StoreSchema store = korvalen::store::default_store();
  for (std::size_t i = 0; i < kProfileCount; ++i) {
    Profile profile;
    profile.id = std::string("p").append(std::to_string(1700000000000 + i * 7919));
    profile.name = std::string(kRegions[i].label) + " 机场 \"" + std::to_string(i + 1) + "\"";
    if (i % 4 == 3) {
      profile.kind = ProfileKind::Local;
    } else {
      profile.kind = ProfileKind::Remote;
      profile.url = "https://sub.example.com/api/v1/client/subscribe?token=" +
                    std::to_string(0xABCDEF0123ULL * (i + 1)) + "&flag=meta";
      profile.update_interval_min = 1440;
      profile.last_updated = 1718000000 + i * 3600;
      profile.traffic = korvalen::store::TrafficInfo{1234567890ULL * i, 9876543210ULL * i,
                                                     214748364800ULL, 1750000000ULL};
    }
    profile.content = profile_content(i);
    store.profiles.push_back(std::move(profile));
  }
  store.active_profile = store.profiles.front().id;
  return store;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

// The temporary tree and the document every benchmark works on.
class Fixture {
 public:
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "korvalen-store-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp: " + std::string(std::strerror(errno)));
    root = pattern;
    load_dir = root / "load";
    save_dir = root / "save";
    floor_dir = root / "floor";
    for (const fs::path& dir : {load_dir, save_dir, floor_dir}) {
      if (!korvalen::platform::ensure_dir(dir)) fail("cannot create " + dir.string());
    }

    store = make_store();
    auto text = korvalen::store::serialize_store(store);
    if (!text) fail("serialize_store failed");
    document = std::move(*text);
    for (const fs::path& dir : {load_dir, save_dir}) {
      if (!korvalen::platform::write_file_atomic(dir / "store.json", document)) {
        fail("cannot write " + (dir / "store.json").string());
      }
    }

    // The load figure is only meaningful for the plain path: the primary parses, nothing is
    // recovered and nothing is written.
    auto loaded = korvalen::store::load_store(load_dir);
    if (!loaded) fail("load_store: " + loaded.error().to_string());
    if (loaded->recovery) fail("load_store recovered instead of reading the primary");
    if (loaded->handle.store != store) fail("load_store did not return the stored profiles");
    parsed = nlohmann::json::parse(document);
  }

  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  fs::path root;
  fs::path load_dir;   // store.json only; never written after setup
  fs::path save_dir;   // store.json and the snapshots BM_SaveStore leaves
  fs::path floor_dir;  // the files the save floors write
  StoreSchema store;
  std::string document;  // the bytes of store.json
  nlohmann::json parsed;
};

// Built once, on first use; the destructor removes the temporary tree at exit.
const Fixture& fixture() {
  static const Fixture instance;
  return instance;
}

std::int64_t document_bytes() { return static_cast<std::int64_t>(fixture().document.size()); }

// The whole file with open/fstat/read, nothing else.
bool read_whole(const fs::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0;
  if (ok) {
    out.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (ok && done < out.size()) {
      const ssize_t got = ::read(fd, out.data() + done, out.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) ok = false;
      if (ok) done += static_cast<std::size_t>(got);
    }
  }
  ::close(fd);
  return ok;
}

// Temporary file, write, fsync, close, rename over the target.
bool durable_write(const fs::path& target, std::string_view content) {
  std::string temp_name = ".";
  temp_name += target.filename().string();
  temp_name += ".tmp";
  const fs::path temp = target.parent_path() / temp_name;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  while (ok && !content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) ok = false;
    if (ok) content.remove_prefix(static_cast<std::size_t>(written));
  }
  if (ok) ok = ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
  return ok;
}

void BM_LoadStore(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto loaded = korvalen::store::load_store(f.load_dir);
    if (!loaded || loaded->recovery) {
      state.SkipWithError("load_store did not read the primary");
      break;
    }
    benchmark::DoNotOptimize(loaded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * document_bytes());
}

void BM_LoadFloor(benchmark::State& state) {
  const Fixture& f = fixture();
  const fs::path path = f.load_dir / "store.json";
  for (auto _ : state) {
    std::string bytes;
    if (!read_whole(path, bytes)) {
      state.SkipWithError("cannot read store.json");
      break;
    }
    nlohmann::json document = nlohmann::json::parse(bytes);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * document_bytes());
}

void BM_SaveStore(benchmark::State& state) {
  const Fixture& f = fixture();
  korvalen::store::StoreHandle handle{f.save_dir / "store.json", f.store};
  for (auto _ : state) {
    if (!korvalen::store::save_store(handle)) {
      state.SkipWithError("save_store failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * document_bytes());
}

void BM_SaveFloor(benchmark::State& state) {
  const Fixture& f = fixture();
  const fs::path target = f.floor_dir / "store.json";
  std::int64_t bytes = 0;
  for (auto _ : state) {
    const std::string text = f.parsed.dump(2);
    if (!durable_write(target, text)) {
      state.SkipWithError("durable write failed");
      break;
    }
    bytes += static_cast<std::int64_t>(text.size());
  }
  state.SetBytesProcessed(bytes);
}

void BM_SaveFloorTwoWrites(benchmark::State& state) {
  const Fixture& f = fixture();
  const fs::path snapshot = f.floor_dir / "snapshot.json";
  const fs::path target = f.floor_dir / "store.json";
  std::int64_t bytes = 0;
  for (auto _ : state) {
    const std::string text = f.parsed.dump(2);
    if (!durable_write(snapshot, text) || !durable_write(target, text)) {
      state.SkipWithError("durable write failed");
      break;
    }
    bytes += static_cast<std::int64_t>(text.size());
  }
  state.SetBytesProcessed(bytes);
}

void BM_ParseStore(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto store = korvalen::store::parse_store(f.document);
    if (!store) {
      state.SkipWithError("parse_store failed");
      break;
    }
    benchmark::DoNotOptimize(store);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * document_bytes());
}

void BM_NlohmannParse(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    nlohmann::json document = nlohmann::json::parse(f.document);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * document_bytes());
}

void BM_SerializeStore(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto text = korvalen::store::serialize_store(f.store);
    if (!text) {
      state.SkipWithError("serialize_store failed");
      break;
    }
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * document_bytes());
}

void BM_NlohmannDump(benchmark::State& state) {
  const Fixture& f = fixture();
  std::int64_t bytes = 0;
  for (auto _ : state) {
    std::string text = f.parsed.dump(2);
    bytes += static_cast<std::int64_t>(text.size());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(bytes);
}

// Short runs keep the whole binary well under a minute; wall-clock time, since fsync waits.
void configure(benchmark::internal::Benchmark* bench) {
  bench->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
}

BENCHMARK(BM_LoadStore)->Apply(configure);
BENCHMARK(BM_LoadFloor)->Apply(configure);
BENCHMARK(BM_SaveStore)->Apply(configure);
BENCHMARK(BM_SaveFloor)->Apply(configure);
BENCHMARK(BM_SaveFloorTwoWrites)->Apply(configure);
BENCHMARK(BM_ParseStore)->Apply(configure);
BENCHMARK(BM_NlohmannParse)->Apply(configure);
BENCHMARK(BM_SerializeStore)->Apply(configure);
BENCHMARK(BM_NlohmannDump)->Apply(configure);

// The file system under the data directory decides what fsync costs; name it in the context.
std::string file_system_of(const fs::path& path) {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) return "unknown";
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53UL:
      return "ext4";
    case 0x58465342UL:
      return "xfs";
    case 0x9123683EUL:
      return "btrfs";
    case 0x01021994UL:
      return "tmpfs";
    case 0x794C7630UL:
      return "overlayfs";
    default: {
      char hex[32];
      std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(info.f_type));
      return hex;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const Fixture& f = fixture();
  benchmark::AddCustomContext("store_json_bytes", std::to_string(f.document.size()));
  benchmark::AddCustomContext("nlohmann_dump_bytes", std::to_string(f.parsed.dump(2).size()));
  benchmark::AddCustomContext("data_dir", f.root.string());
  benchmark::AddCustomContext("file_system", file_system_of(f.root));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
