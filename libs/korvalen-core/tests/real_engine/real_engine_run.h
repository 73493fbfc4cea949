#pragma once

// A real engine run for a test: a configuration rendered from a store the way the program renders
// it (the render pipeline, then the runtime settings of one run), the engine started on it in a
// directory of the test's own with its output in a file there, waited for until traffic passes
// through it, asked through its controller, and stopped. Only loopback ports are used; the
// configurations hold no geodata rules, rule providers or remote rule sets, so that neither
// engine has anything to download.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../korvalen-platform/tests/support/engine_traffic.h"
#include "../../../korvalen-platform/tests/support/test_ports.h"
#include "../render/one_profile_store.h"
#include "korvalen/platform/http_client.h"
#include "korvalen/platform/process.h"
#include "korvalen/render/render_config.h"
#include "korvalen/render/runtime_settings.h"
#include "korvalen/store/message_language.h"
#include "korvalen/store/store_schema.h"

namespace korvalen::testing {

namespace fs = std::filesystem;
using store::EngineKind;

using render::test::one_profile_store;

// The configuration text a core of `store` is started or reloaded with.
inline std::string rendered_for_run(const store::StoreSchema& store,
                                    const render::RuntimeSettings& settings) {
  store::set_message_language("en");
  auto document = render::render_document(store, true, fs::path());
  if (!document) return "render failed: " + render::render_error_message(document.error());
  auto text = render::apply_runtime_settings(std::move(document->document), settings);
  return text ? *text : "runtime settings failed: " + text.error();
}

inline std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls `done` until it holds or `limit` passes.
template <typename Condition>
bool wait_for(Condition&& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A reply of the controller; status 0 when none came.
struct ControllerReply {
  int status = 0;
  std::string body;
};

class EngineRun {
 public:
  EngineRun(fs::path binary, EngineKind engine, fs::path directory)
      : binary_(std::move(binary)), engine_(engine), directory_(std::move(directory)) {}
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;
  ~EngineRun() { stop(); }

  // Ports for the run's settings, below the ephemeral range; none when none are left.
  static std::optional<render::RuntimeSettings> settings(EngineKind engine) {
    const auto mixed = platform::testing::reserve_test_port();
    const auto controller = platform::testing::reserve_test_port();
    if (!mixed || !controller) return std::nullopt;
    render::RuntimeSettings settings;
    settings.engine = engine;
    settings.mixed_port = *mixed;
    settings.controller_port = *controller;
    settings.secret = "routing-mode-test-secret";
    return settings;
  }

  // Writes `config` and starts the engine on it; empty when it started, else why not.
  std::string start(const std::string& config, const render::RuntimeSettings& settings) {
    stop();
    settings_ = settings;
    fs::create_directories(directory_);
    const bool mihomo = engine_ == EngineKind::Mihomo;
    const fs::path file = directory_ / (mihomo ? "config.yaml" : "config.json");
    std::ofstream(file, std::ios::binary) << config;
    output_ = directory_ / "engine-output.log";
    const int log = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) return "cannot open the engine's output file";
    platform::SpawnRequest request;
    request.executable = binary_;
    request.arguments =
        mihomo ? std::vector<std::string>{"-d", directory_.string(), "-f", file.string()}
               : std::vector<std::string>{"run", "-D", directory_.string(), "-c", file.string()};
    request.environment = {"HOME=" + directory_.string(), "PATH=/usr/bin:/bin"};
    request.descriptors = {{1, log}, {2, log}};
    request.working_directory = directory_;
    request.parent_death_signal = SIGKILL;
    auto child = platform::spawn_process(request);
    ::close(log);
    if (!child) return "cannot start " + binary_.string();
    child_.emplace(std::move(*child));
    return {};
  }

  // Empty once the controller answers and traffic passes through the mixed port, as the client
  // judges a core it started (engine_traffic.h); otherwise what was still awaited. The run's
  // configuration must route loopback DIRECT or to a node that relays it.
  std::string wait_ready() {
    const bool answered =
        wait_for([&] { return !running() || controller("GET", "/version").status == 200; });
    if (!running()) return "the engine ended before it was ready";
    if (!answered) {
      return "the controller 127.0.0.1:" + std::to_string(settings_.controller_port) +
             " did not answer";
    }
    return platform::testing::wait_traffic_passes(settings_.mixed_port, [&] { return !running(); });
  }

  bool running() {
    if (!child_) return false;
    auto ended = child_->try_wait();
    return ended && !ended->has_value();
  }

  // SIGTERM, then SIGKILL when the engine has not ended within 10 s.
  void stop() {
    if (!child_) return;
    if (running()) {
      (void)child_->send_signal(SIGTERM);
      auto ended = child_->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      if (!ended || !ended->has_value()) (void)child_->kill_and_wait();
    }
    child_.reset();
  }

  std::string output() const { return read_text_file(output_); }

  ControllerReply controller(const std::string& method, const std::string& path,
                             const std::optional<std::string>& body = std::nullopt) const {
    platform::HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(settings_.controller_port) + path;
    request.headers = {{"Authorization", "Bearer " + settings_.secret}};
    if (body) request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
    request.plain_http_only = true;
    request.read_error_body = true;
    request.max_redirects = 0;
    request.total_timeout = std::chrono::seconds(5);
    request.connect_timeout = std::chrono::seconds(2);
    auto reply = platform::http_send(request);
    if (!reply) return {};
    return {reply->status, reply->body};
  }

  // GET `url` with the mixed port as its HTTP proxy.
  ControllerReply through_mixed_port(const std::string& url) const {
    platform::HttpRequest request;
    request.url = url;
    request.proxy = "http://127.0.0.1:" + std::to_string(settings_.mixed_port);
    request.plain_http_only = true;
    request.max_redirects = 0;
    request.total_timeout = std::chrono::seconds(10);
    auto reply = platform::http_send(request);
    if (!reply) return {};
    return {reply->status, reply->body};
  }

  const render::RuntimeSettings& run_settings() const { return settings_; }

 private:
  fs::path binary_;
  EngineKind engine_;
  fs::path directory_;
  fs::path output_;
  render::RuntimeSettings settings_;
  std::optional<platform::ChildProcess> child_;
};

}  // namespace korvalen::testing
