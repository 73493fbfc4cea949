/*
 * Checks how the latest error is pulled out of an engine's captured output, how automatic restarts
 * are rationed, and which text is given when there is no error to show. The scan cases form a
 * table run through one parameterised body: each log is written into a fresh folder, and the text
 * found, or its absence, is compared with the expected one. The restart test drives a single
 * history that the function under test updates itself, so its calls depend on their order.
 */
#include "engine/readiness_probe.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "korvalen/store/message_language.h"

namespace korvalen::desktop {
namespace {

using testing::TempDir;
using testing::write_file;

struct ScanCase {
  // Becomes part of the generated test name, where gtest takes only letters, digits and
  // underscores and no duplicates.
  std::string name;
  std::string log;
  // nullopt means that no line counted as an error; an empty string means that an error line was
  // found and its message is empty, as in EmptyQuotedMsg.
  std::optional<std::string> detail;
};

class ScanCoreStdio : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanCoreStdio, FindsTheLatestErrorLine) {
  TempDir dir;
  write_file(dir.path() / "core-stdio.log", GetParam().log);
  EXPECT_EQ(scan_core_stdio_errors(dir.path()), GetParam().detail);
}

// 1001 characters, one more than a detail may keep. The differing last letter shows which end is
// cut: LongDetailCut expects the 1000 x's and an ellipsis, with the y gone.
const std::string k1001 = std::string(1000, 'x') + "y";

// A closed msg="…" gives its trimmed content; one that never closes falls back to the whole
// trimmed line, level and all. Without msg the words after the level are joined by single blanks,
// so "panic   here\r\n" gives "panic here".
INSTANTIATE_TEST_SUITE_P(
    Lines, ScanCoreStdio,
    ::testing::Values(
        ScanCase{"MihomoFatalQuotedMsg",
                 "time=\"2024\" level=info msg=\"start\"\n"
                 "time=\"2024\" level=fatal msg=\"  Parse config error: yaml: line 3  \"\n",
                 "Parse config error: yaml: line 3"},
        ScanCase{"MsgWithoutClosingQuote", "level=error msg=\"no end here  \n",
                 "level=error msg=\"no end here"},
        ScanCase{"WordsWithoutMsg", "time=x level=error panic   here\r\n", "panic here"},
        ScanCase{"SingBoxFatal",
                 "+0800 2024 INFO started\nFATAL[0000] start service: bind\tfailed\n",
                 "FATAL[0000] start service: bind failed"},
        ScanCase{"JsonLevel",
                 R"({"level":"error","msg":"x"})"
                 "\n",
                 R"({"level":"error","msg":"x"})"},
        ScanCase{"LaterOrdinaryLinesSkipped",
                 "level=error msg=\"first\"\nlevel=error msg=\"second\"\nall good\n\n   \n",
                 "second"},
        ScanCase{"UpperCaseMarker", "LEVEL=ERROR msg=\"loud\"", "loud"},
        ScanCase{"EmptyQuotedMsg", "level=fatal msg=\"\"\n", ""},
        ScanCase{"NoErrorLine", "level=info msg=\"fine\"\n", std::nullopt},
        ScanCase{"EmptyFile", "", std::nullopt},
        // Engine output is not trusted to be UTF-8: a stray byte does not hide the error.
        ScanCase{"NotUtf8", "level=error msg=\"bad \xff byte\"\n", "bad \xEF\xBF\xBD byte"},
        // mihomo Go-quotes the message: a quote inside it is \" and the message goes on.
        ScanCase{"EscapedQuotesKeepTheWholeMessage",
                 "time=\"2025-01-01T00:00:00.000000000+00:00\" level=fatal msg=\"Parse config "
                 "error: rules[0] [GEOIP,CN,DIRECT] error: can't download GeoIP.dat: Get "
                 "\\\"https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/"
                 "geoip.dat\\\": dial tcp 127.0.0.1:1: connect: connection refused\"\n",
                 "Parse config error: rules[0] [GEOIP,CN,DIRECT] error: can't download GeoIP.dat: "
                 "Get \"https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/"
                 "geoip.dat\": dial tcp 127.0.0.1:1: connect: connection refused"},
        ScanCase{"EscapedBackslashEndsBeforeTheQuote", "level=error msg=\"path C:\\\\\" x\n",
                 "path C:\\"},
        ScanCase{"LongDetailCut", "level=error msg=\"" + k1001 + "\"\n",
                 std::string(1000, 'x') + "…"},
        ScanCase{"DetailOfExactly1000Kept", "level=error msg=\"" + std::string(1000, 'z') + "\"\n",
                 std::string(1000, 'z')},
        ScanCase{"ColoursStripped",
                 "\x1b[36mINFO\x1b[0m[0000] started\n"
                 "\x1b[31mFATAL\x1b[0m[0000] start service: \x1b[1mbind\x1b[22m failed\n",
                 "FATAL[0000] start service: bind failed"},
        // Only the tail is read: an error line far before it is not found.
        ScanCase{"OnlyTheTailIsScanned",
                 "level=fatal msg=\"old\"\n" + std::string(kCoreStdioTailBytes, '.') + "\nok\n",
                 std::nullopt}),
    [](const auto& test_case) { return test_case.param.name; });

// A folder without the log gives the same nullopt as a log without an error line, so the result
// alone does not tell the two apart.
TEST(ScanCoreStdioFile, AMissingLogHasNoErrorLine) {
  TempDir dir;
  EXPECT_EQ(scan_core_stdio_errors(dir.path()), std::nullopt);
}

// Each allowed call also records its own moment in the history, so asking uses up one of the three
// restarts.
TEST(AllowAutoRestart, AllowsThreeWithinTheWindowAndForgetsOldEntries) {
  using Clock = std::chrono::steady_clock;
  std::deque<Clock::time_point> history;
  EXPECT_TRUE(allow_auto_restart(history, 60, 3));
  EXPECT_TRUE(allow_auto_restart(history, 60, 3));
  EXPECT_TRUE(allow_auto_restart(history, 60, 3));
  EXPECT_FALSE(allow_auto_restart(history, 60, 3));
  // The refused fourth call left no entry; otherwise repeated refusals would keep pushing the next
  // allowed restart further away.
  EXPECT_EQ(history.size(), 3u);

  // An entry 60.9 s old still counts (whole seconds above the window); one 61 s old does not.
  history.clear();
  history.push_back(Clock::now() - std::chrono::milliseconds(60'900));
  history.push_back(Clock::now());
  history.push_back(Clock::now());
  // 60.9 s counts as 60 whole seconds, which is not above 60, so the old entry and the two new
  // ones already make three.
  EXPECT_FALSE(allow_auto_restart(history, 60, 3));
  history.front() = Clock::now() - std::chrono::seconds(62);
  EXPECT_TRUE(allow_auto_restart(history, 60, 3));
  // The 62 s entry was dropped and the allowed call added one: 3 - 1 + 1 = 3.
  EXPECT_EQ(history.size(), 3u);
}

TEST(NoCoreErrorText, FollowsTheMessageLanguage) {
  store::set_message_language("en");
  EXPECT_EQ(no_core_error_text(), "No core error output (see Monitor → Logs)");
  store::set_message_language("zh");
  EXPECT_EQ(no_core_error_text(), "内核无错误输出（详见监测→日志）");
  store::set_message_language("");
}

}  // namespace
}  // namespace korvalen::desktop
