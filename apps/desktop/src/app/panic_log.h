#pragma once

// The panic log: every abnormal end (an exception escaping a thread body or a command body,
// std::terminate, a fatal signal) appends one line to `panic.log` in the data directory
//   "[{unix ms}] thread '{name}' panicked at {file}:{line}:{column}: {message}"
// and is then reported on standard error. The process lives on wherever the boundary that
// caught it can carry on (threads end, commands answer with a text).

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#if !defined(__clang__)
#include <source_location>
#endif
#include <string>
#include <string_view>
#include <thread>

namespace korvalen::desktop {

// Where code stands, as std::source_location says it; clang 14 cannot provide that type with
// libstdc++, so there the compiler's builtins fill it. A default argument
// `SourceLocation::current()` names the caller's place.
struct SourceLocation {
  const char* file = "";
  unsigned line = 0;
  unsigned column = 0;

#if defined(__clang__)
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) noexcept {
    return SourceLocation{file, line, column};
  }
#else
  static constexpr SourceLocation current(
      std::source_location here = std::source_location::current()) noexcept {
    return SourceLocation{here.file_name(), here.line(), here.column()};
  }
#endif
};

// What the program throws where it gives up on an operation it cannot continue: the message
// and the place it was raised, which the panic log shows.
class Panic : public std::exception {
 public:
  Panic(std::string message, SourceLocation location) noexcept
      : message_(std::move(message)), location_(location) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const SourceLocation& location() const noexcept { return location_; }

 private:
  std::string message_;
  SourceLocation location_;
};

[[noreturn]] void panic(std::string message, SourceLocation location = SourceLocation::current());

struct PanicInfo {
  std::string thread_name;
  std::string location;  // "{file}:{line}:{column}"
  std::string message;   // "<non-string panic payload>" when the exception carried no text
};

// Names the calling thread for panic lines ("<unnamed>" until then; the main thread "main").
void set_current_thread_name(std::string_view name);
std::string current_thread_name();

// The panic of `error` as caught at `boundary`: a Panic keeps the place it was raised.
PanicInfo describe_panic(const std::exception_ptr& error, const SourceLocation& boundary);

// The line for `info` at `unix_millis`, line feed included.
std::string format_panic_line(const PanicInfo& info, std::uint64_t unix_millis);

// Appends the line to panic.log in app_data_dir() (created when missing; a directory, link or
// other non-regular file named panic.log is left alone) and writes the report to standard
// error. Never fails and never throws.
void log_panic(const PanicInfo& info) noexcept;

// Installs the process-wide hooks once: std::terminate and the fatal signals (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT) log before the process ends the way it would have without them.
// Not for the script worker, which must never write to the user's data directory.
void install_panic_hook();

// Runs `body` and turns an escaping exception into a panic line; the thread then ends normally.
void run_thread_body(std::string_view name, const std::function<void()>& body,
                     SourceLocation boundary = SourceLocation::current()) noexcept;

// A detached-or-joinable std::thread whose body runs under run_thread_body.
std::thread spawn_thread(std::string name, std::function<void()> body,
                         SourceLocation boundary = SourceLocation::current());

}  // namespace korvalen::desktop
