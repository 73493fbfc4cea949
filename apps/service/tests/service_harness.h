#pragma once

// korvalen-service run in the foreground on a temporary socket, with its run-time root and the
// user's directory in a temporary tree, and small raw clients for its socket and for the
// controller proxy. Tests that need root skip themselves without it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../../libs/korvalen-platform/tests/support/trusted_stage.h"
#include "korvalen/platform/process.h"
#include "korvalen/platform/process_inspect.h"
#include "korvalen/platform/unique_fd.h"
#include "loopback_client.h"

namespace korvalen::service::testing {

namespace fs = std::filesystem;
using platform::UniqueFd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr const char* kUserSecret = "user-secret-0123456789";

// The service and the test engine of this build, staged when the test program runs from a stage
// (trusted_stage.h).
inline fs::path service_program() {
  return korvalen::testing::staged_program(KORVALEN_SERVICE_EXECUTABLE);
}
inline fs::path test_engine() { return korvalen::testing::staged_program(KORVALEN_TEST_ENGINE); }

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <typename Predicate>
bool wait_for(Predicate predicate, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

inline std::string core_config(std::uint16_t controller, std::uint16_t mixed,
                               const std::string& extra = "") {
  return "mixed-port: " + std::to_string(mixed) +
         "\nexternal-controller: 127.0.0.1:" + std::to_string(controller) +
         "\nsecret: " + kUserSecret + "\nallow-lan: true\nport: 7899\n" + extra;
}

struct ServiceOptions {
  std::optional<fs::path> desktop;  // default: this test program, the "installed desktop"
  std::string group;                // "" lets anyone connect
  std::optional<fs::path> core;     // default: the test engine
};

// A temporary tree: service/ (the socket's root-owned directory), runtime/ and user/ (the
// allowed directory, world-traversable so that a caller of another uid can reach its files).
class ServiceRun {
 public:
  explicit ServiceRun(const ServiceOptions& options = {}) {
    char pattern[] = "/tmp/korvalen-service-test-XXXXXX";
    root_ = ::mkdtemp(pattern);
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(root_ / "service");
    fs::create_directory(user_dir());
    fs::permissions(user_dir(), fs::perms::all);
    controller = free_port();
    mixed = free_port();

    platform::SpawnRequest request;
    request.executable = service_program();
    const fs::path desktop = options.desktop.value_or(*platform::current_executable_path());
    request.arguments = {"--foreground",
                         "--socket",
                         socket_path().string(),
                         "--desktop",
                         desktop.string(),
                         "--core",
                         options.core.value_or(test_engine()).string(),
                         "--runtime-root",
                         runtime_root().string(),
                         "--group",
                         options.group,
                         "--allow-dir",
                         user_dir().string(),
                         "--stop-grace-ms",
                         "2000"};
    request.environment = platform::inherited_environment();
    request.descriptors = {{STDERR_FILENO, STDERR_FILENO}};
    process_.emplace(std::move(*platform::spawn_process(request)));
    started_ = wait_for([&] {
      struct stat status {};
      return ::lstat(socket_path().c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
    });
  }

  ~ServiceRun() {
    if (process_) {
      (void)process_->send_signal(SIGTERM);
      (void)process_->wait_until(Clock::now() + 10s);
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  bool started() const { return started_; }
  fs::path socket_path() const { return root_ / "service" / "service.sock"; }
  fs::path runtime_root() const { return root_ / "runtime"; }
  fs::path user_dir() const { return root_ / "user"; }
  fs::path root() const { return root_; }
  platform::ChildProcess& process() { return *process_; }

  std::uint16_t controller = 0;
  std::uint16_t mixed = 0;

 private:
  fs::path root_;
  std::optional<platform::ChildProcess> process_;
  bool started_ = false;
};

inline UniqueFd connect_unix(const fs::path& path) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  return socket;
}

// One line from the peer (without its line feed).
inline std::string read_line(int socket, std::chrono::milliseconds limit = 15s) {
  const auto deadline = Clock::now() + limit;
  std::string out;
  while (Clock::now() < deadline) {
    pollfd readable{socket, POLLIN, 0};
    if (::poll(&readable, 1, 50) <= 0) continue;
    char byte = 0;
    if (::recv(socket, &byte, 1, 0) <= 0) break;
    if (byte == '\n') return out;
    out.push_back(byte);
  }
  return out;
}

// One request to the service as the desktop sends it; the reply line.
inline std::string exchange(const fs::path& socket_path, const std::string& line) {
  const UniqueFd socket = connect_unix(socket_path);
  if (!socket.valid()) return "connect failed";
  send_bytes(socket.get(), line);
  const std::string reply = read_line(socket.get());
  send_bytes(socket.get(), "\n");
  return reply;
}

}  // namespace korvalen::service::testing
