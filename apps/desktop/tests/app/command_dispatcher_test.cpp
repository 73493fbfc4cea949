/*
 * Drives the command dispatcher from outside: tests register handlers, submit calls with a window
 * label, JSON arguments and an origin, and compare the JSON that comes back through a reply
 * callback. The cases cover refusals before a handler runs, argument decoding, handlers that
 * throw, and the split between commands run one after another on a single thread and deferred ones
 * run on workers. Further tests look at failed thread starts, memory held after a call, and a real
 * command reading the managed application state. Handlers often capture a test's locals by
 * reference, so those tests wait for the replies before returning.
 */
#include "app/command_dispatcher.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../engine/engine_test_support.h"
#include "../support/heap_churn.h"
#include "../support/sanitizer.h"
#include "../support/shell_test_support.h"
#include "app/app_state.h"
#include "app/freed_memory.h"
#include "app/panic_log.h"
#include "app/semaphore.h"
#include "commands/engine/shell_commands.h"
#include "engine/engine_manager.h"
#include "korvalen/platform/data_dir.h"
#include "korvalen/store/message_language.h"

namespace korvalen::desktop {
namespace {

using testing::call;
using testing::quoted;
using testing::read_text;

// The dispatcher is built on the app, so the app is declared first: it is constructed before the
// dispatcher and destroyed after it. The message language is set outside both objects and would
// carry over between tests, hence SetUp fixes English, which the expected texts rely on.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override { store::set_message_language("en"); }
  void TearDown() override { store::set_message_language(""); }

  App app_;
  CommandDispatcher dispatcher_{app_};
};

struct RejectionCase {
  std::string name;
  CommandOrigin origin;
  std::string text;
};

class DispatcherRejection : public Dispatcher,
                            public ::testing::WithParamInterface<RejectionCase> {};

TEST_P(DispatcherRejection, AnswersWithTheShellText) {
  ASSERT_TRUE(dispatcher_.register_command(
      "list_profiles", [](CommandContext&, CommandArgs&) -> CommandResult { return "listed"; }));
  // A promise can only be moved; sharing it keeps the callback copyable and the promise alive
  // until the reply is delivered. The wait on its future has no time limit, so a call that is
  // never answered hangs the test instead of failing it.
  auto promise = std::make_shared<std::promise<CommandReply>>();
  dispatcher_.submit({GetParam().name, "main", nullptr, "{}",
                      [promise](CommandReply reply) { promise->set_value(reply); },
                      GetParam().origin});
  const CommandReply reply = promise->get_future().get();
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.json, quoted(GetParam().text));
}

// Names match exactly: a capital letter or a trailing space is enough for "not found", and the
// name is echoed unchanged, which gives the double space in the third text. Origin counts
// separately, since list_profiles is registered by the test and still refused to a Remote caller.
// The two plugin:event|listen rows show the order of checks: Remote stops at the ACL, Local gets
// past it and fails only because no such plugin is there.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatcherRejection,
    ::testing::Values(
        RejectionCase{"no_such_command", CommandOrigin::Local, "Command no_such_command not found"},
        RejectionCase{"List_profiles", CommandOrigin::Local, "Command List_profiles not found"},
        RejectionCase{"list_profiles ", CommandOrigin::Local, "Command list_profiles  not found"},
        // In the table, but no subsystem has registered it yet: never a fake success.
        RejectionCase{"set_engine", CommandOrigin::Local, "Command set_engine not found"},
        RejectionCase{"list_profiles", CommandOrigin::Remote,
                      "Command list_profiles not allowed by ACL"},
        // Platform commands: the window grants decide first.
        RejectionCase{"plugin:window|close", CommandOrigin::Local,
                      "Command plugin:window|close not allowed by ACL"},
        RejectionCase{"plugin:autostart|enable", CommandOrigin::Local,
                      "Command plugin:autostart|enable not allowed by ACL"},
        RejectionCase{"plugin:event|listen", CommandOrigin::Remote,
                      "Command plugin:event|listen not allowed by ACL"},
        RejectionCase{"plugin:event|listen", CommandOrigin::Local, "plugin event not found"},
        RejectionCase{"plugin:updater|check", CommandOrigin::Local, "plugin updater not found"}));

