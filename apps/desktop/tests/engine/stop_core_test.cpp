/*
 * Checks that stopping a core ends the right process, and that the manager's state and the
 * descriptor file agree with the outcome afterwards. The fixture builds a manager over a temporary
 * runtime folder; a test then puts a child process, a bare pid or nothing into the manager's
 * locked state and stops the core. The pid check and the reaper thread are also driven directly,
 * against real processes.
 */
#include "engine/stop_core.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "engine/core_descriptor.h"
#include "engine_test_support.h"
#include "korvalen/platform/process.h"
#include "korvalen/platform/process_inspect.h"
#include "korvalen/store/message_language.h"

namespace korvalen::desktop {
namespace {

using Phase = CoreState::Phase;
using namespace std::chrono_literals;
using testing::eventually;
using testing::TempDir;

// A test engine that runs until killed (it never listens and serves no configuration).
platform::ChildProcess start_idle_engine(const std::filesystem::path& executable,
                                         const std::filesystem::path& dir) {
  // Written anew on each call with the same content, so several engines can share one folder.
  testing::write_file(dir / "idle.yaml", "mixed-port: 0\n");
  platform::SpawnRequest request;
  request.executable = executable;
  request.arguments = {"-d", dir.string(), "-f", (dir / "idle.yaml").string()};
  request.environment = platform::inherited_environment();
  auto child = platform::spawn_process(request);
  // ASSERT_ macros need a function returning void, so a failed start is thrown instead; gtest
  // reports the exception as a failure of the running test.
  if (!child) throw std::runtime_error(child.error().to_string());
  return std::move(*child);
}

class StopCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::set_message_language("en");
    // An engine that ignores SIGTERM cannot be ended by a polite request alone, so a stop that
    // succeeds must have gone further.
    engine_ = testing::install_test_engine(dir_.path() / "bin", "mihomo",
                                           {{"ignore_sigterm", true}, {"never_ready", true}});
    // The same file name in another folder: a comparison by name alone would take it for the
    // expected engine.
    other_ = testing::install_test_engine(dir_.path() / "other", "mihomo");
    std::filesystem::create_directories(runtime_);
    manager_ = new_engine_manager(engine_, runtime_, testing::test_start_settings(dir_.path()));
  }
  void TearDown() override { store::set_message_language(""); }

  // Declared before the members that use it: runtime_ is initialised from its path, and the folder
  // is destroyed only after the manager.
  TempDir dir_;
  std::filesystem::path engine_;
  std::filesystem::path other_;
  std::filesystem::path runtime_ = dir_.path() / "runtime";
  std::shared_ptr<EngineManager> manager_;
};

// With neither child nor pid in the state there is nothing to wait for: the stop succeeds, the old
// crash text is cleared and a descriptor left on disk goes too. stop_requested stays set after the
// stop has returned.
TEST_F(StopCoreTest, NothingRunningStopsAndDeletesTheDescriptor) {
  ASSERT_TRUE(write_core_descriptor_file(runtime_, CoreDescriptor{1, "s", 1, engine_, {}, {}}));
  set_core_state(*manager_, CoreState{Phase::Crashed, "old"});
  EXPECT_TRUE(stop_core_locked(*manager_));
  EXPECT_EQ(core_state(*manager_), CoreState{});
  EXPECT_FALSE(std::filesystem::exists(runtime_ / "core-descriptor.json"));
  const auto record = manager_->state.lock();
  EXPECT_TRUE(record->stop_requested);
  EXPECT_FALSE(record->controller_secret);
}

TEST_F(StopCoreTest, AChildIgnoringSigtermIsStoppedThroughItsPidfd) {
  auto child = start_idle_engine(engine_, dir_.path());
  // Read before the child is moved into the state, since the moved-from object no longer stands
  // for the process.
  const auto pid = static_cast<std::uint32_t>(child.pid());
  {
    // The guard lives only in this block, so the state is unlocked again before the calls below
    // work on the same manager.
    auto record = manager_->state.lock();
    record->child.emplace(std::move(child));
    record->controller_secret = "secret";
  }
  set_core_state(*manager_, CoreState{Phase::Running, ""});
  EXPECT_TRUE(stop_core_locked(*manager_));
  EXPECT_EQ(core_state(*manager_), CoreState{});
  EXPECT_TRUE(pid_has_exited(pid));
  EXPECT_FALSE(manager_->state.lock()->child.has_value());
}

