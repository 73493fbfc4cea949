#pragma once

// Test support: installs the test engine as `mihomo` or `sing-box` in a fresh directory, starts
// it as a real process and talks to it over loopback with a small Beast client. Every network
// operation has a generous deadline so that a broken engine fails a test instead of hanging it.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../../libs/korvalen-platform/tests/support/test_ports.h"
#include "korvalen/platform/process.h"
#include "korvalen/platform/unique_fd.h"

namespace korvalen::test_engine::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

inline constexpr auto kDeadline = 10s;

// A port that was free a moment ago; the engine binds it itself. It is reserved for this test
// below the ephemeral range where it can be; otherwise the kernel picks it, and as the kernel may
// hand a port just closed out again, a port is never given twice in one test process (the
// controller and the mixed port of one engine must differ).
inline std::uint16_t free_port() {
  if (const auto reserved = platform::testing::reserve_test_port()) return *reserved;
  static std::mutex mutex;
  static std::set<std::uint16_t> given;
  const std::lock_guard lock(mutex);
  while (true) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    if (given.insert(port).second) return port;
  }
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A directory of its own holding one engine copy, its configuration and its behaviour file.
class EngineDir {
 public:
  explicit EngineDir(const std::string& engine_name) {
    std::string pattern = (std::filesystem::temp_directory_path() / "test-engine-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    executable_ = path_ / engine_name;
    std::filesystem::copy_file(KORVALEN_TEST_ENGINE, executable_);
    std::filesystem::permissions(executable_, std::filesystem::perms::owner_all);
  }
  ~EngineDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  EngineDir(const EngineDir&) = delete;
  EngineDir& operator=(const EngineDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& executable() const { return executable_; }
  void write(const std::string& name, const std::string& text) const {
    write_text(path_ / name, text);
  }
  void behaviour(const nlohmann::json& knobs) const { write("test-engine.json", knobs.dump()); }

 private:
  std::filesystem::path path_;
  std::filesystem::path executable_;
};

// A started engine whose standard output and error go to one file.
class EngineProcess {
 public:
  EngineProcess(const EngineDir& dir, std::vector<std::string> arguments)
      : output_path_(dir.path() / "output.log") {
    platform::UniqueFd output(
        ::open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
    platform::SpawnRequest request;
    request.executable = dir.executable();
    request.arguments = std::move(arguments);
    request.environment = platform::inherited_environment();
    request.descriptors = {{1, output.get()}, {2, output.get()}};
    auto spawned = platform::spawn_process(request);
    if (!spawned) throw std::runtime_error("spawn: " + spawned.error().to_string());
    child_.emplace(std::move(*spawned));
  }

  platform::ChildProcess& child() { return *child_; }
  std::string output() const { return read_text(output_path_); }

  // Waits until the output holds `text`; false at the deadline.
  bool wait_for_output(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::optional<platform::ExitStatus> wait_exit() {
    auto status = child_->wait_until(std::chrono::steady_clock::now() + kDeadline);
    if (!status) return std::nullopt;
    return *status;
  }

 private:
  std::filesystem::path output_path_;
  std::optional<platform::ChildProcess> child_;
};

// Runs a short program to its end and returns its output and status.
inline std::pair<std::string, platform::ExitStatus> run_engine(const EngineDir& dir,
                                                               std::vector<std::string> arguments) {
  EngineProcess process(dir, std::move(arguments));
  auto status = process.wait_exit();
  if (!status) {
    (void)process.child().kill_and_wait();
    throw std::runtime_error("engine did not exit");
  }
  return {process.output(), *status};
}

struct HttpReply {
  unsigned status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// Asynchronous Beast operations on a private io_context, awaited through futures; every
// operation runs under a stream deadline.
class Client {
 public:
  Client() : guard_(io_.get_executor()), runner_([this] { io_.run(); }) {}
  ~Client() {
    guard_.reset();
    io_.stop();
    runner_.join();
  }

  asio::io_context& io() { return io_; }

  beast::tcp_stream connect(std::uint16_t port) {
    beast::tcp_stream stream(io_);
    stream.expires_after(kDeadline);
    stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_future)
        .get();
    return stream;
  }

  HttpReply request(std::uint16_t port, http::verb method, const std::string& target,
                    const std::string& secret = "", const std::string& body = "",
                    const std::map<std::string, std::string>& headers = {}) {
    beast::tcp_stream stream = connect(port);
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1");
    if (!secret.empty()) request.set(http::field::authorization, "Bearer " + secret);
    for (const auto& [name, value] : headers) request.set(name, value);
    request.body() = body;
    request.prepare_payload();
    stream.expires_after(kDeadline);
    http::async_write(stream, request, asio::use_future).get();
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    stream.expires_after(kDeadline);
    http::async_read(stream, buffer, response, asio::use_future).get();
    HttpReply reply;
    reply.status = response.result_int();
    reply.body = response.body();
    for (const auto& field : response) {
      reply.headers[std::string(field.name_string())] = std::string(field.value());
    }
    return reply;
  }

  HttpReply get(std::uint16_t port, const std::string& target, const std::string& secret = "") {
    return request(port, http::verb::get, target, secret);
  }

  // Polls GET /version until it answers 200.
  bool wait_ready(std::uint16_t port, const std::string& secret) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        if (get(port, "/version", secret).status == 200) return true;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  using WebSocket = websocket::stream<beast::tcp_stream>;

  std::unique_ptr<WebSocket> open_websocket(std::uint16_t port, const std::string& target,
                                            const std::string& secret = "") {
    auto ws = std::make_unique<WebSocket>(connect(port));
    ws->set_option(websocket::stream_base::decorator([secret](websocket::request_type& request) {
      if (!secret.empty()) request.set(http::field::authorization, "Bearer " + secret);
    }));
    beast::get_lowest_layer(*ws).expires_after(kDeadline);
    ws->async_handshake("127.0.0.1", target, asio::use_future).get();
    return ws;
  }

  static std::string read_frame(WebSocket& ws) {
    beast::flat_buffer buffer;
    beast::get_lowest_layer(ws).expires_after(kDeadline);
    ws.async_read(buffer, asio::use_future).get();
    return beast::buffers_to_string(buffer.data());
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread runner_;
};

}  // namespace korvalen::test_engine::testing
