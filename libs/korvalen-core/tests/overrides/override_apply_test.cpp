// The parent's side of script overrides, run against small stand-in workers (shell scripts) that
// behave the way a real worker can fail; the real worker is tested with the program itself.

#include "korvalen/overrides/override_apply.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "korvalen/overrides/script_protocol.h"
#include "korvalen/store/message_language.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::overrides {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using store::OverrideKind;

// Returns the exact bytes, and an empty string when the file cannot be opened; the deadline test
// relies on that when the worker left no pid file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class OverrideApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::set_message_language("en");
    // mkdtemp writes the generated name over the X characters, so the pattern has to be a writable
    // array.
    char pattern[] = "/tmp/korvalen-override-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Runs after a failed ASSERT too, so a test may switch the language midway without restoring
    // it.
    store::set_message_language("zh");
    fs::remove_all(dir_);
  }

  // A stand-in worker: a shell script that runs `body`; $D is its directory.
  fs::path worker(std::string_view body) {
    // The counter gives each script its own name, as one test may create several workers.
    const fs::path path = dir_ / ("worker-" + std::to_string(++workers_));
    // The temporary stream is closed at the end of this statement. Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\nD=$(dirname \"$0\")\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // A worker that answers `json` after recording that it started.
  fs::path answering(std::string_view json) {
    // The JSON sits in single quotes and is printed through %s, so its backslashes reach the
    // parent unchanged; it must not contain a single quote itself. The worker reads its input to
    // the end before it answers.
    return worker(
        "touch \"$D/started\"\ncat > /dev/null\nprintf '\\nKORVALEN_SCRIPT_RESULT %s\\n' '" +
        std::string(json) + "'");
  }

  // The marker stays once it is written, so a check that no worker ran has to come before the
  // first run that is accepted.
  bool started() const { return fs::exists(dir_ / "started"); }

  // Deadlines are points on the steady clock, which changes to the system time do not move. A
  // negative duration gives one that has already passed.
  static Clock::time_point in(Clock::duration duration) { return Clock::now() + duration; }

  // Reduces an error to its kind, which is what most tests compare. The default budget of 20
  // seconds is generous so that a slow machine does not turn another outcome into Timeout.
  Result<std::string, ScriptErrorKind> run(const fs::path& executable,
                                           std::string_view script = "s",
                                           std::string_view config = "a: 1\n",
                                           Clock::duration budget = seconds(20)) {
    auto result = run_script_override(script, config, in(budget), executable);
    if (!result) return unexpected(result.error().kind());
    return std::move(*result);
  }

  fs::path dir_;
  int workers_ = 0;
};

TEST_F(OverrideApplyTest, PassedDeadlineFailsAMergeWithoutReadingIt) {
  // The patch is broken YAML, yet the timeout text is expected, which shows that the deadline is
  // checked first. The 5s in the text is fixed and says nothing about the deadline given here.
  auto result = apply_one_override(OverrideKind::Merge, "[not: yaml", "a: 1\n", Clock::now(), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Execution timed out (5s); script terminated");
  store::set_message_language("zh");
  result = apply_one_override(OverrideKind::Script, "s", "a: 1\n", in(-seconds(1)),
                              answering(R"({"ok":true,"result":"x"})"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "执行超时（5s），脚本已强制终止");
  // The worker would have answered properly, so the missing marker shows that it was not launched
  // at all.
  EXPECT_FALSE(started());
}

TEST_F(OverrideApplyTest, EmptyMergeRewritesTheConfig) {
  auto result =
      apply_one_override(OverrideKind::Merge, "", "# note\nb: 1\na: 2 # x\n", in(seconds(5)), {});
  ASSERT_TRUE(result) << result.error();
  // Even an empty patch sends the config through the YAML reader and writer: comments vanish,
  // while the keys keep their order, b before a.
  EXPECT_EQ(*result, "b: 1\na: 2\n");
}

TEST_F(OverrideApplyTest, MergeAppliesAMapping) {
  // The plus sign puts the new entries in front of the existing list, so A ends up second. The
  // config is given as JSON, which the YAML reader accepts too.
  auto result = apply_one_override(OverrideKind::Merge, "+rules: ['MATCH,DIRECT']\nmode: rule\n",
                                   "{\"rules\": [\"A\"]}", in(seconds(5)), {});
  ASSERT_TRUE(result) << result.error();
  // Both sides are parsed before they are compared, so quoting and list style do not matter.
  EXPECT_EQ(*yaml::read_yaml(*result), *yaml::read_yaml("rules: ['MATCH,DIRECT', A]\nmode: rule\n"))
      << *result;
}

TEST_F(OverrideApplyTest, MergeRefusesAnythingButAMapping) {
  // A sequence, a scalar and a tagged mapping: the tag alone is enough to have the last one
  // refused.
  for (std::string_view content : {"- a\n- b\n", "plain\n", "!tag {a: 1}\n"}) {
    auto result = apply_merge_override(content, "a: 1\n");
    ASSERT_FALSE(result) << content;
    EXPECT_EQ(result.error(), "Top level of a merge override must be a YAML mapping");
  }
  store::set_message_language("zh");
  auto result = apply_merge_override("[1]", "a: 1\n");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "merge 覆写顶层必须是 YAML 键值映射");
}

TEST_F(OverrideApplyTest, MergeReportsTheReadersText) {
  // The expected text comes from the reader itself, so the test does not depend on its wording.
  // First the patch is broken, then the config.
  auto patch = yaml::read_yaml("a: [1\n");
  ASSERT_FALSE(patch);
  auto result = apply_merge_override("a: [1\n", "a: 1\n");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), patch.error().to_string());
  auto config = yaml::read_yaml("{");
  ASSERT_FALSE(config);
  result = apply_merge_override("a: 1\n", "{");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), config.error().to_string());
}

