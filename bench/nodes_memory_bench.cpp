// korvalen-desktop with a big subscription (3000 nodes, 40 groups, 20,000 rules) on the real
// mihomo, driven through its window under Xvfb as a user drives it: the memory the program keeps
// after the Nodes page, after a latency test of the 3000-node group and after idling on the
// Overview, beside its floor in the same run (the same program with the same profile running,
// before the Nodes page was ever opened); and how the window draws meanwhile: the frame times
// of the page while the test runs and while the page refreshes its snapshot, and the time from
// a click on a node to the page showing it chosen.
//
// Memory is the PSS of the korvalen-desktop process itself (/proc/<pid>/smaps_rollup), and its
// anonymous part; the window process and the web view's processes are reported apart (web_mib).
// Frame times are the deltas between the page's animation frames (requestAnimationFrame).
//
// The nodes are proxies on loopback that answer the engine's delay probe themselves (a few of
// them refuse every connection, as dead nodes do); the rules name nothing that needs a lookup.
// Nothing leaves the machine.
//
// The idle time is KORVALEN_BENCH_IDLE_SECONDS (default 120); memory is sampled every 10 s of
// it and the samples are written to standard error. KORVALEN_BENCH_DESKTOP names a program the
// driver starts in place of korvalen-desktop (a wrapper that runs it under a heap profiler).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../apps/desktop/tests/e2e/page_flows.h"
#include "../apps/desktop/tests/e2e/webdriver_session.h"
#include "../apps/desktop/tests/e2e/window_engine.h"
#include "../apps/desktop/tests/real_engine/real_mihomo_support.h"
#include "../libs/korvalen-platform/tests/support/loopback_proxy.h"

namespace {

namespace fs = std::filesystem;
namespace testing = korvalen::desktop::testing;
using korvalen::platform::testing::LoopbackProxy;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 3000;
constexpr int kServiceGroups = 30;
constexpr int kServiceMembers = 1000;
constexpr int kRules = 20'000;
// Nodes spread over this many loopback proxies; the last kDeadProxies refuse every connection.
constexpr int kProxies = 30;
constexpr int kDeadProxies = 2;
constexpr auto kSampleInterval = std::chrono::seconds(10);
// Two of the Nodes page's snapshot reads, which come every 5 s.
constexpr auto kRefreshWatch = std::chrono::milliseconds(10'500);

const char* const kRegions[] = {"🇭🇰 HK", "🇯🇵 JP", "🇺🇸 US", "🇸🇬 SG",
                                "🇹🇼 TW", "🇰🇷 KR", "🇬🇧 UK", "🇩🇪 DE"};
constexpr int kRegionCount = static_cast<int>(std::size(kRegions));

std::string node_name(int index) {
  char number[8];
  std::snprintf(number, sizeof number, "%04d", index);
  return std::string(kRegions[index % kRegionCount]) + " " + number;
}

std::string quoted(const std::string& text) { return Json(text).dump(); }

// The subscription: every node an HTTP proxy on loopback; "Proxy" chooses among all of them,
// "Auto" tests all of them, one group per region and 30 service groups of 1000 nodes each (with
// Proxy, Auto and DIRECT).
std::string big_profile(const std::vector<std::unique_ptr<LoopbackProxy>>& proxies) {
  std::string text = "proxies:\n";
  for (int i = 0; i < kNodes; ++i) {
    text += "  - {name: " + quoted(node_name(i)) + ", type: http, server: 127.0.0.1, port: " +
            std::to_string(proxies[i % proxies.size()]->port()) + "}\n";
  }
  const auto members = [](int first, int count) {
    std::string list;
    for (int i = 0; i < count; ++i) list += ", " + quoted(node_name((first + i) % kNodes));
    return list;
  };
  text += "proxy-groups:\n";
  text += "  - {name: Proxy, type: select, proxies: [" + members(0, kNodes).substr(2) + "]}\n";
  text +=
      "  - {name: Auto, type: url-test, url: 'http://www.gstatic.com/generate_204', "
      "interval: 600, lazy: true, proxies: [" +
      members(0, kNodes).substr(2) + "]}\n";
  for (int r = 0; r < kRegionCount; ++r) {
    std::string list;
    for (int i = r; i < kNodes; i += kRegionCount) list += ", " + quoted(node_name(i));
    text += "  - {name: " + quoted(std::string(kRegions[r]) + " nodes") +
            ", type: select, proxies: [" + list.substr(2) + "]}\n";
  }
  for (int g = 0; g < kServiceGroups; ++g) {
    text += "  - {name: " + quoted("Service " + std::to_string(g + 1)) +
            ", type: select, proxies: [Proxy, Auto, DIRECT" + members(g * 100, kServiceMembers) +
            "]}\n";
  }
  text += "rules:\n";
  for (int i = 0; i < kRules - 1; ++i) {
    const std::string target =
        i % 3 == 0 ? "DIRECT" : "Service " + std::to_string(i % kServiceGroups + 1);
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0:
        text += "  - DOMAIN-SUFFIX,site" + n + ".example," + target + "\n";
        break;
      case 1:
        text += "  - DOMAIN,www.host" + n + ".example," + target + "\n";
        break;
      case 2:
        text += "  - DOMAIN-KEYWORD,keyword" + n + "," + target + "\n";
        break;
      default:
        text += "  - IP-CIDR,10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) +
                ".0/24," + target + ",no-resolve\n";
    }
  }
  text += "  - MATCH,Proxy\n";
  return text;
}

struct Memory {
  double pss_mib = 0;
  double anon_mib = 0;
  int threads = 0;
};

// One field of a /proc file that lists "Name: value ..." lines.
std::optional<long> proc_field(const fs::path& file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0)
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return std::nullopt;
}

