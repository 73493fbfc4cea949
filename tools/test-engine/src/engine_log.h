#pragma once

// The engine's log: lines on its output in the engine's own format, and the feed that /logs
// subscribers read.
// - mihomo prints logrus lines to standard output:
//     time="2025-02-28T15:48:25.123456789+08:00" level=fatal msg="Parse config error: …"
// - sing-box prints to standard error: "INFO[0001] message" (seconds since start), or with
//   `log.timestamp` "+0800 2026-03-11 21:31:42 INFO message"; its fatal start-up line is
//   "FATAL[0000] message". Unless --disable-color was given, the level word is coloured even
//   when standard error is no terminal: FATAL and ERROR red, WARN yellow, INFO cyan, DEBUG white.
// Thread-safe: one mutex guards the settings, the subscriber list and the output.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine_config.h"

namespace korvalen::test_engine {

// mihomo's level words; sing-box's "warn" is read as warning.
enum class LogLevel { Debug, Info, Warning, Error, Fatal, Silent };

std::optional<LogLevel> parse_log_level(const std::string& word);
// The engine's lower-case word for a level: mihomo says "warning", sing-box "warn".
std::string level_word(EngineKind kind, LogLevel level);

struct LogEvent {
  LogLevel level;
  std::string message;
};

// One /logs reader: events published after it subscribed, at most 1024 waiting (a slow reader
// loses the rest, as the engines do).
class LogSubscription {
 public:
  // Waits up to `timeout` for the next event.
  std::optional<LogEvent> next(std::chrono::milliseconds timeout);

 private:
  friend class EngineLog;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<LogEvent> queue_;  // guarded by mutex_
};

class EngineLog {
 public:
  EngineLog(EngineKind kind, bool color);

  // The configured level (lines below it are not printed) and sing-box's timestamp form.
  void configure(LogLevel level, bool timestamp, bool disabled);
  // The level alone, as a reload or PATCH /configs changes it.
  void set_level(LogLevel level);

  // Prints a line (when at or above the configured level) and publishes it to subscribers.
  void log(LogLevel level, const std::string& message);
  // The engine's fatal start-up line; always printed, never published.
  void fatal(const std::string& message);

  std::shared_ptr<LogSubscription> subscribe();
  void unsubscribe(const std::shared_ptr<LogSubscription>& subscription);

 private:
  std::string format_line(LogLevel level, const std::string& message) const;

  const EngineKind kind_;
  const bool color_;
  const std::chrono::steady_clock::time_point started_;
  std::mutex mutex_;
  LogLevel level_ = LogLevel::Info;                            // guarded by mutex_
  bool timestamp_ = false;                                     // guarded by mutex_
  bool disabled_ = false;                                      // guarded by mutex_
  std::vector<std::shared_ptr<LogSubscription>> subscribers_;  // guarded by mutex_
};

// Ends the process at once with `code`, after flushing standard output and error: connection
// threads are still blocked in their sockets, and nothing needs an orderly unwind.
[[noreturn]] void exit_now(int code);

// mihomo's time layout "2006-01-02T15:04:05.000000000Z07:00" in local time.
std::string log_timestamp(std::chrono::system_clock::time_point when);
// Go's RFC 3339 JSON form: up to nine fractional digits, trailing zeros dropped.
std::string rfc3339_timestamp(std::chrono::system_clock::time_point when);

}  // namespace korvalen::test_engine
