/*
 * Checks the upkeep of the core's output log: rotation at a size limit, reading its tail for
 * messages, and removing terminal escapes from text. Rotation happens while the core still holds
 * the file open, so the tests write through one descriptor across several rotations and read the
 * results back by path. The tail and escape tests need no process or descriptor, only bytes placed
 * to fall on a boundary.
 */
#include "engine/core_stdio_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "engine_test_support.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_file;

// The assertion also catches a short write, which would upset the sizes counted below. ASSERT_EQ
// leaves only this helper, so the calling test goes on after a failure.
void append(int fd, const std::string& text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(RotateCoreStdioLog, PastTheLimitTheLogIsKeptOnceAndTheWriterGoesOnAtTheStart) {
  const TempDir dir;
  const fs::path log = dir.path() / "core-stdio.log";
  // The core's standard output: the file opened for appending, as the launch gives it.
  const int core = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(core, 0);
  append(core, std::string(100, 'a') + "\n");
  rotate_core_stdio_log(dir.path(), 200);
  EXPECT_EQ(read_text(log).size(), 101u);  // within the limit: untouched
  EXPECT_FALSE(fs::exists(dir.path() / "core-stdio.log.1"));

  // 101 + 151 = 252 bytes, past the limit of 200.
  append(core, std::string(150, 'b') + "\n");
  rotate_core_stdio_log(dir.path(), 200);
  EXPECT_EQ(read_text(dir.path() / "core-stdio.log.1"),
            std::string(100, 'a') + "\n" + std::string(150, 'b') + "\n");
  EXPECT_EQ(testing::file_mode(dir.path() / "core-stdio.log.1"), 0600u);
  // The descriptor opened at the start still reaches the file at the log's path, so rotation must
  // empty that file in place, not rename it. O_APPEND then puts this write at offset 0; without it
  // the write would land at offset 252, behind a run of zero bytes.
  append(core, "after\n");
  EXPECT_EQ(read_text(log), "after\n");

  // The next rotation replaces the older copy: at most the limit twice is kept.
  append(core, std::string(300, 'c') + "\n");
  rotate_core_stdio_log(dir.path(), 200);
  EXPECT_EQ(read_text(dir.path() / "core-stdio.log.1"), "after\n" + std::string(300, 'c') + "\n");
  EXPECT_EQ(read_text(log), "");
  ::close(core);
}

TEST(ReadCoreStdioTail, StartsAtTheFirstWholeLineOfTheTail) {
  const TempDir dir;
  EXPECT_EQ(read_core_stdio_tail(dir.path(), 16), std::nullopt);
  write_file(dir.path() / "core-stdio.log", "short\nlog\n");
  EXPECT_EQ(read_core_stdio_tail(dir.path(), 16), "short\nlog\n");
  write_file(dir.path() / "core-stdio.log", "first line\nsecond\nthird\n");
  // The last 16 bytes begin with "ne\n", the rest of a cut line, which is dropped. At 13 the tail
  // begins exactly at "second" and keeps it; at 12 it begins at "econd", so only "third" is left.
  EXPECT_EQ(read_core_stdio_tail(dir.path(), 16), "second\nthird\n");
  EXPECT_EQ(read_core_stdio_tail(dir.path(), 13), "second\nthird\n");
  EXPECT_EQ(read_core_stdio_tail(dir.path(), 12), "third\n");
  // One line longer than the tail: its end, without a cut character at the start.
  write_file(dir.path() / "core-stdio.log", "xéééé end");
  // The text has 13 bytes, and the last 7 begin on the second byte of the third "é". That byte is
  // skipped, which leaves 6.
  EXPECT_EQ(read_core_stdio_tail(dir.path(), 7), "é end");
}

TEST(StripTerminalEscapes, RemovesColoursAndOtherSequences) {
  EXPECT_EQ(strip_terminal_escapes("\x1b[31mFATAL\x1b[0m[0000] boom"), "FATAL[0000] boom");
  // Several parameters and none at all are both accepted before the final letter.
  EXPECT_EQ(strip_terminal_escapes("a\x1b[1;38;5;196mb\x1b[mc"), "abc");
  // A title or link sequence ends at BEL or at ESC and a backslash; both endings occur here, and
  // the payload goes with the sequence.
  EXPECT_EQ(strip_terminal_escapes("\x1b]0;title\x07text\x1b]8;;http://x\x1b\\link"), "textlink");
  EXPECT_EQ(strip_terminal_escapes("keep\x1b(Bthis"), "keepthis");
  // A sequence that the text ends in the middle of is dropped too.
  EXPECT_EQ(strip_terminal_escapes("cut at the end\x1b["), "cut at the end");
  EXPECT_EQ(strip_terminal_escapes("no escapes here"), "no escapes here");
}

}  // namespace
}  // namespace korvalen::desktop