std::optional<Memory> memory_of(pid_t pid) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  const auto pss = proc_field(proc / "smaps_rollup", "Pss");
  const auto anon = proc_field(proc / "smaps_rollup", "Pss_Anon");
  const auto threads = proc_field(proc / "status", "Threads");
  if (!pss || !anon || !threads) return std::nullopt;
  return Memory{*pss / 1024.0, *anon / 1024.0, static_cast<int>(*threads)};
}

// Reads until two reads a second apart agree within 2%, as a settled process does (at most 20).
std::optional<Memory> settled_memory_of(pid_t pid) {
  auto last = memory_of(pid);
  for (int i = 0; last && i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto now = memory_of(pid);
    if (!now) return std::nullopt;
    const bool agree = std::abs(now->pss_mib - last->pss_mib) <= 0.02 * last->pss_mib;
    last = now;
    if (agree) break;
  }
  return last;
}

double sum_pss_mib(const std::vector<pid_t>& pids) {
  double total = 0;
  for (const pid_t pid : pids) {
    if (const auto memory = memory_of(pid)) total += memory->pss_mib;
  }
  return total;
}

// The longest frames of `frames` (deltas in order) with when each ended, from the first, on
// standard error under `label`.
void report_longest(const std::string& label, const std::vector<double>& frames) {
  std::vector<std::pair<double, double>> ended;  // duration, end
  double at = 0;
  for (const double frame : frames) ended.emplace_back(frame, at += frame);
  std::sort(ended.begin(), ended.end(), std::greater<>());
  std::string line;
  for (std::size_t i = 0; i < std::min<std::size_t>(5, ended.size()); ++i) {
    char item[64];
    std::snprintf(item, sizeof item, " %.0f ms at %.1f s", ended[i].first, ended[i].second / 1000);
    line += item;
  }
  std::fprintf(stderr, "%-24s %zu frames over %.1f s; longest:%s\n", label.c_str(), frames.size(),
               at / 1000, line.c_str());
}

std::size_t frames_over(const std::vector<double>& frames, double ms) {
  return static_cast<std::size_t>(
      std::count_if(frames.begin(), frames.end(), [&](double frame) { return frame > ms; }));
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[at];
}