TEST_F(OverrideApplyTest, ReturnsTheWorkersResult) {
  // In the raw literal, \n is a JSON escape that stays two characters through the shell and
  // becomes a newline when the answer is read.
  auto result = apply_one_override(OverrideKind::Script, "s", "a: 1\n", in(seconds(20)),
                                   answering(R"({"ok":true,"result":"b: 2\n"})"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "b: 2\n");
}

TEST_F(OverrideApplyTest, GivesTheWorkerItsRequestArgumentAndEnvironment) {
  // The script records what it was given. $$ is the pid of the shell, so the /proc entries
  // describe the worker and not the readlink or grep it starts.
  const fs::path executable = worker(
      "cat > \"$D/request\"\n"
      "printf '%s' \"$*\" > \"$D/arguments\"\n"
      "env > \"$D/environment\"\n"
      "readlink /proc/$$/fd/2 > \"$D/stderr\"\n"
      "grep NoNewPrivs /proc/$$/status > \"$D/privileges\"\n"
      "printf '\\nKORVALEN_SCRIPT_RESULT {\"ok\":true,\"result\":\"\"}\\n'");
  ::setenv("JSC_useJIT", "false", 1);
  ::setenv("Malloc", "0", 1);
  // The variables are removed right after the run and before the first ASSERT, so a failure cannot
  // leave them set for later tests.
  auto result = run(executable, "function main(c) { return c }", "a: \"1\"\n");
  ::unsetenv("JSC_useJIT");
  ::unsetenv("Malloc");
  ASSERT_TRUE(result);
  EXPECT_EQ(read_file(dir_ / "request"),
            script_request_json("function main(c) { return c }", "a: \"1\"\n"));
  EXPECT_EQ(read_file(dir_ / "arguments"), "--script-worker");
  const std::string environment = read_file(dir_ / "environment");
  // The leading newline makes sure that the whole name matches and not the tail of a longer one.
  // The inherited Malloc=0 must be replaced by 1, and the JSC_ variables must be gone.
  EXPECT_NE(environment.find("\nMalloc=1\n"), std::string::npos) << environment;
  EXPECT_EQ(environment.find("Malloc=0"), std::string::npos);
  EXPECT_EQ(environment.find("JSC_"), std::string::npos);
  EXPECT_NE(environment.find("PATH="), std::string::npos);
  EXPECT_EQ(read_file(dir_ / "stderr"), "/dev/null\n");
  // With this flag set, the worker and its children cannot gain privileges by executing a
  // set-user-ID program.
  EXPECT_EQ(read_file(dir_ / "privileges"), "NoNewPrivs:\t1\n");
}

TEST_F(OverrideApplyTest, ExitCodesDecide) {
  // Exit code 86 is how a worker reports a budget failure; the other nonzero codes tried here
  // count as a failure of the worker.
  EXPECT_EQ(run(worker("exit 86")).error(), ScriptErrorKind::Budget);
  EXPECT_EQ(run(worker("exit 1")).error(), ScriptErrorKind::Worker);
  // A proper answer does not count when the exit code says otherwise.
  EXPECT_EQ(run(worker("printf '\\nKORVALEN_SCRIPT_RESULT {\"ok\":true,\"result\":\"x\"}\\n'; "
                       "exit 2"))
                .error(),
            ScriptErrorKind::Worker);
  EXPECT_EQ(run(worker("exit 0")).error(), ScriptErrorKind::Worker);  // no answer line
}

TEST_F(OverrideApplyTest, AWorkerKilledByASignalIsAWorkerFailure) {
  EXPECT_EQ(run(worker("kill -KILL $$")).error(), ScriptErrorKind::Worker);
  EXPECT_EQ(run(worker("kill -SEGV $$")).error(), ScriptErrorKind::Worker);
}

TEST_F(OverrideApplyTest, TheDeadlineStopsTheWorker) {
  // exec lets sleep take over the shell's pid, so the recorded pid belongs to the process that has
  // to be gone afterwards.
  const fs::path executable = worker("echo $$ > \"$D/pid\"\nexec sleep 30");
  const auto start = Clock::now();
  EXPECT_EQ(run(executable, "s", "a: 1\n", milliseconds(1000)).error(), ScriptErrorKind::Timeout);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, milliseconds(1000));
  // Two seconds are allowed for stopping the worker, far less than the 30 it would sleep if left
  // alone.
  EXPECT_LT(took, milliseconds(1000) + seconds(2));
  // On a loaded machine the shell may be stopped before it wrote its pid: then it cannot have
  // outlived the call either.
  const std::string pid_text = read_file(dir_ / "pid");
  if (pid_text.empty()) return;
  const pid_t pid = std::stoi(pid_text);
  // Signal 0 delivers nothing and just tests whether the pid exists. A dead but unreaped child
  // would still exist, so this also shows that the parent waited for it.
  EXPECT_NE(::kill(pid, 0), 0) << "the worker outlived the call";
}

