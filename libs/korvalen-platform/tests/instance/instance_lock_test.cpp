/*
 * Tests the lock that keeps a data directory to one running instance. It covers the parsing of pid
 * text, the check that a pid belongs to a live process of the same program, and lock_data_dir,
 * which can refuse either because the lock is held or because app.pid names a live holder. Child
 * supplies real processes for this: a fork of the test program counts as the same program, a
 * spawned sleep as a foreign one. Each lock test has a temporary directory of its own.
 */
#include "korvalen/platform/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

extern char** environ;

namespace korvalen::platform {
namespace {

namespace fs = std::filesystem;

struct PidCase {
  std::string content;
  std::optional<std::uint32_t> pid;
};

class PidFile : public ::testing::TestWithParam<PidCase> {};

TEST_P(PidFile, NamesAHolderOnlyForAPositiveDecimalNumber) {
  EXPECT_EQ(parse_pid_file(GetParam().content), GetParam().pid);
}

// One leading plus is accepted, two are not. The upper bound is that of std::uint32_t: 4294967295
// still parses, while 4294967296 gives no value instead of wrapping to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, PidFile,
    ::testing::Values(PidCase{"1234", 1234}, PidCase{"  1234 \n", 1234}, PidCase{"+1234", 1234},
                      PidCase{"\xE3\x80\x80"
                              "77\xC2\xA0",
                              77},
                      PidCase{"-1234", std::nullopt}, PidCase{"12a4", std::nullopt},
                      PidCase{"0", std::nullopt}, PidCase{"", std::nullopt},
                      PidCase{"4294967296", std::nullopt}, PidCase{"4294967295", 4294967295u},
                      PidCase{"\xFF"
                              "12",
                              std::nullopt},
                      PidCase{"++1", std::nullopt}));

// A child process that waits until it is killed; reaped by the destructor.
class Child {
 public:
  // A fork of this test program: the same executable as the caller.
  static Child fork_of_self() {
    const pid_t pid = ::fork();
    // The forked child must never return from here, or it would run the remaining tests a second
    // time.
    if (pid == 0) {
      for (;;) ::pause();
    }
    return Child(pid);
  }
  static Child spawn(const char* program, const char* argument) {
    pid_t pid = -1;
    // posix_spawnp wants non-const argument pointers and a null pointer as the end of the list.
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};
    EXPECT_EQ(::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ), 0);
    return Child(pid);
  }
  // The source is left with -1, so that just one of the two objects kills and reaps the process.
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ~Child() {
    // Besides skipping a moved-from or reaped child, this keeps kill away from -1 and 0, which
    // address every process the caller may signal and the caller's own process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap();
  }
  // Kills the child without reaping it: it stays a zombie until the destructor.
  void kill_keeping_zombie() {
    ::kill(pid_, SIGKILL);
    // WNOWAIT waits for the end but leaves the child waitable, so on return it is certain to be a
    // zombie and can still be reaped later.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  void reap() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the pid may be given to another process, so the destructor must not signal it.
    // A caller that still needs the number has to read pid() first.
    pid_ = -1;
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

TEST(LiveInstance, OnlyALiveProcessOfTheSameProgramCounts) {
  Child same = Child::fork_of_self();
  Child other = Child::spawn("sleep", "30");
  // The spawned program may still be ourselves for a moment, until its exec runs.
  for (int i = 0; i < 500 && is_live_instance(other.pid()); ++i) ::usleep(10'000);

  EXPECT_TRUE(is_live_instance(same.pid()));
  EXPECT_FALSE(is_live_instance(other.pid()));
  EXPECT_FALSE(is_live_instance(0));
  // Far above any pid Linux hands out, and negative once narrowed to a 32-bit pid_t: 4000000000 -
  // 4294967296 = -294967296.
  EXPECT_FALSE(is_live_instance(4'000'000'000u));

  Child zombie = Child::fork_of_self();
  zombie.kill_keeping_zombie();
  EXPECT_FALSE(is_live_instance(zombie.pid()));
  // Saved before reap(), which resets the pid. From then on no process entry is left, unlike the
  // zombie case just above.
  const std::uint32_t gone = zombie.pid();
  zombie.reap();
  EXPECT_FALSE(is_live_instance(gone));
}

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvalen-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write_pid(const std::string& text) { std::ofstream(dir_ / "app.pid") << text; }

  fs::path dir_;
};

TEST_F(InstanceLockTest, ASecondLockIsRefusedUntilTheFirstIsReleased) {
  auto first = lock_data_dir(dir_);
  ASSERT_TRUE(first);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "app.lock"));
  // The mask leaves out the set-id and sticky bits; what remains must be exactly 0600.
  EXPECT_EQ(fs::status(dir_ / "app.lock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Both attempts come from this one process. A plain fcntl record lock would not refuse the
  // second by itself, since such locks belong to the process.
  auto second = lock_data_dir(dir_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(std::holds_alternative<LockHeldElsewhere>(second.error()));

  first->release();
  EXPECT_TRUE(lock_data_dir(dir_));
}

TEST_F(InstanceLockTest, TheLockIsNotInheritedByChildProcesses) {
  auto lock = lock_data_dir(dir_);
  ASSERT_TRUE(lock);
  EXPECT_NE(::fcntl(lock->native_handle(), F_GETFD) & FD_CLOEXEC, 0);

  // Were the descriptor inherited, the child would keep the directory locked after we let go.
  Child child = Child::spawn("sleep", "30");
  lock->release();
  EXPECT_TRUE(lock_data_dir(dir_));
}

TEST_F(InstanceLockTest, ALiveHolderNamedInThePidFileIsRefused) {
  Child holder = Child::fork_of_self();
  // Nobody holds app.lock here, so the refusal can come only from the pid file.
  write_pid(std::to_string(holder.pid()));
  auto refused = lock_data_dir(dir_);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(std::holds_alternative<LockHolderAlive>(refused.error()));
  EXPECT_EQ(std::get<LockHolderAlive>(refused.error()).pid, holder.pid());
  // The refusal let go of the lock.
  EXPECT_FALSE(std::holds_alternative<LockHeldElsewhere>(lock_data_dir(dir_).error()));
}

TEST_F(InstanceLockTest, AStaleOrForeignPidDoesNotBlockTheStart) {
  Child foreign = Child::spawn("sleep", "30");
  // Waits up to 5 s, 500 rounds of 10 ms, because a child that has not reached its exec would
  // still count as a live holder.
  for (int i = 0; i < 500 && is_live_instance(foreign.pid()); ++i) ::usleep(10'000);
  // Three pids that must not block: a live process of another program, text that is no number, and
  // the caller's own pid, which is live and of the same program but no rival. The lock taken in
  // one round is a temporary and is gone before the next.
  for (const std::string& content :
       {std::to_string(foreign.pid()), std::string("garbage"), std::to_string(::getpid())}) {
    write_pid(content);
    EXPECT_TRUE(lock_data_dir(dir_)) << content;
  }
}

TEST_F(InstanceLockTest, AMissingDirectoryIsAnIoError) {
  // The lock does not create the directory; its absence comes back as NotFound.
  auto result = lock_data_dir(dir_ / "missing");
  ASSERT_FALSE(result);
  ASSERT_TRUE(std::holds_alternative<IoError>(result.error()));
  EXPECT_EQ(std::get<IoError>(result.error()).kind(), IoErrorKind::NotFound);
}

}  // namespace
}  // namespace korvalen::platform
