/*
 * Formats log events the way the emulated engine prints them, writes them out and queues them for
 * subscribers. A call to log formats and prints under the log's mutex, then takes each
 * subscriber's own mutex to append the event, which a reader waiting in next picks up. The lock
 * order is therefore log first, subscription second, and next takes only the second. The time
 * helpers split a time point into local calendar fields, nanoseconds and zone offset, and the two
 * public timestamp functions build on the same helpers.
 */
#include "engine_log.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace korvalen::test_engine {
namespace {

// Bounds the memory a stalled reader can hold: once its queue is this long, log skips it until
// next removes an event.
constexpr std::size_t kSubscriberBacklog = 1024;

// logrus quotes a value that holds anything but letters, digits and "-._/@^+", Go %q style:
// printable non-ASCII text stays as it is.
std::string logrus_value(const std::string& text) {
  // An empty text passes this test too, so an empty message is printed as a bare "msg=" without
  // quotes.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
  });
  if (plain) return text;
  std::string quoted = "\"";
  for (char c : text) {
    // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would pass the <
    // 0x20 test below; the unsigned copy keeps them out of the escape branch.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (c == '\r') {
      quoted += "\\r";
    } else if (byte < 0x20 || byte == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      quoted += "\\x";
      // High nibble first: byte 0x1b is written as \x1b.
      quoted += kHex[byte >> 4];
      quoted += kHex[byte & 0xF];
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

// The sign is taken off first because / and % on a negative number would give negative parts. For
// example, 19800 seconds is 330 minutes, giving "+05:30" or "+0530", and -12600 gives "-03:30".
std::string zone_offset(long seconds, bool with_colon) {
  const char sign = seconds < 0 ? '-' : '+';
  const long minutes = std::labs(seconds) / 60;
  char text[48];
  std::snprintf(text, sizeof text, with_colon ? "%c%02ld:%02ld" : "%c%02ld%02ld", sign,
                minutes / 60, minutes % 60);
  return text;
}

// Nanoseconds are kept beside the calendar fields because struct tm stops at whole seconds.
struct LocalTime {
  struct tm fields {};
  long nanos = 0;
};

// Whole seconds go through localtime_r, which fills the caller's struct instead of a shared static
// one, so threads do not overwrite each other's result. For times since 1970 the remainder lies in
// 0..999999999, which the nine-digit formats rely on.
LocalTime local_time(std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  LocalTime local;
  local.nanos = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
  const time_t whole = static_cast<time_t>(seconds.count());
  localtime_r(&whole, &local.fields);
  return local;
}

std::string date_time(const struct tm& fields, char separator) {
  char text[96];
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d%c%02d:%02d:%02d", fields.tm_year + 1900,
                fields.tm_mon + 1, fields.tm_mday, separator, fields.tm_hour, fields.tm_min,
                fields.tm_sec);
  return text;
}

std::string go_zone(const struct tm& fields) {
  return fields.tm_gmtoff == 0 ? "Z" : zone_offset(fields.tm_gmtoff, true);
}

}  // namespace

// _exit runs no exit handlers and does not flush stdio, so buffered output would be lost without
// these two calls.
void exit_now(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

std::string level_word(EngineKind kind, LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Info:
      return "info";
    case LogLevel::Warning:
      return kind == EngineKind::Mihomo ? "warning" : "warn";
    case LogLevel::Error:
      return "error";
    // Silent is a threshold with no word of its own, so it shares "fatal".
    case LogLevel::Fatal:
    case LogLevel::Silent:
      break;
  }
  return "fatal";
}

// Matching is case-sensitive, so callers lower the word first if they accept other spellings. An
// unknown word gives nullopt and leaves the reaction to the caller.
std::optional<LogLevel> parse_log_level(const std::string& word) {
  if (word == "trace" || word == "debug") return LogLevel::Debug;
  if (word == "info") return LogLevel::Info;
  if (word == "warning" || word == "warn") return LogLevel::Warning;
  if (word == "error") return LogLevel::Error;
  if (word == "fatal" || word == "panic") return LogLevel::Fatal;
  if (word == "silent") return LogLevel::Silent;
  return std::nullopt;
}

std::string log_timestamp(std::chrono::system_clock::time_point when) {
  const LocalTime local = local_time(when);
  char nanos[32];
  // Zero-padding keeps the width fixed: 5 ms is written as ".005000000".
  std::snprintf(nanos, sizeof nanos, ".%09ld", local.nanos);
  return date_time(local.fields, 'T') + nanos + go_zone(local.fields);
}

std::string rfc3339_timestamp(std::chrono::system_clock::time_point when) {
  const LocalTime local = local_time(when);
  std::string fraction;
  // With 120000000 ns, ".120000000" is trimmed to ".12". A zero fraction is skipped altogether,
  // since trimming it would leave a lone dot.
  if (local.nanos != 0) {
    char nanos[32];
    std::snprintf(nanos, sizeof nanos, ".%09ld", local.nanos);
    fraction = nanos;
    while (fraction.back() == '0') fraction.pop_back();
  }
  return date_time(local.fields, 'T') + fraction + go_zone(local.fields);
}