// Registration reports a name outside the table by returning false and stores nothing, so the
// later call is answered like that of any unknown command.
TEST_F(Dispatcher, RegistersOnlyNamesOfTheCommandTable) {
  EXPECT_FALSE(dispatcher_.register_command(
      "made_up_command", [](CommandContext&, CommandArgs&) -> CommandResult { return nullptr; }));
  EXPECT_EQ(call(dispatcher_, "made_up_command").json, quoted("Command made_up_command not found"));
}

struct ArgumentCase {
  std::string arguments;
  bool ok;
  std::string answer;
};

class DispatcherArguments : public Dispatcher,
                            public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(DispatcherArguments, DecodeCamelCaseKeysWithTheReaderMessages) {
  dispatcher_.register_command(
      "set_profile_interval", [](CommandContext&, CommandArgs& args) -> CommandResult {
        // Arguments are read one by one and the first failure ends the handler with that error as
        // the reply. With several bad arguments the order of these reads therefore decides which
        // one is reported: empty input names `id`, not `intervalMin`.
        const std::string id = KV_TRY(args.required<std::string>("id"));
        const std::uint32_t minutes = KV_TRY(args.required<std::uint32_t>("intervalMin"));
        const std::optional<std::string> note = KV_TRY(args.optional<std::string>("note"));
        // The "-" makes an absent note visible in the answer; a missing key and an explicit null
        // both end up here.
        return CommandValue{{"id", id}, {"minutes", minutes}, {"note", note.value_or("-")}};
      });
  const CommandReply reply = call(dispatcher_, "set_profile_interval", GetParam().arguments);
  EXPECT_EQ(reply.ok, GetParam().ok);
  EXPECT_EQ(reply.json, GetParam().answer);
}

// The column in a message is that of the bad value's last character, counted from 1. In
// {"id":"p1","intervalMin":-1} the minus sign is character 26 and the digit 27, so 27 is reported;
// null in the same place spans 26 to 29 and gives 29. Key order and unknown keys such as "extra"
// make no difference.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatcherArguments,
    ::testing::Values(
        ArgumentCase{R"({"id":"p1","intervalMin":30})", true,
                     R"({"id":"p1","minutes":30,"note":"-"})"},
        ArgumentCase{R"({"intervalMin":30,"id":"p1","note":null,"extra":1})", true,
                     R"({"id":"p1","minutes":30,"note":"-"})"},
        ArgumentCase{R"({"intervalMin":30})", false,
                     quoted("invalid args `id` for command `set_profile_interval`: command "
                            "set_profile_interval missing required key id")},
        ArgumentCase{"", false,
                     quoted("invalid args `id` for command `set_profile_interval`: command "
                            "set_profile_interval missing required key id")},
        ArgumentCase{R"({"id":5,"intervalMin":30})", false,
                     quoted("invalid args `id` for command `set_profile_interval`: invalid type: "
                            "integer `5`, expected a string at line 1 column 7")},
        ArgumentCase{R"({"id":"p1","intervalMin":-1})", false,
                     quoted("invalid args `intervalMin` for command `set_profile_interval`: "
                            "invalid value: integer `-1`, expected u32 at line 1 column 27")},
        ArgumentCase{R"({"id":"p1","intervalMin":null})", false,
                     quoted("invalid args `intervalMin` for command `set_profile_interval`: "
                            "invalid type: null, expected u32 at line 1 column 29")},
        ArgumentCase{R"({"id":"p1","intervalMin":1,"note":7})", false,
                     quoted("invalid args `note` for command `set_profile_interval`: invalid "
                            "type: integer `7`, expected a string at line 1 column 35")}));

std::string panic_log_text() { return read_text(*platform::app_data_dir() / "panic.log"); }