// Records the page's frame deltas from now on, in window.__kvFrames; a recording started
// before ends at its next frame.
constexpr const char* kStartFrames =
    "const frames = window.__kvFrames = []; let last = 0;"
    "const tick = (t) => { if (window.__kvFrames !== frames) return;"
    "  if (last) frames.push(t - last); last = t; requestAnimationFrame(tick); };"
    "requestAnimationFrame(tick); return true;";
constexpr const char* kStopFrames =
    "const frames = window.__kvFrames; window.__kvFrames = null; return frames;";

std::vector<double> stop_frames(testing::DesktopSession& session) {
  std::vector<double> frames;
  const auto value = session.execute(kStopFrames);
  if (!value || !value->is_array()) return frames;
  for (const Json& frame : *value) {
    if (frame.is_number()) frames.push_back(frame.get<double>());
  }
  return frames;
}

// The latency test has ended: no card is under test and the button reads "Test latency" again.
constexpr const char* kTestEnded =
    "![...document.querySelectorAll('.kv-node-card__status')].some((s) =>"
    "  s.classList.contains('is-testing')) &&"
    "[...document.querySelectorAll('.kv-nodes__head button')].some((b) =>"
    "  b.textContent.includes('Test latency'))";

// Clicks the first card that is not the group's current node and answers the milliseconds until
// the page shows it current (the frame after the check mark is in the document).
constexpr const char* kTimedSelection =
    "const card = [...document.querySelectorAll('.kv-node-card[role=button]')]"
    "  .find((c) => !c.classList.contains('is-current'));"
    "if (!card) { done(-1); return; }"
    "const name = card.querySelector('.kv-node-card__name').textContent;"
    "const start = performance.now(); card.click();"
    "const shown = () => [...document.querySelectorAll('.kv-node-card')].find((c) =>"
    "  c.querySelector('.kv-node-card__name').textContent === name)?.classList.contains("
    "  'is-current');"
    "const check = () => shown() ? requestAnimationFrame(() => done(performance.now() - start))"
    "  : requestAnimationFrame(check);"
    "check();";

class Run {
 public:
  explicit Run(benchmark::State& state) : state_(state) {}

  void fail(const std::string& why) {
    std::fprintf(stderr, "nodes memory bench: %s\n", why.c_str());
    if (session_) {
      std::fprintf(stderr, "%s\n", session_->output().substr(0, 20000).c_str());
      const fs::path runtime = session_->data_dir() / "runtime";
      for (const char* log : {"core-decision.log", "core-stdio.log"}) {
        const std::string text = testing::read_text(runtime / log);
        std::fprintf(stderr, "%s:\n%s\n", log,
                     text.substr(text.size() > 8000 ? text.size() - 8000 : 0).c_str());
      }
      const auto page = session_->execute("return document.body.innerText;");
      if (page && page->is_string())
        std::fprintf(stderr, "page:\n%s\n", page->get<std::string>().c_str());
    }
    state_.SkipWithError(why.c_str());
  }