std::optional<LogEvent> LogSubscription::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The wait releases the mutex, so log can queue events meanwhile. The predicate covers spurious
  // wakeups and events queued before the call, which return at once; nullopt means the timeout
  // passed with nothing queued.
  if (!ready_.wait_for(lock, timeout, [this] { return !queue_.empty(); })) return std::nullopt;
  LogEvent event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

// The start time comes from the steady clock, so setting the system clock does not disturb the
// seconds counter in sing-box lines.
EngineLog::EngineLog(EngineKind kind, bool color)
    : kind_(kind), color_(color), started_(std::chrono::steady_clock::now()) {}

void EngineLog::configure(LogLevel level, bool timestamp, bool disabled) {
  std::lock_guard lock(mutex_);
  level_ = level;
  timestamp_ = timestamp;
  disabled_ = disabled;
}

void EngineLog::set_level(LogLevel level) {
  std::lock_guard lock(mutex_);
  level_ = level;
}

// Reads timestamp_, so the caller must already hold mutex_, as log and fatal do. Locking here
// would deadlock, because the mutex is not recursive.
std::string EngineLog::format_line(LogLevel level, const std::string& message) const {
  if (kind_ == EngineKind::Mihomo) {
    return "time=\"" + log_timestamp(std::chrono::system_clock::now()) +
           "\" level=" + level_word(kind_, level) + " msg=" + logrus_value(message) + "\n";
  }
  std::string word = level_word(kind_, level);
  // This arithmetic is valid only for a to z, which is all that level_word returns.
  for (char& c : word) c = static_cast<char>(c - 'a' + 'A');
  if (color_) {
    const char* colour = level == LogLevel::Info      ? "\x1b[36m"
                         : level == LogLevel::Warning ? "\x1b[33m"
                         : level == LogLevel::Debug   ? "\x1b[37m"
                                                      : "\x1b[31m";
    word = colour + word + "\x1b[0m";
  }
  // A fatal line takes the counter form below even when timestamps are on.
  if (timestamp_ && level != LogLevel::Fatal) {
    const LocalTime local = local_time(std::chrono::system_clock::now());
    return zone_offset(local.fields.tm_gmtoff, false) + " " + date_time(local.fields, ' ') + " " +
           word + " " + message + "\n";
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
  char counter[32];
  // After 75 seconds an info line starts "INFO[0075] "; four digits is a minimum, so the counter
  // simply widens past 9999.
  std::snprintf(counter, sizeof counter, "[%04lld] ", static_cast<long long>(elapsed.count()));
  return word + counter + message + "\n";
}

void EngineLog::log(LogLevel level, const std::string& message) {
  std::lock_guard lock(mutex_);
  // Relies on LogLevel being declared in rising severity, with Silent above Fatal so that it mutes
  // every real level. disabled_ stops only the printing; the subscribers below are still served.
  if (level >= level_ && !disabled_) {
    const std::string line = format_line(level, message);
    std::FILE* out = kind_ == EngineKind::Mihomo ? stdout : stderr;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  }
  // mihomo's subscribers also see lines below the configured level; sing-box never emits them.
  if (kind_ == EngineKind::SingBox && level < level_) return;
  for (const auto& subscriber : subscribers_) {
    std::lock_guard queue_lock(subscriber->mutex_);
    // A full queue loses the new event, not its oldest one, and the other subscribers still
    // receive it.
    if (subscriber->queue_.size() >= kSubscriberBacklog) continue;
    subscriber->queue_.push_back({level, message});
    subscriber->ready_.notify_one();
  }
}

// Ignores both the level and disabled_. It returns normally, so ending the process is up to the
// caller.
void EngineLog::fatal(const std::string& message) {
  std::lock_guard lock(mutex_);
  const std::string line = format_line(LogLevel::Fatal, message);
  std::FILE* out = kind_ == EngineKind::Mihomo ? stdout : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

// The list and the caller share ownership, so a subscription stays valid for its reader even after
// it is taken off the list.
std::shared_ptr<LogSubscription> EngineLog::subscribe() {
  auto subscription = std::make_shared<LogSubscription>();
  std::lock_guard lock(mutex_);
  subscribers_.push_back(subscription);
  return subscription;
}

void EngineLog::unsubscribe(const std::shared_ptr<LogSubscription>& subscription) {
  std::lock_guard lock(mutex_);
  // Erasing stops new events but wakes nobody: a reader blocked in next returns when its timeout
  // ends, and events already queued can still be read.
  std::erase(subscribers_, subscription);
}

}  // namespace korvalen::test_engine