struct PanicCase {
  std::string command;  // a synchronous and a deferred one
  std::string lang;
  std::string answer;
  std::string thread;
};

class DispatcherPanic : public Dispatcher, public ::testing::WithParamInterface<PanicCase> {};

// The exception must become an ordinary failed reply and a log entry, while the thread that ran
// the handler, or its successor, goes on serving calls.
TEST_P(DispatcherPanic, AThrowingCommandIsAnsweredLoggedAndTheDispatcherGoesOn) {
  store::set_message_language(GetParam().lang);
  dispatcher_.register_command(GetParam().command,
                               [](CommandContext&, CommandArgs&) -> CommandResult {
                                 throw std::runtime_error("store exploded");
                               });
  dispatcher_.register_command(
      "core_mode", [](CommandContext&, CommandArgs&) -> CommandResult { return "rule"; });
  // The log is shared by the cases and grows, so its length is noted first and only the text added
  // after it is searched. Reading it straight after the reply also requires the entry to be
  // written before the answer is sent.
  const std::size_t logged_before = panic_log_text().size();

  const CommandReply reply = call(dispatcher_, GetParam().command);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.json, quoted(GetParam().answer));
  const std::string logged = panic_log_text().substr(logged_before);
  EXPECT_NE(logged.find("thread '" + GetParam().thread + "' panicked at "), std::string::npos)
      << logged;
  EXPECT_NE(logged.find(": store exploded\n"), std::string::npos) << logged;

  // Both paths still answer afterwards, and the failing command can be called again.
  EXPECT_EQ(call(dispatcher_, "core_mode").json, quoted("rule"));
  EXPECT_EQ(call(dispatcher_, GetParam().command).json, quoted(GetParam().answer));
}

// The thread name shows which path ran the handler: list_profiles on the dispatcher's own thread,
// update_profile on a worker. The message language changes the wording around the exception text,
// not the text itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatcherPanic,
    ::testing::Values(PanicCase{"list_profiles", "en",
                                "Command list_profiles ended abnormally: store exploded",
                                "command-dispatcher"},
                      PanicCase{"update_profile", "en",
                                "Command update_profile ended abnormally: store exploded",
                                "command-worker"},
                      PanicCase{"update_profile", "zh",
                                "命令 update_profile 异常结束：store exploded", "command-worker"}));

using testing::kAddressSanitizer;

// Caps this process's address space just above what it maps now: room for small allocations,
// none for a new thread's stack. Gives the limit back as it goes.
class NoRoomForThreads {
 public:
  NoRoomForThreads() {
    ::getrlimit(RLIMIT_AS, &saved_);
    // The first number in statm is the total mapped size in pages, the same quantity that
    // RLIMIT_AS limits.
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    rlimit capped = saved_;
    // Leaves 4 MiB of headroom, less than a usual default thread stack. With 50000 pages of 4096
    // bytes the cap is 204800000 + 4194304 = 208994304 bytes. Only the soft limit is lowered,
    // because an unprivileged process could not raise the hard one again.
    capped.rlim_cur = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + (4u << 20);
    ::setrlimit(RLIMIT_AS, &capped);
  }
  ~NoRoomForThreads() { ::setrlimit(RLIMIT_AS, &saved_); }

 private:
  rlimit saved_{};
};

