// Memory and time of reading a large JSON profile through the YAML reader, beside the strict JSON
// reader's floor in the same run. The document is a minified sing-box configuration of 8 MiB:
// 5000 outbounds and 16 inline rule sets of domain rules, built once from a fixed seed.
//
//   BM_ReadYaml        read_yaml: the ordered tree.
//   BM_ReadYamlSorted  read_yaml_sorted: the sorted tree.
//                      Floor: BM_JsonFloor, json::parse of the same text (its own tree).
//
// peak_MiB is the most heap the call held at once beyond what was held before it, the largest
// over the iterations; every allocation of the process is counted (the malloc family is
// replaced in this binary, and operator new allocates through it).

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_rng.h"
#include "korvalen/json/json_reader.h"
#include "korvalen/json/json_writer.h"
#include "korvalen/yaml/yaml.h"

// ---------------------------------------------------------------------------------------------
// Heap accounting

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace {

std::atomic<std::int64_t> g_held{0};
std::atomic<std::int64_t> g_peak{0};

void count(std::int64_t change) {
  const std::int64_t held = g_held.fetch_add(change, std::memory_order_relaxed) + change;
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (held > peak && !g_peak.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
  }
}

void* counted(void* block) {
  if (block != nullptr) count(static_cast<std::int64_t>(malloc_usable_size(block)));
  return block;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) { return counted(__libc_malloc(size)); }

void free(void* block) {
  if (block == nullptr) return;
  count(-static_cast<std::int64_t>(malloc_usable_size(block)));
  __libc_free(block);
}

void* calloc(std::size_t count_of, std::size_t size) {
  return counted(__libc_calloc(count_of, size));
}

void* realloc(void* block, std::size_t size) {
  const auto before = static_cast<std::int64_t>(block ? malloc_usable_size(block) : 0);
  void* moved = __libc_realloc(block, size);
  if (moved == nullptr) {
    if (size == 0) count(-before);  // freed
    return nullptr;
  }
  count(static_cast<std::int64_t>(malloc_usable_size(moved)) - before);
  return moved;
}

void* memalign(std::size_t alignment, std::size_t size) {
  return counted(__libc_memalign(alignment, size));
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return counted(__libc_memalign(alignment, size));
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  void* block = counted(__libc_memalign(alignment, size));
  if (block == nullptr) return 12;  // ENOMEM
  *out = block;
  return 0;
}

}  // extern "C"

namespace {

// ---------------------------------------------------------------------------------------------
// The document

using korvalen::bench::Rng;
using korvalen::json::JsonWriter;
using korvalen::json::Layout;

std::string word(Rng& rng, std::size_t min_length, std::size_t spread) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string text;
  for (std::size_t i = min_length + rng.below(spread); i > 0; --i) {
    text += kLetters[rng.below(sizeof kLetters - 1)];
  }
  return text;
}

void write_outbound(JsonWriter& writer, Rng& rng, int index) {
  writer.begin_object();
  writer.key("type");
  writer.string("vmess");
  writer.key("tag");
  writer.string("🇭🇰 香港 " + std::to_string(index));
  writer.key("server");
  writer.string(word(rng, 6, 10) + ".example.com");
  writer.key("server_port");
  writer.unsigned_integer(10000 + rng.below(50000));
  writer.key("uuid");
  writer.string("b831381d-6324-4d53-ad4f-" + word(rng, 12, 1));
  writer.key("alter_id");
  writer.unsigned_integer(0);
  writer.key("tls");
  writer.begin_object();
  writer.key("enabled");
  writer.boolean(true);
  writer.key("server_name");
  writer.string("cdn.example.com");
  writer.end_object();
  writer.key("transport");
  writer.begin_object();
  writer.key("type");
  writer.string("ws");
  writer.key("path");
  writer.string("/" + word(rng, 4, 8));
  writer.end_object();
  writer.end_object();
}

const std::string& profile() {
  static const std::string text = [] {
    Rng rng(20240601);
    JsonWriter writer(Layout::Compact);
    writer.begin_object();
    writer.key("log");
    writer.begin_object();
    writer.key("level");
    writer.string("warn");
    writer.end_object();
    writer.key("outbounds");
    writer.begin_array();
    for (int i = 0; i < 5000; ++i) write_outbound(writer, rng, i);
    writer.end_array();
    writer.key("route");
    writer.begin_object();
    writer.key("rule_set");
    writer.begin_array();
    // 16 inline sets of domain rules, as many as bring the document to 8 MiB.
    const std::size_t per_set = 12150;
    for (int set = 0; set < 16; ++set) {
      writer.begin_object();
      writer.key("type");
      writer.string("inline");
      writer.key("tag");
      writer.string("set-" + std::to_string(set));
      writer.key("rules");
      writer.begin_array();
      for (std::size_t rule = 0; rule < per_set; ++rule) {
        writer.begin_object();
        writer.key("domain_suffix");
        writer.begin_array();
        writer.string(word(rng, 5, 10) + ".com");
        writer.end_array();
        writer.end_object();
      }
      writer.end_array();
      writer.end_object();
    }
    writer.end_array();
    writer.end_object();
    writer.end_object();
    return writer.take();
  }();
  return text;
}

template <typename Read>
void measure(benchmark::State& state, Read&& read) {
  const std::string& text = profile();
  std::int64_t worst = 0;
  for (auto _ : state) {
    const std::int64_t before = g_held.load();
    g_peak.store(before);
    {
      auto result = read(text);
      if (!result) state.SkipWithError("the document was refused");
      benchmark::DoNotOptimize(result);
    }
    worst = std::max(worst, g_peak.load() - before);
  }
  state.counters["peak_MiB"] = static_cast<double>(worst) / (1024.0 * 1024.0);
  state.counters["input_MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadYaml(benchmark::State& state) {
  measure(state, [](const std::string& text) { return korvalen::yaml::read_yaml(text); });
}

void BM_ReadYamlSorted(benchmark::State& state) {
  measure(state, [](const std::string& text) { return korvalen::yaml::read_yaml_sorted(text); });
}

void BM_JsonFloor(benchmark::State& state) {
  measure(state, [](const std::string& text) { return korvalen::json::parse(text); });
}

BENCHMARK(BM_ReadYaml)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ReadYamlSorted)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_JsonFloor)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
