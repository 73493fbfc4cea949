// A child whose death signal follows the process, not the thread that asked for it: the thread
// may end (a worker, a readiness probe) and the child runs on; the process ends and the child
// gets its signal; the process replaces its image and the child stays, now a child of the new
// image, which still takes it along when it ends. And a process that ends its children before
// it ends itself, so that none outlives it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../support/shell_request.h"
#include "korvalen/platform/process.h"
#include "korvalen/platform/process_inspect.h"
#include "korvalen/platform/unique_fd.h"

namespace korvalen::platform {
namespace {

using std::chrono::steady_clock;
using testing::shell;

constexpr auto kDeadline = std::chrono::seconds(30);

bool thread_has_gone(pid_t tid) {
  return !std::filesystem::exists("/proc/self/task/" + std::to_string(tid));
}

// Spawns `request` from a thread that ends right after; the child, once that thread has gone
// (the kernel has sent the death signal by then, if it sends one).
std::optional<ChildProcess> spawn_from_ending_thread(const SpawnRequest& request) {
  std::optional<ChildProcess> child;
  pid_t tid = 0;
  std::thread spawner([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    auto started = spawn_process(request);
    if (started) child.emplace(std::move(*started));
  });
  spawner.join();
  const auto deadline = steady_clock::now() + kDeadline;
  while (!thread_has_gone(tid) && steady_clock::now() < deadline) std::this_thread::yield();
  return child;
}

// Ends once `pid` has ended, or at the deadline; false then.
bool wait_for_end(pid_t pid) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) return errno == ESRCH;
  pollfd ended{pidfd.get(), POLLIN, 0};
  return ::poll(&ended, 1, static_cast<int>(kDeadline.count() * 1000)) > 0;
}

void write_pid(const std::filesystem::path& file, pid_t pid) { std::ofstream(file) << pid; }

// The pid the death-test child left in `file`, which goes.
pid_t take_pid(const std::filesystem::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  std::filesystem::remove(file);
  return pid;
}

// The same path in the test and in its death-test child, which runs the test again from its
// start in a process of its own and finds the test's path in the environment it inherited.
std::filesystem::path scratch_file(const char* name) {
  if (const char* inherited = std::getenv(name)) return inherited;
  const auto path = std::filesystem::temp_directory_path() /
                    (std::string(name) + "-" + std::to_string(::getpid()));
  ::setenv(name, path.c_str(), 1);
  return path;
}

// A sleeping child whose death signal (SIGKILL) follows the process, started from a thread that
// has ended and let go of, its pid written to `pid_file` for the test that outlives this process
// (a death-test child); 0 when it could not be started.
pid_t sleeper_from_ending_thread(const std::filesystem::path& pid_file) {
  SpawnRequest request;
  request.executable = "/bin/sleep";
  request.arguments = {"60"};
  request.parent_death_signal = SIGKILL;
  request.death_signal_follows_process = true;
  std::optional<ChildProcess> child = spawn_from_ending_thread(request);
  if (!child) return 0;
  const pid_t pid = child->pid();
  write_pid(pid_file, pid);
  child->disown();
  return pid;
}

TEST(DeathSignalTest, AChildRunsOnWhenTheThreadThatStartedItEnds) {
  // SIGUSR1 as the death signal, SIGUSR2 as a probe sent after the thread has gone: the shell
  // runs the traps of pending signals lowest first, so a death signal sent before the probe
  // always wins (and one that came before the traps were set ends the shell by itself).
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd ready(ends[0]);
  UniqueFd ready_write(ends[1]);
  SpawnRequest request =
      shell("trap 'exit 3' USR1; trap 'exit 0' USR2; echo ready; while :; do sleep 0.05; done");
  request.descriptors = {{1, ready_write.get()}};
  request.parent_death_signal = SIGUSR1;
  request.death_signal_follows_process = true;
  std::optional<ChildProcess> child = spawn_from_ending_thread(request);
  ASSERT_TRUE(child.has_value());
  ready_write.reset();
  char line[6] = {};
  ASSERT_EQ(::read(ready.get(), line, sizeof line), 6);
  ASSERT_TRUE(child->send_signal(SIGUSR2).has_value());
  const auto status = child->wait_until(steady_clock::now() + kDeadline);
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ(**status, ExitStatus::exited(0)) << "the child got its death signal";
}

TEST(DeathSignalTest, AChildGetsItsSignalWhenTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto pid_file = scratch_file("KV_DEATH_SIGNAL_PID_FILE");
  EXPECT_EXIT(
      {
        if (sleeper_from_ending_thread(pid_file) == 0) ::_exit(2);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const pid_t pid = take_pid(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wait_for_end(pid)) << "the child outlived the process";
}

TEST(DeathSignalTest, AReplacedImageKeepsTheChildrenAndTakesThemAlongWhenItEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto pid_file = scratch_file("KV_KEPT_CHILD_PID_FILE");
  EXPECT_EXIT(
      {
        const pid_t pid = sleeper_from_ending_thread(pid_file);
        if (pid == 0) ::_exit(2);
        // The new image reports the state of the child it was handed: sleeping, not killed.
        (void)replace_image_keeping_children(
            "/bin/sh", {"-c", "echo \"kept child: $(cut -d' ' -f3 /proc/" + std::to_string(pid) +
                                  "/stat)\" >&2"});
        ::_exit(3);
      },
      ::testing::ExitedWithCode(0), "kept child: S");
  const pid_t pid = take_pid(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wait_for_end(pid)) << "the child outlived the image it was handed to";
}

// A helper process of a library that does not end when told (its parent went): ending the
// children waits for those that end by themselves and kills the others. In a process of its own,
// whose only children are these.
TEST(EndChildrenTest, ChildrenThatDoNotEndInTimeAreKilledAndWaitedFor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto lingering = spawn_process(shell("exec sleep 60"));
        auto ending = spawn_process(shell("exec sleep 0.1"));
        if (!lingering || !ending) ::_exit(2);
        const pid_t lingering_pid = lingering->pid();
        const pid_t ending_pid = ending->pid();
        lingering->disown();
        ending->disown();
        end_children(std::chrono::milliseconds(2000), std::chrono::milliseconds(kDeadline));
        std::fprintf(
            stderr, "lingering %s, ending %s\n",
            process_has_ended(static_cast<std::uint32_t>(lingering_pid)) ? "ended" : "runs",
            process_has_ended(static_cast<std::uint32_t>(ending_pid)) ? "ended" : "runs");
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "lingering ended, ending ended");
}

}  // namespace
}  // namespace korvalen::platform
