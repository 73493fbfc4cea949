#pragma once

// A server started for a test that announces where it listens with one line on descriptor 3
// (Xvfb's -displayfd 3, dbus-daemon's --print-address=3). It is stopped with SIGTERM, and
// killed when it does not end, when the test lets it go; it also gets SIGTERM when the thread
// that started it ends without letting it go (a death-test child ends with _exit).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korvalen/platform/process.h"

namespace korvalen::desktop::testing {

class AnnouncingChild {
 public:
  AnnouncingChild(const std::filesystem::path& executable, std::vector<std::string> arguments,
                  std::vector<std::string> environment = platform::inherited_environment()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    platform::SpawnRequest request;
    request.executable = executable;
    request.arguments = std::move(arguments);
    request.environment = std::move(environment);
    request.descriptors = {{3, fds[1]}};
    request.parent_death_signal = SIGTERM;
    auto started = platform::spawn_process(request);
    ::close(fds[1]);
    if (started) {
      process_.emplace(std::move(started).value());
      announcement_ = read_line(fds[0]);
    }
    ::close(fds[0]);
  }
  ~AnnouncingChild() {
    if (!process_) return;
    (void)process_->send_signal(SIGTERM);
    if (auto ended = process_->wait_until(deadline()); !ended || !*ended) {
      (void)process_->kill_and_wait();
    }
  }
  AnnouncingChild(const AnnouncingChild&) = delete;
  AnnouncingChild& operator=(const AnnouncingChild&) = delete;

  // The announced line without its end, or empty when the server did not start.
  const std::string& announcement() const { return announcement_; }

  // The server while it runs, or none.
  const platform::ChildProcess* process() const { return process_ ? &*process_ : nullptr; }

  // Kills the server at once, as a crash would end it, and reaps it; false when it was not
  // running.
  bool kill() {
    if (!process_) return false;
    const bool killed = process_->kill_and_wait().has_value();
    process_.reset();
    return killed;
  }

 private:
  // Only against hangs.
  static std::chrono::steady_clock::time_point deadline() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(60);
  }

  static std::string read_line(int fd) {
    std::string line;
    const auto until = deadline();
    while (std::chrono::steady_clock::now() < until) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 1000) <= 0) continue;
      char c;
      if (::read(fd, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return {};
  }

  std::optional<platform::ChildProcess> process_;
  std::string announcement_;
};

}  // namespace korvalen::desktop::testing