// In a process of its own: the cap must not reach the other tests' threads.
int answered_without_a_thread() {
  store::set_message_language("en");
  App app;
  CommandDispatcher dispatcher(app);
  dispatcher.register_command("update_profile",
                              [](CommandContext&, CommandArgs&) -> CommandResult { return "ran"; });
  dispatcher.register_command(
      "core_mode", [](CommandContext&, CommandArgs&) -> CommandResult { return "rule"; });
  // Starts out as a success, so an answer that was never filled in cannot pass for the expected
  // refusal.
  CommandReply refused{true, {}};
  {
    NoRoomForThreads cap;
    refused = call(dispatcher, "update_profile");
  }
  const std::string expected = "Command update_profile ended abnormally: failed to spawn thread: ";
  // A prefix test: the quoted text is cut to its length plus one, which keeps the opening quote
  // and drops the closing one. What follows the prefix is the system's own reason and may vary.
  // Each failing check returns a different exit code, so the code tells which step broke.
  if (refused.ok || refused.json.rfind(quoted(expected).substr(0, expected.size() + 1), 0) != 0) {
    std::fprintf(stderr, "answer: %s\n", refused.json.c_str());
    return 1;
  }
  if (call(dispatcher, "core_mode").json != quoted("rule")) return 2;
  // Once threads can start again, the same command runs.
  if (call(dispatcher, "update_profile").json != quoted("ran")) return 3;
  return 0;
}

TEST(DispatcherThreads, ACallNoThreadCanBeStartedForIsAnsweredAndTheProgramGoesOn) {
  if (kAddressSanitizer) GTEST_SKIP() << "no address-space cap next to the sanitizer's shadow";
  // The threadsafe style runs the test program afresh for the child instead of only forking, so
  // the child does not inherit a copy of a process whose other threads have vanished.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(answered_without_a_thread()), ::testing::ExitedWithCode(0), "");
}

TEST_F(Dispatcher, SynchronousCommandsRunInArrivalOrderOnOneThread) {
  // Neither container has a lock. That works because a single thread runs these handlers and the
  // test reads the results only after all 200 replies have arrived.
  std::vector<std::uint64_t> seen;
  std::set<std::thread::id> threads;
  dispatcher_.register_command("traffic_history",
                               [&](CommandContext&, CommandArgs& args) -> CommandResult {
                                 seen.push_back(KV_TRY(args.required<std::uint64_t>("n")));
                                 threads.insert(std::this_thread::get_id());
                                 return nullptr;
                               });
  constexpr std::uint64_t kCalls = 200;
  std::vector<std::future<CommandReply>> replies;
  for (std::uint64_t n = 0; n < kCalls; ++n) {
    auto promise = std::make_shared<std::promise<CommandReply>>();
    replies.push_back(promise->get_future());
    dispatcher_.submit({"traffic_history", "main", nullptr, "{\"n\":" + std::to_string(n) + "}",
                        [promise](CommandReply reply) { promise->set_value(reply); }});
  }
  for (auto& reply : replies) EXPECT_TRUE(reply.get().ok);
  std::vector<std::uint64_t> expected(kCalls);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(threads.size(), 1u);
  // The one thread must not be the caller's: submitting hands the work over instead of running it
  // in place.
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// Two commands are called from two different windows, so a fixed label could not satisfy both
// checks.
TEST_F(Dispatcher, CommandsLearnTheCallingWindow) {
  for (const std::string_view name : {"core_mode", "tun_status"}) {
    dispatcher_.register_command(name, [](CommandContext& context, CommandArgs&) -> CommandResult {
      return context.window_label;
    });
  }
  EXPECT_EQ(call(dispatcher_, "core_mode", "{}", "notifications").json, quoted("notifications"));
  EXPECT_EQ(call(dispatcher_, "tun_status", "{}", "main").json, quoted("main"));
}

TEST_F(Dispatcher, DeferredCommandsWaitingOnASemaphoreDoNotBlockOthers) {
  Semaphore downloads(1);
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  dispatcher_.register_command("core_install", [&](CommandContext&, CommandArgs&) -> CommandResult {
    // One install gets the permit and waits at the gate, while the others can only queue for the
    // permit. When the gate opens they pass one at a time, each giving the permit back as its
    // handler returns.
    auto permit = downloads.acquire();
    opened.wait();
    return "installed";
  });
  dispatcher_.register_command("tun_status",
                               [](CommandContext&, CommandArgs&) -> CommandResult { return true; });

  std::vector<std::future<CommandReply>> installs;
  for (int i = 0; i < 24; ++i) {
    auto promise = std::make_shared<std::promise<CommandReply>>();
    installs.push_back(promise->get_future());
    dispatcher_.submit({"core_install", "main", nullptr, "{}",
                        [promise](CommandReply reply) { promise->set_value(reply); }});
  }
  // Asked while no install can finish: with 24 calls stuck, a small fixed pool of workers would
  // leave this one waiting forever.
  EXPECT_EQ(call(dispatcher_, "tun_status").json, "true");
  gate.set_value();
  // Also keeps the semaphore and the gate alive long enough, since the handlers use them by
  // reference and the dispatcher outlives this function's locals.
  for (auto& install : installs) EXPECT_EQ(install.get().json, quoted("installed"));
}

// A deferred command that read a big answer: once no call is under way any more, what it freed
// goes back to the system, and the program does not keep it.
TEST_F(Dispatcher, GivesBackWhatACallFreedOnceNoCallIsUnderWay) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's allocator replaces glibc's";
  constexpr std::size_t kMiB = 1024 * 1024;
  std::vector<void*> survivors;
  dispatcher_.register_command("core_install", [&](CommandContext&, CommandArgs&) -> CommandResult {
    survivors = testing::churn(160 * kMiB);
    return "installed";
  });
  // Has no handler here and is answered with an error; it serves to have one call go through
  // before the baseline is measured.
  call(dispatcher_, "tun_status");
  const std::size_t start = resident_anonymous_bytes().value();
  EXPECT_EQ(call(dispatcher_, "core_install").json, quoted("installed"));
  // The memory may go back some time after the reply, hence the polling for up to ten seconds. The
  // bound allows 40 MiB over the baseline, a quarter of the 160 MiB the handler asked to churn.
  EXPECT_TRUE(
      testing::eventually([&] { return resident_anonymous_bytes().value() < start + 40 * kMiB; },
                          std::chrono::seconds(10)))
      << "resident: " << start / kMiB << " MiB before the call, "
      << resident_anonymous_bytes().value() / kMiB << " MiB after it";
  // Released only after the measurement, so the memory has to go back while these blocks are still
  // allocated.
  for (void* block : survivors) std::free(block);
}