  bool start() {
    for (int i = 0; i < kProxies; ++i) {
      proxies_.push_back(std::make_unique<LoopbackProxy>(
          "node" + std::to_string(i),
          i >= kProxies - kDeadProxies ? LoopbackProxy::Mode::Refuse : LoopbackProxy::Mode::Serve));
    }
    const std::string profile = big_profile(proxies_);
    display_ = std::make_unique<testing::VirtualDisplay>("1600x1000x24");
    if (display_->display().empty()) return fail("Xvfb did not start"), false;
    const auto prepare = [&](const fs::path& home) {
      const fs::path data = testing::data_dir_in(home);
      testing::write_valid_geo_data(data / "runtime");
      testing::install_real_mihomo(korvalen::testing::real_mihomo(), data / "binaries");
      const Json store = {
          {"schema_version", 2},
          {"profiles",
           Json::array(
               {{{"id", "big"}, {"name", "Big"}, {"kind", "local"}, {"content", profile}}})},
          {"overrides", Json::array()},
          {"active_profile", "big"},
          {"engine", {{"mixed_port", testing::fresh_port()}, {"flag_emoji", false}}},
          {"ui", {{"lang", "en"}}}};
      std::ofstream(data / "store.json") << store.dump();
    };
    const char* wrapper = std::getenv("KORVALEN_BENCH_DESKTOP");
    session_ = std::make_unique<testing::DesktopSession>(
        display_->display(), wrapper && *wrapper ? wrapper : KORVALEN_DESKTOP_EXECUTABLE, prepare);
    if (!session_->started()) return fail("the window session did not start"), false;
    for (const pid_t pid : testing::descendants_of(*session_->driver_pid())) {
      if (korvalen::platform::verify_process_image(static_cast<std::uint32_t>(pid),
                                                   KORVALEN_DESKTOP_EXECUTABLE) ==
          korvalen::platform::ProcessImageMatch::Same) {
        desktop_ = pid;
      }
    }
    if (desktop_ == 0) return fail("korvalen-desktop is not among the driver's processes"), false;
    const std::string started = session_->invoke("core_start", "{}");
    if (!started.starts_with("ok:") ||
        !session_->wait_for("[...document.querySelectorAll('.kv-path__sub')].some((s) => "
                            "/^running/.test(s.textContent))")) {
      return fail("the core did not start: " + started), false;
    }
    return true;
  }

  // The desktop's memory now, once settled; also written to standard error under `label`.
  std::optional<Memory> measure(const std::string& label) {
    const auto memory = settled_memory_of(desktop_);
    if (!memory) return fail("korvalen-desktop has gone"), std::nullopt;
    std::fprintf(stderr, "%-24s desktop %7.1f MiB (anonymous %7.1f), %d threads; web %7.1f MiB\n",
                 label.c_str(), memory->pss_mib, memory->anon_mib, memory->threads,
                 sum_pss_mib(testing::descendants_of(desktop_)));
    return memory;
  }

  bool open_nodes() {
    return testing::open_from_navigation(*session_, "Nodes") &&
           session_->wait_for(
               "document.querySelectorAll('.kv-node-card').length > 0 && "
               "document.querySelector('.kv-nodes__count')?.textContent === '" +
               std::to_string(kNodes) + " nodes'");
  }

  // The frame deltas of the page while "Test latency" runs over the shown group. The button is
  // clicked from the page itself: the driver's own click and its checks of the element stall
  // the page's frames, which is no part of what the page does.
  std::optional<std::vector<double>> latency_test_frames() {
    if (!session_->execute(kStartFrames)) return std::nullopt;
    const auto clicked = session_->execute(
        "const button = [...document.querySelectorAll('.kv-nodes__head button')].find((b) =>"
        "  b.textContent.includes('Test latency'));"
        "if (!button) return false; button.click(); return true;");
    if (!clicked || *clicked != Json(true)) return std::nullopt;
    if (!session_->wait_for(kTestEnded)) return std::nullopt;
    return stop_frames(*session_);
  }

  // The frame deltas of the page while it stays on the Nodes page for two of its periodic
  // snapshot reads (one every 5 s).
  std::optional<std::vector<double>> refresh_frames() {
    if (!session_->execute(kStartFrames)) return std::nullopt;
    std::this_thread::sleep_for(kRefreshWatch);
    return stop_frames(*session_);
  }

  std::optional<double> selection_ms() {
    const auto value = session_->execute_async(kTimedSelection);
    if (!value || !value->is_number() || value->get<double>() < 0) return std::nullopt;
    return value->get<double>();
  }

  bool open_overview() {
    return testing::open_from_navigation(*session_, "Overview") &&
           session_->wait_for("document.querySelector('.kv-path')");
  }

