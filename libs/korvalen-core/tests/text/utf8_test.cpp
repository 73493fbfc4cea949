#include "korvalen/text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalen::text {
namespace {

TEST(Utf8, ValidAndInvalidSequences) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii that is longer than eight bytes", true},
      {"\xC2\x80\xDF\xBF", true},
      {"\xE0\xA0\x80\xEF\xBF\xBF", true},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},
      {"\x80", false},              // lone continuation byte
      {"\xC1\xBF", false},          // overlong two-byte form
      {"\xE0\x9F\xBF", false},      // overlong three-byte form
      {"\xED\xA0\x80", false},      // UTF-16 surrogate
      {"\xF0\x8F\xBF\xBF", false},  // overlong four-byte form
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"abcdefgh\xE4\xB8", false},  // cut short after an ASCII run
      {"\xE4\xB8\x41", false},
      {"\xFF", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space("  en-US \t\n"), "en-US");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80"
                             "en\xC2\xA0"),
            "en");  // ideographic and no-break space
  EXPECT_EQ(trim_white_space("\xE4\xB8\xAD"), "\xE4\xB8\xAD");
  EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space(""), "");
}

}  // namespace
}  // namespace korvalen::text