TEST_F(OverrideApplyTest, OutputPastTheLimitIsABudgetFailure) {
  // One byte past the limit is enough. The output has no answer line either, but the size decides,
  // so the kind is Budget and not Worker.
  const std::string too_much = std::to_string(MAX_WORKER_OUTPUT_BYTES + 1);
  // While the worker still runs …
  EXPECT_EQ(run(worker("head -c " + too_much + " /dev/zero; exec sleep 30")).error(),
            ScriptErrorKind::Budget);
  // … and after it exited.
  EXPECT_EQ(run(worker("head -c " + too_much + " /dev/zero")).error(), ScriptErrorKind::Budget);
}

TEST_F(OverrideApplyTest, OutputThatIsNotUtf8IsAWorkerFailure) {
  // \377 is the byte FF, which cannot occur in UTF-8. The answer line itself is well formed, so a
  // bad byte elsewhere in the output is enough to refuse it.
  EXPECT_EQ(run(worker("printf '\\377\\nKORVALEN_SCRIPT_RESULT {\"ok\":true,\"result\":\"x\"}\\n'"))
                .error(),
            ScriptErrorKind::Worker);
}

TEST_F(OverrideApplyTest, ScriptSizeIsCheckedBeforeAnyWorkerStarts) {
  const fs::path executable = answering(R"({"ok":true,"result":"x"})");
  // One byte too many is refused, and exactly the limit goes through to the worker.
  EXPECT_EQ(run(executable, std::string(MAX_SCRIPT_BYTES + 1, 's')).error(),
            ScriptErrorKind::Budget);
  EXPECT_FALSE(started());
  EXPECT_EQ(*run(executable, std::string(MAX_SCRIPT_BYTES, 's')), "x");
  EXPECT_TRUE(started());
}

TEST_F(OverrideApplyTest, ConfigSizeIsCheckedBeforeAnyWorkerStarts) {
  const fs::path executable = answering(R"({"ok":true,"result":"x"})");
  EXPECT_EQ(run(executable, "s", std::string(MAX_CONFIG_BYTES + 1, 'c')).error(),
            ScriptErrorKind::Budget);
  EXPECT_FALSE(started());
  EXPECT_EQ(*run(executable, "s", std::string(MAX_CONFIG_BYTES, 'c')), "x");
  EXPECT_TRUE(started());
}

TEST_F(OverrideApplyTest, AMissingExecutableIsAWorkerFailure) {
  // An empty path and a path to nothing end the same way, as an error returned to the caller.
  EXPECT_EQ(run(fs::path()).error(), ScriptErrorKind::Worker);
  EXPECT_EQ(run(dir_ / "no-such-worker").error(), ScriptErrorKind::Worker);
}

TEST_F(OverrideApplyTest, FailureKindsReachTheCallerAsDisplayTexts) {
  // Goes through apply_one_override because that is where an error kind becomes text in the
  // current language.
  auto result = apply_one_override(OverrideKind::Script, "s", "a: 1\n", in(seconds(20)),
                                   answering(R"({"kind":"notobject","ok":false})"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Script must return an object (main(config) -> config)");
}

}  // namespace
}  // namespace korvalen::overrides