  // Idles `seconds`, sampling the desktop's memory; the last sample and the highest.
  std::optional<std::pair<Memory, Memory>> idle(std::chrono::seconds seconds) {
    Memory last{}, peak{};
    const auto start = Clock::now();
    while (Clock::now() - start < seconds) {
      std::this_thread::sleep_for(
          std::min<Clock::duration>(kSampleInterval, seconds - (Clock::now() - start)));
      const auto memory = memory_of(desktop_);
      if (!memory) return fail("korvalen-desktop has gone while idle"), std::nullopt;
      last = *memory;
      if (memory->pss_mib > peak.pss_mib) peak = *memory;
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
      std::fprintf(stderr,
                   "idle %4llds               desktop %7.1f MiB (anonymous %7.1f), %d threads\n",
                   static_cast<long long>(elapsed.count()), memory->pss_mib, memory->anon_mib,
                   memory->threads);
    }
    return std::pair{last, peak};
  }

 private:
  benchmark::State& state_;
  std::vector<std::unique_ptr<LoopbackProxy>> proxies_;
  std::unique_ptr<testing::VirtualDisplay> display_;
  std::unique_ptr<testing::DesktopSession> session_;
  pid_t desktop_ = 0;
};

std::chrono::seconds idle_time() {
  const char* text = std::getenv("KORVALEN_BENCH_IDLE_SECONDS");
  const long seconds = text ? std::strtol(text, nullptr, 10) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 120);
}

void BM_NodesPageMemory(benchmark::State& state) {
  if (const auto reason = testing::e2e_unavailable()) return state.SkipWithError(reason->c_str());
  const std::string missing =
      korvalen::testing::real_engine_missing(korvalen::testing::real_mihomo());
  if (!missing.empty()) return state.SkipWithError(missing.c_str());
  for (auto _ : state) {
    Run run(state);
    if (!run.start()) return;
    const auto floor = run.measure("core running (floor)");
    if (!floor) return;
    if (!run.open_nodes()) return run.fail("the Nodes page did not show the 3000-node group");
    const auto nodes = run.measure("Nodes page shown");
    const auto refresh = run.refresh_frames();
    if (!refresh) return run.fail("the Nodes page did not refresh its snapshot");
    const auto test = run.latency_test_frames();
    if (!test) return run.fail("the latency test did not end");
    const auto tested = run.measure("latency test done");
    const auto selection = run.selection_ms();
    if (!selection) return run.fail("the chosen node was not shown");
    if (!run.open_overview()) return run.fail("the Overview did not open");
    const auto idled = run.idle(idle_time());
    if (!nodes || !tested || !idled) return;
    const auto& [last, peak] = *idled;
    state.counters["floor_mib"] = floor->pss_mib;
    state.counters["nodes_mib"] = nodes->pss_mib;
    state.counters["tested_mib"] = tested->pss_mib;
    state.counters["idle_mib"] = last.pss_mib;
    state.counters["idle_peak_mib"] = peak.pss_mib;
    state.counters["idle_anon_mib"] = last.anon_mib;
    state.counters["idle_x_floor"] = last.pss_mib / floor->pss_mib;
    // The file-backed part of PSS moves with whatever else maps the same libraries; the
    // anonymous part is the program's own.
    state.counters["floor_anon_mib"] = floor->anon_mib;
    state.counters["idle_anon_x_floor"] = last.anon_mib / floor->anon_mib;
    state.counters["idle_threads"] = last.threads;
    report_longest("latency test frames", *test);
    report_longest("refresh frames", *refresh);
    state.counters["test_frames"] = static_cast<double>(test->size());
    state.counters["test_over_50ms"] = static_cast<double>(frames_over(*test, 50));
    state.counters["test_p50_ms"] = percentile(*test, 0.5);
    state.counters["test_p95_ms"] = percentile(*test, 0.95);
    state.counters["test_max_ms"] = percentile(*test, 1.0);
    state.counters["refresh_max_ms"] = percentile(*refresh, 1.0);
    state.counters["select_ms"] = *selection;
  }
}

BENCHMARK(BM_NodesPageMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
