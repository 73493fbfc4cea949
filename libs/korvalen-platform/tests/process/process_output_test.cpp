/*
 * Runs short shell scripts through run_for_output and checks the text it kept together with how
 * the program ended. An error result means that the program did not start. Otherwise the status is
 * empty if the deadline came first, and the output read until then is still returned.
 */
#include "korvalen/platform/process_output.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "../support/shell_request.h"

namespace korvalen::platform {
namespace {

using std::chrono::milliseconds;

using testing::shell;

// Enough for any of these scripts on a loaded machine; the cases that must outlast it sleep far
// longer than the short deadline they are given.
constexpr milliseconds kAmple{30'000};
// Leaves time for an early echo to arrive, yet is far below the 60 s that the scripts sleep.
constexpr milliseconds kShort{300};

TEST(ProcessOutputTest, KeepsTheOutputUpToItsLimitAndReportsHowTheProgramEnded) {
  // An empty status expects a program that was still running at its deadline; the limit is the
  // number of output bytes kept.
  const struct {
    const char* name;
    std::string script;
    milliseconds timeout;
    std::size_t limit;
    std::optional<ExitStatus> status;
    std::string output;
  } cases[] = {
      {"exit code and output", "echo answer; exit 3", kAmple, 100, ExitStatus::exited(3),
       "answer\n"},
      {"output beyond the limit is drained", "head -c 200000 /dev/zero | tr '\\0' x", kAmple, 5,
       ExitStatus::exited(0), "xxxxx"},
      {"only standard output", "echo kept; echo dropped >&2", kAmple, 100, ExitStatus::exited(0),
       "kept\n"},
      {"still writing at the deadline", "echo early; exec sleep 60", kShort, 100, std::nullopt,
       "early\n"},
      {"output closed, still running at the deadline", "exec >&-; exec sleep 60", kShort, 100,
       std::nullopt, ""},
  };
  // In the drained case 200000 bytes are more than a Linux pipe holds by default (65536). If
  // reading stopped after the 5 bytes kept, tr would block or be ended by SIGPIPE, and the status
  // would not be exit code 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ran = run_for_output(shell(c.script), c.timeout, c.limit);
    ASSERT_TRUE(ran) << ran.error().to_string();
    EXPECT_EQ(ran->status, c.status);
    EXPECT_EQ(ran->output, c.output);
  }
}

TEST(ProcessOutputTest, TheOutputGoesToThePipeWhateverTheRequestMapped) {
  SpawnRequest request = shell("echo here");
  // The first number is the child's and the second is ours, so this asks for standard output to go
  // to the test's own standard error. The pipe of run_for_output must take precedence.
  request.descriptors = {{1, 2}};
  auto ran = run_for_output(std::move(request), kAmple, 100);
  ASSERT_TRUE(ran) << ran.error().to_string();
  EXPECT_EQ(ran->output, "here\n");
}

TEST(ProcessOutputTest, StandardErrorJoinsTheOutputWhenAsked) {
  SpawnRequest request = shell("echo out; echo err >&2; echo out again");
  request.descriptors = {{2, 1}};
  auto ran = run_for_output(std::move(request), kAmple, 100, OutputStreams::OutputAndError);
  ASSERT_TRUE(ran) << ran.error().to_string();
  EXPECT_EQ(ran->status, ExitStatus::exited(0));
  // The script writes its lines one after the other, and their order is certain only because both
  // streams go into the same pipe.
  EXPECT_EQ(ran->output, "out\nerr\nout again\n");
}

TEST(ProcessOutputTest, AProgramThatCannotStartIsAnError) {
  SpawnRequest request;
  request.executable = "/nonexistent/program";
  const auto ran = run_for_output(std::move(request), kAmple, 100);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind(), IoErrorKind::NotFound);
}

}  // namespace
}  // namespace korvalen::platform
