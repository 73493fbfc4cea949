/*
 * Turns exceptions, std::terminate and fatal signals into one-line reports, along two paths.
 * Exceptions and std::terminate become a PanicInfo, which log_panic formats with ordinary strings.
 * The signal handler must not allocate, so it builds the same kind of line in a fixed buffer and
 * uses a path stored when the hooks were installed. Both paths write through open_panic_log and
 * write_all, and the two hooks share one flag, so that only the first of them to fire writes a
 * line. Exceptions caught by run_thread_body do not touch that flag, as the process goes on after
 * them.
 */
#include "app/panic_log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "korvalen/platform/data_dir.h"
#include "korvalen/platform/files.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNonStringPayload = "<non-string panic payload>";

// A fixed-size, trivially constructed buffer: a signal handler may read it.
thread_local char t_thread_name[64] = {};

// panic.log as known when the hooks were installed, for the signal handler, which may not
// allocate or read the environment.
char g_signal_log_path[4096] = {};
// Shared by both hooks: std::abort at the end of on_terminate raises SIGABRT, and without the flag
// on_fatal_signal would log the same end a second time.
std::atomic<bool> g_fatal_logged{false};
std::terminate_handler g_previous_terminate = nullptr;

bool is_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

std::string location_text(const SourceLocation& location) {
  return std::string(location.file) + ":" + std::to_string(location.line) + ":" +
         std::to_string(location.column);
}

// open(2) of panic.log for appending; only a regular file is written to. O_NONBLOCK keeps a
// FIFO planted under that name from blocking the process that is already in trouble.
int open_panic_log(const char* path) {
  const int fd =
      ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A short write goes on with the rest and an interrupted one is retried; any other error, or a
// count of zero, gives up quietly.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t count = ::write(fd, data, size);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    data += count;
    size -= static_cast<std::size_t>(count);
  }
}

// Each failure ends in a silent return, so log_panic still goes on to standard error.
void append_to_panic_log(const std::string& line) {
  const auto dir = platform::app_data_dir();
  if (!dir) return;
  (void)platform::ensure_dir(*dir);
  const int fd = open_panic_log((*dir / "panic.log").c_str());
  if (fd < 0) return;
  write_all(fd, line.data(), line.size());
  ::close(fd);
}

// --- async-signal-safe pieces -------------------------------------------------------------

struct LineBuffer {
  // Text past 512 bytes is dropped by the appends, and no terminator is kept: size alone says how
  // much to write.
  char data[512];
  std::size_t size = 0;
  void append(const char* text) {
    while (*text != '\0' && size < sizeof data) data[size++] = *text++;
  }
  void append_number(std::uint64_t value) {
    char digits[24];
    std::size_t count = 0;
    // Digits come out lowest first and are then copied in reverse: 120 is stored as 0, 2, 1. The
    // do loop gives zero its one digit, and 24 places are enough for the 20 digits of the largest
    // value.
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0 && size < sizeof data) data[size++] = digits[--count];
  }
};

