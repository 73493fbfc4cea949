/*
 * Checks the manager's state handling without starting a core: states are put in by hand with
 * set_core_state, and the tests look at what comes out. One group compares the JSON and debug
 * texts of a state, another the calls a listener receives. The WaitCoreRunning tests put a manager
 * into an App through AppState and wait on it there, so the manager can be exchanged under the
 * waiter. The rest covers the decision log and emitting a status from a bare App.
 */
#include "engine/engine_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "engine_test_support.h"
#include "korvalen/store/message_language.h"

namespace korvalen::desktop {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::read_text;
using testing::TempDir;
using Phase = CoreState::Phase;

struct SerializeCase {
  CoreState state;
  std::string json;
  std::string debug;
};

TEST(CoreStateText, SerializesAndQuotesEveryVariant) {
  // An empty message is left out of the JSON except for Crashed, which keeps it. The debug text
  // drops the message of Starting and the startFailed flag; it escapes quotes but leaves a newline
  // as it is, where the JSON writes \n.
  const std::vector<SerializeCase> cases = {
      {{Phase::Stopped, ""}, R"({"state":"Stopped"})", "Stopped"},
      {{Phase::Starting, ""}, R"({"state":"Starting"})", "Starting"},
      {{Phase::Starting, "Downloading"},
       R"({"state":"Starting","message":"Downloading"})",
       "Starting"},
      {{Phase::Running, ""}, R"({"state":"Running"})", "Running"},
      {{Phase::Crashed, ""}, R"({"state":"Crashed","message":""})", R"(Crashed(""))"},
      {{Phase::Crashed, "refused", true},
       R"({"state":"Crashed","message":"refused","startFailed":true})",
       R"(Crashed("refused"))"},
      {{Phase::Crashed, "say \"hi\"\n"},
       R"({"state":"Crashed","message":"say \"hi\"\n"})",
       "Crashed(\"say \\\"hi\\\"\n\")"},
  };
  for (const SerializeCase& c : cases) {
    // Compares the dumped text, so key order and spacing count too.
    EXPECT_EQ(serialize_core_state(c.state).dump(), c.json);
    EXPECT_EQ(core_state_debug_text(c.state), c.debug);
  }
}

class EngineManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { store::set_message_language("en"); }
  // The language is not part of the fixture and would otherwise carry over into the next test.
  void TearDown() override { store::set_message_language(""); }

  TempDir dir_;
};

