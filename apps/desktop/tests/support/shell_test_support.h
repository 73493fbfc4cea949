#pragma once

// Helpers for the shell tests: a clock the test moves, a temporary directory, and a synchronous
// way to call a command through the real dispatcher.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "app/clock.h"
#include "app/command_dispatcher.h"

namespace korvalen::desktop::testing {

class ManualClock final : public Clock {
 public:
  std::uint64_t unix_millis() const override { return unix_ms_.load(); }
  MonotonicTime monotonic() const override {
    return MonotonicTime(std::chrono::milliseconds(monotonic_ms_.load()));
  }
  void advance(std::chrono::milliseconds step) {
    unix_ms_ += static_cast<std::uint64_t>(step.count());
    monotonic_ms_ += step.count();
  }
  void set_unix_millis(std::uint64_t value) { unix_ms_ = value; }

 private:
  std::atomic<std::uint64_t> unix_ms_{1'700'000'000'000};
  std::atomic<std::int64_t> monotonic_ms_{1'000'000};
};

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "korvalen-shell-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  // Never throws: a process of the test still writing into it must not end the test binary.
  ~TempDir() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::error_code error;
      std::filesystem::remove_all(path_, error);
      if (!error) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// What the file holds; "" when it cannot be read. A read that fails midway ends the text instead
// of throwing: a /proc file whose process has gone since it was opened fails its read with ESRCH,
// which the stream's iterator would throw out of the polling test.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Submits one call and waits for its reply.
inline CommandReply call(CommandDispatcher& dispatcher, std::string name,
                         std::string arguments = "{}", std::string window = "main",
                         std::shared_ptr<CommandWindow> window_handle = nullptr) {
  auto promise = std::make_shared<std::promise<CommandReply>>();
  auto reply = promise->get_future();
  CommandCall command{std::move(name), std::move(window), std::move(window_handle),
                      std::move(arguments),
                      [promise](CommandReply answer) { promise->set_value(std::move(answer)); }};
  dispatcher.submit(std::move(command));
  return reply.get();
}

// The JSON text of a string, as a rejected call carries it.
inline std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

}  // namespace korvalen::desktop::testing
