/*
 * Tests a watch that tells whether a given process has ended, for processes the watcher need not
 * own. A watch is opened on a pid, optionally with the executable and start time expected behind
 * it, and ended_within then waits up to a limit. The tests use a sleeping child that ends only
 * when killed, so an early "ended" can come only from an identity that does not match.
 */
#include "korvalen/platform/process_end_watch.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "korvalen/platform/process.h"
#include "korvalen/platform/process_inspect.h"

namespace korvalen::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ChildProcess start_sleeper() {
  SpawnRequest request;
  request.executable = "/bin/sleep";
  request.arguments = {"600"};
  auto child = spawn_process(request);
  EXPECT_TRUE(child.has_value()) << child.error().to_string();
  return std::move(*child);
}

std::uint32_t pid_of(const ChildProcess& child) { return static_cast<std::uint32_t>(child.pid()); }

// Resolved because /bin/sleep may be reached through links, while Linux reports a running
// process's executable by its real path.
fs::path sleep_image() { return fs::canonical("/bin/sleep"); }

TEST(ProcessEndWatch, SeesTheEndAtOnceAndNothingWhileItRuns) {
  ChildProcess child = start_sleeper();
  const auto started = process_start_time(pid_of(child));
  ASSERT_TRUE(started.has_value());
  ProcessEndWatch watch = ProcessEndWatch::open(pid_of(child), sleep_image(), *started);
  EXPECT_TRUE(watch.through_pidfd());
  EXPECT_FALSE(watch.ended_within(100ms));

  ASSERT_TRUE(child.send_signal(SIGKILL).has_value());
  // Not reaped: the zombie counts as ended.
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(watch.ended_within(5s));
  // The limit above is 5 s, so staying below 1 s shows that the wait was woken by the end and did
  // not run to its timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 1s) << "the pidfd said so at once";
  EXPECT_TRUE(watch.ended_within(0ms));
}

TEST(ProcessEndWatch, AnotherProcessUnderTheSamePidHasEnded) {
  ChildProcess child = start_sleeper();
  const std::uint64_t started = process_start_time(pid_of(child)).value();
  const struct {
    const char* what;
    std::optional<fs::path> expected;
    // The start time tells apart two processes that got the same pid one after the other; a
    // difference of 1, as in started + 1, is already another process.
    std::optional<std::uint64_t> start_time;
    bool ended;
  } cases[] = {
      {"the process meant", sleep_image(), started, false},
      {"no identity to compare", std::nullopt, std::nullopt, false},
      {"another start time", sleep_image(), started + 1, true},
      {"another executable", fs::path("/bin/true"), started, true},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.what);
    // The child runs through all rows, and the zero limit makes this a pure check of the identity
    // given.
    ProcessEndWatch watch = ProcessEndWatch::open(pid_of(child), entry.expected, entry.start_time);
    EXPECT_EQ(watch.ended_within(0ms), entry.ended);
  }
  // Pid 0 names no process that could be watched, so it counts as ended even with nothing to
  // compare.
  EXPECT_TRUE(ProcessEndWatch::open(0, std::nullopt, std::nullopt).ended_within(0ms));
}

// The desktop watches the root core as an ordinary user: the watch needs no right over the
// process, and its executable, which such a user may not read, is left to the start time.
TEST(ProcessEndWatch, AnotherUsersProcessIsWatchedWithoutAnyRightOverIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to watch a process as another user";
  ChildProcess child = start_sleeper();
  const std::uint64_t started = process_start_time(pid_of(child)).value();
  // The pipe makes the parent wait until the watch is open, so that the kill cannot come before
  // it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t watcher = ::fork();
  ASSERT_GE(watcher, 0);
  if (watcher == 0) {
    ::close(ready[0]);
    // The group goes first, because after setuid the process may no longer change it. The exit
    // codes 2 to 5 tell which step failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ProcessEndWatch watch = ProcessEndWatch::open(pid_of(child), sleep_image(), started);
    if (!watch.through_pidfd() || watch.ended_within(0ms)) ::_exit(3);
    if (::write(ready[1], "r", 1) != 1) ::_exit(5);
    ::_exit(watch.ended_within(10s) ? 0 : 4);
  }
  ::close(ready[1]);
  char byte = 0;
  // A watcher that exits early closes the last write end, so this read returns 0 and the test
  // fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the watcher did not start watching";
  ::close(ready[0]);
  ASSERT_TRUE(child.send_signal(SIGKILL).has_value());
  int status = 0;
  ASSERT_EQ(::waitpid(watcher, &status, 0), watcher);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace korvalen::platform
