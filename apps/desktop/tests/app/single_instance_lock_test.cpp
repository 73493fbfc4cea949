/*
 * Checks that a data directory can be taken by one process at a time and that a refusal tells the
 * user why. A lock held by one process has to be tried from another, so the parameterised test
 * spawns this same binary again with a filter that selects one child test. Directory and language
 * travel to the child in environment variables, and its answer comes back in a file inside the
 * directory. The last test forks instead, to get a live process that is named in app.pid but holds
 * no lock.
 */
#include "app/single_instance_lock.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/shell_test_support.h"
#include "korvalen/store/message_language.h"

extern char** environ;

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;

constexpr const char* kChildDirVariable = "KORVALEN_TEST_LOCK_CHILD_DIR";
constexpr const char* kChildLangVariable = "KORVALEN_TEST_LOCK_CHILD_LANG";

// Runs this test binary again as a second process that tries to take the lock of `dir` and
// writes what it got into `dir`/child-result.
std::string run_second_process(const fs::path& dir, const std::string& lang) {
  std::vector<std::string> env_texts;
  for (char** entry = environ; *entry != nullptr; ++entry) env_texts.emplace_back(*entry);
  env_texts.push_back(std::string(kChildDirVariable) + "=" + dir.string());
  env_texts.push_back(std::string(kChildLangVariable) + "=" + lang);
  // The pointers are taken only after env_texts has stopped growing. A later push_back could move
  // the strings and leave earlier entries of env dangling.
  std::vector<char*> env;
  for (std::string& text : env_texts) env.push_back(text.data());
  env.push_back(nullptr);

  std::string program = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=SingleInstanceLockChild.TakeTheLock";
  char* argv[] = {program.data(), filter.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, env.data()), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child truncates child-result each time it opens it, so repeated calls with the same
  // directory don't mix answers.
  return read_text(dir / "child-result");
}

// The second process's side; skipped when the test binary runs normally.
TEST(SingleInstanceLockChild, TakeTheLock) {
  const char* dir = std::getenv(kChildDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the second process of a lock test";
  // The child builds the refusal text itself, so it must have its language set before it tries the
  // lock.
  if (const char* lang = std::getenv(kChildLangVariable)) store::set_message_language(lang);
  // The lock stays in this variable until the test body ends, so the result is written while it is
  // still held.
  auto lock = acquire_single_instance_lock(dir);
  std::ofstream(fs::path(dir) / "child-result")
      << (lock ? std::string("acquired") : "refused: " + lock.error().text);
}

struct SecondInstanceCase {
  std::string lang;
  std::string refusal;
  std::string holder_alive;  // with "{}" for the holder's pid
};

class SecondInstance : public ::testing::TestWithParam<SecondInstanceCase> {};

TEST_P(SecondInstance, IsRefusedWhileTheFirstHoldsTheLock) {
  TempDir dir;
  auto first = acquire_single_instance_lock(dir.path());
  ASSERT_TRUE(first);
  ASSERT_TRUE(write_pid_file(dir.path()));
  EXPECT_EQ(read_text(dir.path() / "app.pid"), std::to_string(::getpid()));

  // While the lock is held the refusal carries no pid, although app.pid already names this live
  // process.
  EXPECT_EQ(run_second_process(dir.path(), GetParam().lang), "refused: " + GetParam().refusal);

  // Released, but app.pid still names a live process of this program: still refused.
  first->release();
  std::string alive = GetParam().holder_alive;
  alive.replace(alive.find("{}"), 2, std::to_string(::getpid()));
  EXPECT_EQ(run_second_process(dir.path(), GetParam().lang), "refused: " + alive);

  // As after the exit clean-up, which deletes app.pid before the lock goes.
  fs::remove(dir.path() / "app.pid");
  EXPECT_EQ(run_second_process(dir.path(), GetParam().lang), "acquired");
}

INSTANTIATE_TEST_SUITE_P(
    Languages, SecondInstance,
    ::testing::Values(
        SecondInstanceCase{
            "en", "Another Korvalen instance is already running or starting",
            "Another Korvalen instance is running (pid {}); exit it before launching"},
        SecondInstanceCase{"zh-CN", "另一个 Korvalen 实例正在运行或启动",
                           "另一个 Korvalen 实例正在运行 (pid {})，退出它后再启动"}));

TEST(SingleInstanceLock, ALiveHolderNamedInThePidFileIsNamedInTheRefusal) {
  TempDir dir;
  // The forked child runs the same executable, so its pid passes for a live instance. It only
  // sleeps and never takes the lock, which leaves app.pid as the sole reason for the refusals
  // below.
  const pid_t holder = ::fork();
  if (holder == 0) {
    for (;;) ::pause();
  }
  std::ofstream(dir.path() / "app.pid") << holder;
  for (const auto& [lang, text] : std::vector<std::pair<std::string, std::string>>{
           {"en", "Another Korvalen instance is running (pid " + std::to_string(holder) +
                      "); exit it before launching"},
           {"zh",
            "另一个 Korvalen 实例正在运行 (pid " + std::to_string(holder) + ")，退出它后再启动"}}) {
    store::set_message_language(lang);
    auto refused = acquire_single_instance_lock(dir.path());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().another_instance);
    EXPECT_EQ(refused.error().text, text);
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // The file app.pid still names the holder, but that process has been killed and reaped by now. A
  // pid without a live process must not block the next start.
  EXPECT_TRUE(acquire_single_instance_lock(dir.path()));
  store::set_message_language("");
}

}  // namespace
}  // namespace korvalen::desktop