// Puts the manager straight into the wanted state; the paths do not exist, so no real engine is
// involved.
std::shared_ptr<EngineManager> manager_in_state(CoreState state) {
  auto manager = new_engine_manager("/nonexistent/mihomo", "/nonexistent/runtime");
  set_core_state(*manager, state);
  return manager;
}

std::shared_ptr<AppState> make_app_state(App& app, std::shared_ptr<EngineManager> engine) {
  AppStateParts parts;
  parts.store.handle.store = store::default_store();
  parts.engine_manager = std::move(engine);
  return std::make_shared<AppState>(app, std::move(parts));
}

TEST_F(Dispatcher, CoreStatusAnswersTheEngineManagersStateToEveryWindow) {
  register_shell_commands(dispatcher_);
  // The command may be registered before the state it needs: the state is looked up when the call
  // runs, and its absence gives an error reply.
  EXPECT_EQ(call(dispatcher_, "core_status").json,
            quoted("state AppState is not registered yet; command core_status cannot run"));

  auto engine = manager_in_state(CoreState{CoreState::Phase::Crashed, "exit 1"});
  ASSERT_TRUE(app_.manage(make_app_state(app_, engine)));
  for (const std::string window : {"main", "notifications"}) {
    const CommandReply reply = call(dispatcher_, "core_status", "{}", window);
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.json, R"({"state":"Crashed","message":"exit 1"})");
  }
  *app_.state<AppState>()->engine_manager.lock() =
      manager_in_state(CoreState{CoreState::Phase::Running, ""});
  // Shows that the manager is fetched from the state on each call: the one swapped in under the
  // lock answers, not the crashed one seen before.
  EXPECT_EQ(call(dispatcher_, "core_status").json, R"({"state":"Running"})");
}

}  // namespace
}  // namespace korvalen::desktop
