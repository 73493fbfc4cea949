/*
 * Checks that trimming a log keeps its last kLogTailBytes bytes, less the rest of a UTF-8
 * character that the cut went through. Each parameterised case writes a file, trims it in place
 * and compares the whole content. A separate test covers paths that are refused or missing.
 */
#include "app/log_trim.h"

#include <gtest/gtest.h>

#include "../support/shell_test_support.h"
#include "korvalen/platform/files.h"

namespace korvalen::desktop {
namespace {

using testing::read_text;
using testing::TempDir;

// `content` is written before the trim and `kept` is what must remain after it. `name` becomes
// part of the test's name, where GoogleTest accepts only letters, digits and underscores.
struct TrimCase {
  const char* name;
  std::string content;
  std::string kept;
};

std::string filler(std::size_t size) { return std::string(size, 'x'); }

class LogTrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(LogTrimTest, KeepsTheTailWithoutAPartialCharacter) {
  TempDir dir;
  const auto log = dir.path() / "webview.log";
  ASSERT_TRUE(platform::write_file_atomic(log, GetParam().content));
  ASSERT_TRUE(trim_log_to_tail(log));
  EXPECT_EQ(read_text(log), GetParam().kept);
}

// Four bytes short of the limit, so the cut always falls four bytes before this tail. In "abc", E2
// 82 AC, "abc" those four are AC, a, b, c: AC is dropped as a leftover and "abc" stays.
const std::string kTail = filler(kLogTailBytes - 4);

INSTANTIATE_TEST_SUITE_P(
    Sizes, LogTrimTest,
    ::testing::Values(TrimCase{"Empty", "", ""},
                      TrimCase{"ExactlyTheLimit", filler(kLogTailBytes), filler(kLogTailBytes)},
                      TrimCase{"OneByteOver", "a" + filler(kLogTailBytes), filler(kLogTailBytes)},
                      // The cut lands inside "€" (E2 82 AC) and "𝄞" (F0 9D 84 9E).
                      TrimCase{"OneContinuationByte",
                               "abc\xE2\x82\xAC"
                               "abc" +
                                   kTail,
                               "abc" + kTail},
                      TrimCase{"TwoContinuationBytes",
                               "x\xE2\x82\xAC"
                               "ab" +
                                   kTail,
                               "ab" + kTail},
                      TrimCase{"ThreeContinuationBytes",
                               "z\xF0\x9D\x84\x9E"
                               "a" +
                                   kTail,
                               "a" + kTail},
                      // Never more than three: a fourth continuation byte stays.
                      TrimCase{"FourContinuationBytes", "a\x80\x80\x80\x80" + kTail,
                               "\x80" + kTail}),
    [](const auto& test) { return std::string(test.param.name); });

// The link's target is one byte over the limit, so a trim that followed the link would shorten it;
// its unchanged size shows that the refusal came before any write.
TEST(LogTrimRefusalTest, RefusesLinksAndDirectoriesAndReportsAMissingFile) {
  TempDir dir;
  const auto target = dir.path() / "elsewhere.log";
  ASSERT_TRUE(platform::write_file_atomic(target, "a" + filler(kLogTailBytes)));
  std::filesystem::create_symlink(target, dir.path() / "link.log");
  std::filesystem::create_directory(dir.path() / "dir.log");

  for (const char* name : {"link.log", "dir.log"}) {
    const auto trimmed = trim_log_to_tail(dir.path() / name);
    ASSERT_FALSE(trimmed) << name;
    EXPECT_EQ(trimmed.error().to_string(), "expected a regular file");
  }
  EXPECT_EQ(read_text(target).size(), kLogTailBytes + 1);
  const auto missing = trim_log_to_tail(dir.path() / "missing.log");
  ASSERT_FALSE(missing);
  // A missing file is told apart by its kind, so a caller can treat it differently from a refused
  // path.
  EXPECT_EQ(missing.error().kind(), platform::IoErrorKind::NotFound);
}

}  // namespace
}  // namespace korvalen::desktop
