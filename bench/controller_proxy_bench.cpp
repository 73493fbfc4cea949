// The controller proxy of korvalen-service under load: 200 concurrent REST requests and 50
// WebSocket streams through the proxy, beside the same load sent straight to the core's
// controller (the floor). The core is the test engine; the proxy runs in this process, so the
// peak resident size of the run bounds what the proxy's connections cost. Every request must be
// answered and every stream must deliver a frame: a lost one fails the run.
//
// The clients are threads of this process, started with a 64 KiB stack in both rows alike. Real
// clients are other processes, whose threads cost the proxy nothing; threads with the default
// 8 MiB stack would instead fill the thread library's cache of ended threads' stacks (about
// 40 MiB) every round, push the proxy's connection stacks out of it, and map and unmap 1.6 GB of
// stacks per round, flushing the TLB of every CPU the proxy runs on. At 64 KiB the stacks of all
// 200 clients and of the proxy's 128 connection threads fit that cache together.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller_proxy/controller_proxy.h"
#include "korvalen/platform/process.h"
#include "korvalen/platform/unique_fd.h"
#include "loopback_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvalen::platform::UniqueFd;
using korvalen::service::testing::connect_tcp;
using korvalen::service::testing::free_port;
using Clock = std::chrono::steady_clock;

constexpr const char* kSecret = "bench-secret-0123456789";
constexpr int kRequests = 200;
constexpr int kStreams = 50;

void send_text(int socket, const std::string& text) {
  (void)::send(socket, text.data(), text.size(), MSG_NOSIGNAL);
}

// The first line of the answer to one GET /version.
std::string get_version(std::uint16_t port) {
  const UniqueFd socket = connect_tcp(port);
  if (!socket.valid()) return "";
  send_text(socket.get(),
            std::string("GET /version HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ") + kSecret +
                "\r\nConnection: close\r\n\r\n");
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer.substr(0, answer.find("\r\n"));
}

// Opens /traffic and waits for the first frame after the switch.
bool first_traffic_frame(std::uint16_t port) {
  const UniqueFd socket = connect_tcp(port);
  if (!socket.valid()) return false;
  send_text(socket.get(),
            std::string("GET /traffic?token=") + kSecret +
                " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
                "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  std::string received;
  const auto deadline = Clock::now() + 10s;
  char buffer[4096];
  while (Clock::now() < deadline) {
    pollfd readable{socket.get(), POLLIN, 0};
    if (::poll(&readable, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    received.append(buffer, static_cast<std::size_t>(n));
    const std::size_t head = received.find("\r\n\r\n");
    if (head != std::string::npos && received.size() > head + 4) {
      return received.starts_with("HTTP/1.1 101");
    }
  }
  return false;
}

// The test engine as the core, and the proxy in front of it.
struct Core {
  Core() {
    char pattern[] = "/tmp/korvalen-proxy-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    controller = free_port();
    const std::uint16_t mixed = free_port();
    std::ofstream(dir / "config.yaml")
        << "mixed-port: " << mixed << "\nexternal-controller: 127.0.0.1:" << controller
        << "\nsecret: " << kSecret
        << "\nexternal-controller-unix: " << (dir / "controller.sock").string() << "\n";
    korvalen::platform::SpawnRequest request;
    request.executable = KORVALEN_TEST_ENGINE;
    request.arguments = {"-d", dir.string(), "-f", (dir / "config.yaml").string()};
    request.environment = korvalen::platform::inherited_environment();
    process.emplace(std::move(*korvalen::platform::spawn_process(request)));
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline && !get_version(controller).starts_with("HTTP/1.1 200")) {
      std::this_thread::sleep_for(10ms);
    }
    proxy_port = free_port();
    auto started = korvalen::service::ControllerProxy::start(
        {"127.0.0.1", proxy_port, false}, kSecret, dir / "controller.sock", kSecret, ::geteuid());
    proxy = std::move(*started);
  }
  ~Core() {
    proxy.reset();
    process.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  fs::path dir;
  std::uint16_t controller = 0;
  std::uint16_t proxy_port = 0;
  std::optional<korvalen::platform::ChildProcess> process;
  std::unique_ptr<korvalen::service::ControllerProxy> proxy;
};

Core& core() {
  static Core instance;
  return instance;
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

constexpr std::size_t kClientStackSize = 64 * 1024;

// Runs `task` on `count` client threads at once; how many of them returned true.
template <typename Task>
int run_concurrently(int count, Task task) {
  struct Shared {
    Task& task;
    std::atomic<int> succeeded{0};
  } shared{task};
  void* (*const client)(void*) = [](void* argument) -> void* {
    auto* state = static_cast<Shared*>(argument);
    if (state->task()) state->succeeded.fetch_add(1);
    return nullptr;
  };
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, kClientStackSize);
  std::vector<pthread_t> clients;
  clients.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    pthread_t thread;
    // A client that did not start counts as a lost request.
    if (::pthread_create(&thread, &attributes, client, &shared) == 0) clients.push_back(thread);
  }
  ::pthread_attr_destroy(&attributes);
  for (const pthread_t thread : clients) ::pthread_join(thread, nullptr);
  return shared.succeeded.load();
}

// The counter "busy_retries" is how many requests of one round a proxy at its connection cap
// turned away and the client sent again.
void requests(benchmark::State& state, bool proxied) {
  const std::uint16_t port = proxied ? core().proxy_port : core().controller;
  std::atomic<int> retries{0};
  for (auto _ : state) {
    const int answered = run_concurrently(kRequests, [port, &retries] {
      // A proxy at its connection cap answers 503 at once; the client tries again.
      for (int attempt = 0; attempt < 50; ++attempt) {
        const std::string status = get_version(port);
        if (status.starts_with("HTTP/1.1 200")) return true;
        if (!status.starts_with("HTTP/1.1 503")) return false;
        retries.fetch_add(1);
        std::this_thread::sleep_for(5ms);
      }
      return false;
    });
    if (answered != kRequests) state.SkipWithError("a request was lost");
  }
  state.counters["peak_rss_kib"] = static_cast<double>(peak_rss_kib());
  state.counters["busy_retries"] =
      static_cast<double>(retries.load()) / static_cast<double>(state.iterations());
}

void streams(benchmark::State& state, bool proxied) {
  const std::uint16_t port = proxied ? core().proxy_port : core().controller;
  for (auto _ : state) {
    const int delivered = run_concurrently(kStreams, [port] { return first_traffic_frame(port); });
    if (delivered != kStreams) state.SkipWithError("a stream delivered nothing");
  }
  state.counters["peak_rss_kib"] = static_cast<double>(peak_rss_kib());
}

void BM_DirectController200Requests(benchmark::State& state) { requests(state, false); }
void BM_ProxiedController200Requests(benchmark::State& state) { requests(state, true); }
void BM_DirectController50Streams(benchmark::State& state) { streams(state, false); }
void BM_ProxiedController50Streams(benchmark::State& state) { streams(state, true); }

BENCHMARK(BM_DirectController200Requests)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProxiedController200Requests)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectController50Streams)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_ProxiedController50Streams)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