// A true result means the pid no longer stands for a running core, not that something was killed:
// it is also given for another executable or another start time. False means that a live pid could
// not be judged.
TEST_F(StopCoreTest, ARecordedPidIsKilledOnlyWhenItRunsTheExpectedExecutable) {
  auto foreign = start_idle_engine(other_, dir_.path());
  const auto foreign_pid = static_cast<std::uint32_t>(foreign.pid());
  // Another executable: treated as gone and never signalled.
  EXPECT_TRUE(kill_verified_pid(foreign_pid, engine_));
  // No expected executable: a live pid is never signalled.
  EXPECT_FALSE(kill_verified_pid(foreign_pid, std::nullopt));
  // Still alive after both calls, although the first one returned true.
  EXPECT_FALSE(pid_has_exited(foreign_pid));

  auto ours = start_idle_engine(engine_, dir_.path());
  const auto our_pid = static_cast<std::uint32_t>(ours.pid());
  // The expected executable, but started at another moment: a reused pid, never signalled.
  const std::uint64_t started = platform::process_start_time(our_pid).value();
  EXPECT_TRUE(kill_verified_pid(our_pid, engine_, started + 1));
  EXPECT_FALSE(pid_has_exited(our_pid));
  EXPECT_TRUE(kill_verified_pid(our_pid, engine_, started));
  // The kill is confirmed through the process handle: an exit status must arrive within 30 s.
  EXPECT_TRUE(ours.wait_until(std::chrono::steady_clock::now() + 30s).value().has_value());
  EXPECT_FALSE(pid_has_exited(foreign_pid));
}

// A live pid without an expected executable cannot be tied to the core, so it is left alone and
// the stop fails. Descriptor and core_pid both stay, because a later attempt needs them to find
// the process again.
TEST_F(StopCoreTest, AnUnverifiableRecordedPidKeepsTheDescriptorAndCrashes) {
  auto foreign = start_idle_engine(other_, dir_.path());
  const auto pid = static_cast<std::uint32_t>(foreign.pid());
  ASSERT_TRUE(write_core_descriptor_file(runtime_, CoreDescriptor{1, "s", pid, {}, {}, {}}));
  manager_->state.lock()->core_pid = pid;  // no expected executable
  EXPECT_FALSE(stop_core_locked(*manager_));
  EXPECT_EQ(core_state(*manager_),
            (CoreState{Phase::Crashed,
                       "Could not verify core process exit; descriptor preserved for retry"}));
  EXPECT_TRUE(std::filesystem::exists(runtime_ / "core-descriptor.json"));
  EXPECT_EQ(manager_->state.lock()->core_pid, pid);
  EXPECT_FALSE(pid_has_exited(pid));
}

TEST_F(StopCoreTest, TheReaperClosesChildrenOnceTheyExitAndEnds) {
  auto list = std::make_shared<ReaperList>();
  auto first = start_idle_engine(engine_, dir_.path());
  auto second = start_idle_engine(engine_, dir_.path());
  const auto first_pid = first.pid();
  list->lock()->push_back(std::move(first));
  list->lock()->push_back(std::move(second));
  // Started only when both children are in the list: the thread ends on an empty list, so an
  // earlier start could finish before the first push.
  std::thread reaper(reap_exited_children, list);
  (void)list->lock()->front().send_signal(SIGKILL);
  // The removal happens in the reaper's thread, so it is polled for; each probe takes the lock
  // briefly and leaves the reaper room to work.
  EXPECT_TRUE(eventually([&] { return list->lock()->size() == 1; }));
  EXPECT_NE(list->lock()->front().pid(), first_pid);
  (void)list->lock()->front().send_signal(SIGKILL);
  reaper.join();  // ends once the list is empty
  EXPECT_TRUE(list->lock()->empty());
}

}  // namespace
}  // namespace korvalen::desktop
