/*
 * Checks how a failure becomes one line in panic.log: the text of the line, what is taken from the
 * exception and the thread, and the writing itself. The tests share one log file in the data
 * directory, so they compare only what was added, and those that replace the file or the
 * environment put it back. The last tests scan the program's sources for unguarded threads and let
 * child processes die to see their final line.
 */
#include "app/panic_log.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/shell_test_support.h"
#include "korvalen/platform/data_dir.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_text;

fs::path panic_log_path() { return *platform::app_data_dir() / "panic.log"; }

// The lines added to panic.log while `action` runs.
std::string lines_added_by(const std::function<void()>& action) {
  // The old size is the offset of the first new byte, which leaves out lines from earlier tests.
  // This relies on the log only growing: substr throws if the file became shorter than that.
  const std::size_t before = read_text(panic_log_path()).size();
  action();
  return read_text(panic_log_path()).substr(before);
}

// Describes the exception inside the handler, because std::current_exception() is null outside
// one. A thrower that returns normally yields an empty PanicInfo, so the caller's comparison
// fails.
PanicInfo caught(const std::function<void()>& thrower) {
  try {
    thrower();
  } catch (...) {
    return describe_panic(std::current_exception(), SourceLocation::current());
  }
  return {};
}

TEST(PanicLog, TheLineNamesTimeThreadPlaceAndMessage) {
  EXPECT_EQ(format_panic_line({"main", "src/app.cpp:12:5", "boom"}, 1'700'000'000'123),
            "[1700000000123] thread 'main' panicked at src/app.cpp:12:5: boom\n");
}

TEST(PanicLog, ThePayloadIsTheExceptionTextOrAMarker) {
  EXPECT_EQ(caught([] { throw std::runtime_error("formatted 42"); }).message, "formatted 42");
  EXPECT_EQ(caught([] { throw std::string("a string"); }).message, "a string");
  // An int carries no text, so the fixed marker stands in for the message.
  EXPECT_EQ(caught([] { throw 7; }).message, "<non-string panic payload>");

  const PanicInfo raised = caught([] { panic("gave up"); });
  EXPECT_EQ(raised.message, "gave up");
  EXPECT_TRUE(raised.location.find("panic_log_test.cpp:") != std::string::npos) << raised.location;
}

TEST(PanicLog, ThreadsAreNamedMainUnnamedOrByTheirName) {
  EXPECT_EQ(current_thread_name(), "main");
  std::string unnamed;
  std::string named;
  // Each join comes before the expectations, so the names are read only after the threads have
  // finished writing them.
  std::thread([&] { unnamed = current_thread_name(); }).join();
  spawn_thread("health-monitor", [&] { named = current_thread_name(); }).join();
  EXPECT_EQ(unnamed, "<unnamed>");
  EXPECT_EQ(named, "health-monitor");
}

TEST(PanicLog, AnExceptionEscapingAThreadBodyLeavesOneLineAndTheProcessGoesOn) {
  const std::string added = lines_added_by([] {
    spawn_thread("stream-worker", [] { throw std::runtime_error("stream broke"); }).join();
  });
  // regex_match must cover the whole added text and `.` does not match a newline, so a second line
  // would fail this too.
  EXPECT_TRUE(std::regex_match(
      added,
      std::regex(R"(\[\d+\] thread 'stream-worker' panicked at .+:\d+:\d+: stream broke\n)")))
      << added;
  EXPECT_EQ(fs::status(panic_log_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(PanicLog, ADirectoryNamedPanicLogIsLeftAlone) {
  const fs::path dir = *platform::app_data_dir();
  const fs::path moved = dir / "panic.log.kept";
  fs::create_directories(dir);
  // Earlier tests may have left a real log here; it is moved aside so that a directory can take
  // its name, and moved back at the end.
  if (fs::exists(panic_log_path())) fs::rename(panic_log_path(), moved);
  fs::create_directory(panic_log_path());
  log_panic({"main", "x.cpp:1:1", "ignored"});
  EXPECT_TRUE(fs::is_directory(panic_log_path()));
  EXPECT_TRUE(fs::is_empty(panic_log_path()));
  fs::remove(panic_log_path());
  if (fs::exists(moved)) fs::rename(moved, panic_log_path());
}

TEST(PanicLog, WithoutADataDirectoryNothingIsWrittenAndNothingFails) {
  // Copied before setenv, which may invalidate what getenv returned; `home` is afterwards only
  // tested for null.
  const std::string xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  const std::string saved_home = home ? home : "";
  ::setenv("XDG_DATA_HOME", "relative", 1);
  ::setenv("HOME", "also-relative", 1);
  log_panic({"main", "x.cpp:1:1", "nowhere to go"});
  // A relative value taken as it stands would have created this folder under the working
  // directory.
  EXPECT_FALSE(fs::exists("relative"));
  ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
}

// A thread started any other way ends the whole program when something escapes its body, as a
// file name that is not UTF-8 once did in the connections reader.
TEST(PanicLog, EveryThreadOfTheProgramStartsThroughTheGuardedStarter) {
  // Matches a construction, such as `std::thread(` or `std::thread worker{`, but not
  // `std::thread::id` or `std::vector<std::thread>`, where no bracket follows.
  const std::regex started(R"(std::(j?thread)\s*(\w+\s*)?[({])");
  std::vector<std::string> unguarded;
  for (const auto& entry : fs::recursive_directory_iterator(KORVALEN_DESKTOP_SOURCE_DIR)) {
    const auto name = entry.path().filename().string();
    // stem() drops the extension, so this skips both panic_log.cpp and panic_log.h.
    if (!entry.is_regular_file() || entry.path().stem() == "panic_log") continue;
    if (!name.ends_with(".cpp") && !name.ends_with(".h")) continue;
    const std::string source = read_text(entry.path());
    for (auto found = std::sregex_iterator(source.begin(), source.end(), started);
         found != std::sregex_iterator(); ++found) {
      unguarded.push_back(entry.path().string() + ": " + found->str());
    }
  }
  EXPECT_TRUE(unguarded.empty()) << ::testing::PrintToString(unguarded);
}

}  // namespace
}  // namespace korvalen::desktop

namespace korvalen::desktop {
namespace {

// EXPECT_DEATH runs each block in a child process, so the hook and the crash stay out of this one,
// while the log file is shared and shows the child's line. GoogleTest runs suites ending in
// DeathTest first, before other tests start threads.
TEST(PanicLogDeathTest, TerminateAndFatalSignalsAreLoggedBeforeTheProcessEnds) {
  const std::string added = lines_added_by([] {
    // The pattern is matched against the child's stderr; the log file is checked separately below.
    EXPECT_DEATH(
        {
          install_panic_hook();
          std::thread([] { throw std::runtime_error("escaped a plain thread"); }).join();
        },
        "escaped a plain thread");
    EXPECT_DEATH(
        {
          install_panic_hook();
          set_current_thread_name("doomed");
          ::raise(SIGSEGV);
        },
        "fatal signal SIGSEGV");
  });
  EXPECT_TRUE(added.find("panicked at") != std::string::npos &&
              added.find(": escaped a plain thread\n") != std::string::npos)
      << added;
  // A signal brings no source position, hence unknown:0:0, but the thread name set just before it
  // is still reported.
  EXPECT_TRUE(added.find("thread 'doomed' panicked at unknown:0:0: fatal signal SIGSEGV\n") !=
              std::string::npos)
      << added;
}

}  // namespace
}  // namespace korvalen::desktop
