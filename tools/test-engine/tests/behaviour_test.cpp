// The behaviour file's start-up, crash and signal knobs.

#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixtures.h"

namespace korvalen::test_engine::testing {
namespace {

using Json = nlohmann::json;

// The configuration itself is valid and has no rules, so both the message and exit code 3 can come
// from the knobs alone.
TEST(TestEngineBehaviour, FatalKnobPrintsTheEngineLineAndExits) {
  EngineDir dir("mihomo");
  dir.behaviour({{"fatal", "Parse config error: rules[0] [MATCH,X] error: proxy [X] not found"},
                 {"exit_code", 3}});
  dir.write("config.yaml", "mixed-port: 0\n");
  auto [out, status] =
      run_engine(dir, {"-d", dir.path().string(), "-f", (dir.path() / "config.yaml").string()});
  EXPECT_TRUE(status.exited_with(3));
  EXPECT_NE(out.find(" level=fatal msg=\"Parse config error: rules[0] [MATCH,X] error: proxy [X] "
                     "not found\"\n"),
            std::string::npos)
      << out;
}

// The key is a near miss of `crash_after_ms`. Refusing it keeps a misspelt knob from quietly doing
// nothing, and exit code 125 stands apart from the 1 and 2 the engines' own errors give. Even a
// plain -v reads the behaviour file.
TEST(TestEngineBehaviour, UnknownKnobIsRefused) {
  EngineDir dir("mihomo");
  dir.behaviour({{"crash_after_sec", 1}});
  auto [out, status] = run_engine(dir, {"-v"});
  EXPECT_TRUE(status.exited_with(125));
  EXPECT_NE(out.find("unknown key `crash_after_sec`"), std::string::npos) << out;
}

TEST(TestEngineBehaviour, SlowStartStillBecomesReady) {
  RunningMihomo engine(Json{{"start_delay_ms", 300}});
  EXPECT_TRUE(engine.ready) << engine.process->output();
}

TEST(TestEngineBehaviour, NeverReadyKeepsRunningWithoutController) {
  RunningMihomo engine(
      Json{{"never_ready", true}, {"log", {{{"level", "info"}, {"message", "started quietly"}}}}},
      false);
  // Waiting for the proxy's line first shows that start-up got this far, so the refused connection
  // below is not just an engine still starting.
  ASSERT_TRUE(engine.process->wait_for_output("Mixed(http+socks) proxy listening at"));
  // The outer result says the query worked; the empty inner value says the process has not exited.
  EXPECT_FALSE(engine.process->child().try_wait()->has_value());
  EXPECT_NE(engine.process->output().find("msg=\"started quietly\""), std::string::npos);
  EXPECT_THROW(engine.client.connect(engine.controller), boost::system::system_error);
}

TEST(TestEngineBehaviour, CrashAfterReadiness) {
  RunningMihomo engine(Json{{"crash_after_ms", 200}, {"crash_exit_code", 2}});
  ASSERT_TRUE(engine.ready) << engine.process->output();
  // The output is read after the exit, when the panic line must have been printed.
  const auto status = engine.process->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited_with(2));
  EXPECT_NE(engine.process->output().find("panic: test engine crash\n"), std::string::npos);
}

// Two engines get the same signal: the first logs a warning and exits with 0, the second has to
// survive it.
TEST(TestEngineBehaviour, SigtermStopsUnlessIgnored) {
  RunningMihomo polite;
  ASSERT_TRUE(polite.ready) << polite.process->output();
  ASSERT_TRUE(polite.process->child().send_signal(SIGTERM).has_value());
  const auto status = polite.process->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited_with(0));
  EXPECT_NE(polite.process->output().find("level=warning msg=\"Mihomo shutting down\""),
            std::string::npos);

  RunningMihomo stubborn(Json{{"ignore_sigterm", true}});
  ASSERT_TRUE(stubborn.ready) << stubborn.process->output();
  ASSERT_TRUE(stubborn.process->child().send_signal(SIGTERM).has_value());
  // Seeing this line proves the signal was handled before /version is asked; otherwise the reply
  // might merely have come first.
  ASSERT_TRUE(stubborn.process->wait_for_output("ignoring SIGTERM"));
  EXPECT_EQ(stubborn.get("/version").status, 200u);
  // SIGKILL cannot be ignored. The status must record death by that signal, not an exit code.
  const auto killed = stubborn.process->child().kill_and_wait();
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(*killed, platform::ExitStatus::killed_by(SIGKILL));
}

}  // namespace
}  // namespace korvalen::test_engine::testing