TEST_F(EngineManagerTest, AFreshManagerIsStoppedAndNotifiesOnlyTheCurrentState) {
  auto manager = new_engine_manager(dir_.path() / "mihomo", dir_.path() / "runtime");
  EXPECT_EQ(core_state(*manager), CoreState{});

  std::mutex mutex;
  std::vector<CoreState> seen;
  set_engine_event_sink(*manager, std::make_shared<const StatusListener>([&](const CoreState& s) {
    const std::lock_guard lock(mutex);
    seen.push_back(s);
  }));
  set_core_state(*manager, CoreState{Phase::Starting, ""});
  // Setting an equal state notifies again, hence Starting twice in the expected list.
  set_core_state(*manager, CoreState{Phase::Starting, ""});
  // A notification of a state that is no longer stored reaches nobody.
  notify_status_if_current(*manager, CoreState{Phase::Running, ""});
  set_core_state(*manager, CoreState{Phase::Crashed, "boom"});
  const std::vector<CoreState> expected = {
      {Phase::Starting, ""}, {Phase::Starting, ""}, {Phase::Crashed, "boom"}};
  EXPECT_EQ(seen, expected);

  // A null sink detaches the listener: the Stopped state set next leaves the count at 3.
  set_engine_event_sink(*manager, nullptr);
  set_core_state(*manager, CoreState{});
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(EngineManagerTest, AListenerMayUseTheManagerItIsCalledFrom) {
  auto manager = new_engine_manager(dir_.path() / "mihomo", dir_.path() / "runtime");
  EngineManager& engine = *manager;
  std::atomic<int> calls = 0;
  set_engine_event_sink(engine, std::make_shared<const StatusListener>([&](const CoreState& state) {
                          // No lock of the manager is held while the listener runs.
                          EXPECT_EQ(core_state(engine), state);
                          // Drops the manager's handle of the listener while it is still running,
                          // so whoever calls it must keep it alive until it returns. The second
                          // state below then reaches nobody.
                          set_engine_event_sink(engine, nullptr);
                          ++calls;
                        }));
  set_core_state(engine, CoreState{Phase::Running, ""});
  set_core_state(engine, CoreState{});
  EXPECT_EQ(calls.load(), 1);
}

class WaitCoreRunning : public EngineManagerTest {
 protected:
  void install(std::shared_ptr<EngineManager> manager) {
    AppStateParts parts;
    parts.store.handle.store = store::default_store();
    parts.data_dir = dir_.path();
    parts.engine_manager = std::move(manager);
    app_.manage(std::make_shared<AppState>(app_, std::move(parts)));
  }
  std::shared_ptr<EngineManager> manager_in(CoreState state) {
    auto manager = new_engine_manager(dir_.path() / "mihomo", dir_.path() / "runtime");
    set_core_state(*manager, state);
    return manager;
  }
  App app_;
};

TEST_F(WaitCoreRunning, AnswersAtOnceForSettledStates) {
  install(manager_in(CoreState{Phase::Crashed, "engine said no"}));
  // A crash message comes back unchanged as the error, while Stopped gets a text in the language
  // set at the time of the call.
  EXPECT_EQ(wait_core_running(app_).error(), "engine said no");
  *app_.state<AppState>()->engine_manager.lock() = manager_in(CoreState{});
  EXPECT_EQ(wait_core_running(app_).error(), "Core is stopped");
  store::set_message_language("zh");
  EXPECT_EQ(wait_core_running(app_).error(), "内核已停止");
  *app_.state<AppState>()->engine_manager.lock() = manager_in(CoreState{Phase::Running, ""});
  EXPECT_TRUE(wait_core_running(app_).has_value());
}

TEST_F(WaitCoreRunning, FollowsAManagerSwappedWhileStarting) {
  install(manager_in(CoreState{Phase::Starting, ""}));
  // The first manager stays in Starting for good, so the wait can succeed only by fetching the
  // manager from AppState again.
  std::thread swapper([this] {
    std::this_thread::sleep_for(300ms);
    *app_.state<AppState>()->engine_manager.lock() = manager_in(CoreState{Phase::Running, ""});
  });
  EXPECT_TRUE(wait_core_running(app_).has_value());
  // Reached even if the expectation above fails; destroying a thread that is still joinable would
  // end the process.
  swapper.join();
}

TEST_F(EngineManagerTest, DecisionLogAppendsTimestampedLinesAndRefusesLinks) {
  const auto runtime = dir_.path() / "runtime";
  // Lost without an error while the runtime directory does not exist.
  log_core_decision(runtime, "before");
  std::filesystem::create_directories(runtime);
  log_core_decision(runtime, "ensure: need=mihomo");
  log_core_decision(runtime, "second");
  const std::string text = read_text(runtime / "core-decision.log");
  const auto first_space = text.find(' ');
  ASSERT_NE(first_space, std::string::npos);
  EXPECT_GT(std::stoull(text.substr(0, first_space)), 1'600'000'000'000ull);
  // The length takes in the newline: with a 13-digit timestamp the space is at 13 and the newline
  // at 33, which gives 20 characters, 19 of text and the newline.
  EXPECT_EQ(text.substr(first_space + 1, text.find('\n') - first_space), "ensure: need=mihomo\n");
  EXPECT_TRUE(text.ends_with(" second\n"));
  EXPECT_EQ(text.find("before"), std::string::npos);

  const auto elsewhere = dir_.path() / "elsewhere.log";
  testing::write_file(elsewhere, "keep");
  std::filesystem::remove(runtime / "core-decision.log");
  // The log must be removed first, since a link cannot be created over an existing file. The
  // target exists, so a write that followed the link would show in its text.
  std::filesystem::create_symlink(elsewhere, runtime / "core-decision.log");
  log_core_decision(runtime, "through the link");
  EXPECT_EQ(read_text(elsewhere), "keep");
}

TEST_F(EngineManagerTest, EmittingWithoutAWindowShellIsAnError) {
  App app;
  EXPECT_FALSE(emit_core_status(app, CoreState{}).has_value());
}

}  // namespace
}  // namespace korvalen::desktop