const char* signal_name(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

void on_fatal_signal(int signal) {
  if (!g_fatal_logged.exchange(true)) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::uint64_t millis = now.tv_sec < 0
                                     ? 0
                                     : static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                           static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000u;
    LineBuffer line;
    line.append("[");
    line.append_number(millis);
    line.append("] thread '");
    line.append(t_thread_name[0] != '\0' ? t_thread_name
                                         : (is_main_thread() ? "main" : "<unnamed>"));
    line.append("' panicked at unknown:0:0: fatal signal ");
    line.append(signal_name(signal));
    line.append("\n");
    if (g_signal_log_path[0] != '\0') {
      const int fd = open_panic_log(g_signal_log_path);
      if (fd >= 0) {
        write_all(fd, line.data, line.size);
        ::close(fd);
      }
    }
    write_all(STDERR_FILENO, line.data, line.size);
  }
  // The default action ends the process as it would have ended without us (core dump included).
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void on_terminate() {
  if (!g_fatal_logged.exchange(true)) {
    const std::exception_ptr error = std::current_exception();
    // describe_panic rethrows its argument, which must not be null, so a terminate without an
    // active exception is described by hand.
    PanicInfo info =
        error ? describe_panic(error, SourceLocation::current())
              : PanicInfo{current_thread_name(), location_text(SourceLocation::current()),
                          "std::terminate called without an active exception"};
    log_panic(info);
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

void panic(std::string message, SourceLocation location) {
  throw Panic(std::move(message), location);
}

void set_current_thread_name(std::string_view name) {
  // One place is kept for the terminator, so a longer name is cut to 63 bytes.
  const std::size_t size = std::min(name.size(), sizeof t_thread_name - 1);
  std::memcpy(t_thread_name, name.data(), size);
  t_thread_name[size] = '\0';
}

std::string current_thread_name() {
  if (t_thread_name[0] != '\0') return t_thread_name;
  return is_main_thread() ? "main" : "<unnamed>";
}

PanicInfo describe_panic(const std::exception_ptr& error, const SourceLocation& boundary) {
  // Starts from fallback values, and the handlers below overwrite what their type can tell. Panic
  // has to be caught before std::exception, its base, or the place it was raised would be lost.
  PanicInfo info{current_thread_name(), location_text(boundary), std::string(kNonStringPayload)};
  try {
    std::rethrow_exception(error);
  } catch (const Panic& raised) {
    info.location = location_text(raised.location());
    info.message = raised.what();
  } catch (const std::exception& exception) {
    info.message = exception.what();
  } catch (const std::string& text) {
    info.message = text;
  } catch (const char* text) {
    info.message = text != nullptr ? text : kNonStringPayload;
  } catch (...) {
  }
  return info;
}

std::string format_panic_line(const PanicInfo& info, std::uint64_t unix_millis) {
  return "[" + std::to_string(unix_millis) + "] thread '" + info.thread_name + "' panicked at " +
         info.location + ": " + info.message + "\n";
}

void log_panic(const PanicInfo& info) noexcept {
  try {
    const std::string line = format_panic_line(info, platform::unix_time_nanos() / 1'000'000u);
    append_to_panic_log(line);
    const std::string report = "thread '" + info.thread_name + "' panicked at " + info.location +
                               ":\n" + info.message + "\n";
    write_all(STDERR_FILENO, report.data(), report.size());
  } catch (...) {
    // Out of memory while reporting: nothing more can be done, and the caller must go on.
  }
}

void install_panic_hook() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    // The path is stored before the handlers go in, so they never see it half written. Without a
    // data directory, or when the path does not fit with its terminator, it stays empty and a
    // signal is reported on standard error only.
    if (const auto dir = platform::app_data_dir()) {
      const std::string path = (*dir / "panic.log").string();
      if (path.size() < sizeof g_signal_log_path) {
        std::memcpy(g_signal_log_path, path.c_str(), path.size() + 1);
      }
    }
    g_previous_terminate = std::set_terminate(on_terminate);
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    // The action falls back to the default as the handler is entered, so one signal number runs it
    // at most once.
    action.sa_flags = SA_RESETHAND;
    for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
      ::sigaction(signal, &action, nullptr);
    }
  });
}

void run_thread_body(std::string_view name, const std::function<void()>& body,
                     SourceLocation boundary) noexcept {
  if (!name.empty()) set_current_thread_name(name);
  try {
    body();
  } catch (...) {
    log_panic(describe_panic(std::current_exception(), boundary));
  }
}

std::thread spawn_thread(std::string name, std::function<void()> body, SourceLocation boundary) {
  // The closure owns the name and the body, since the thread may outlive this call. The boundary
  // is passed on explicitly, so that an exception without its own location is logged at the caller
  // of spawn_thread rather than at this lambda.
  return std::thread([name = std::move(name), body = std::move(body), boundary] {
    run_thread_body(name, body, boundary);
  });
}

}  // namespace korvalen::desktop
