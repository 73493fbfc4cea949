#include "korvalen/text/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalen::text {
namespace {

TEST(Unicode, TrimsWhiteSpaceProperty) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xC2\xA0x\xC2\xA0", "x"},              // no-break space
      {"\xE3\x80\x80x y\xE3\x80\x80", "x y"},  // ideographic space, inner space kept
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},      // line and paragraph separators
      {"\xC2\x85\xE1\x9A\x80x\xE2\x80\xAF\xE2\x81\x9F", "x"},  // NEL, Ogham, narrow, math
      {"\xE2\x80\x80\xE2\x80\x8Ax", "x"},                      // en quad, hair space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                      // zero width space is no White_Space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                      // neither is the byte order mark
      {"x\xE1\xA0\x8E", "x\xE1\xA0\x8E"},                      // Mongolian vowel separator left it
      {" \xFF ", "\xFF"},                                      // malformed bytes end the trim
      {" \xE3\x80 ", "\xE3\x80"},                              // a cut-off ideographic space too
      {"\xE4\xB8\xAD\xC2\xA0", "\xE4\xB8\xAD"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode(c.text), c.trimmed) << c.text;
}

TEST(Unicode, SplitsAtRunsOfWhiteSpace) {
  struct Case {
    std::string text;
    std::vector<std::string_view> words;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\r\n ", {}},
      {" a  b\tc ", {"a", "b", "c"}},
      {"\xE3\x80\x80\xE4\xB8\xAD\xC2\xA0x\xE2\x80\xA8y", {"\xE4\xB8\xAD", "x", "y"}},
      {"a\xE2\x80\x8B"
       "b",
       {"a\xE2\x80\x8B"
        "b"}},                            // zero width space is no White_Space
      {"a\xFF b", {"a\xFF", "b"}},        // malformed bytes stay in their run
      {"a \xE3\x80", {"a", "\xE3\x80"}},  // so does a cut-off ideographic space
  };
  for (const Case& c : cases) EXPECT_EQ(split_unicode_white_space(c.text), c.words) << c.text;
}

TEST(Unicode, LowerCasesWithoutLocaleTailoring) {
  struct Case {
    std::string text;
    std::string lower;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"ASCII Mixed 123", "ascii mixed 123"},
      {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},  // ÄÖÜ
      {"\xC4\xB0", "i\xCC\x87"},                                 // İ: i and a combining dot
      {"I", "i"},                                                // no Turkish dotless ı
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // final sigma
      {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},  // МИР
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // Deseret, outside the BMP
      {std::string("A\0B", 3), std::string("a\0b", 3)},
      {"\xFF"
       "ABC",
       "\xFF"
       "ABC"},  // invalid UTF-8 stays as it is
      {"AB\xC3", "AB\xC3"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_lower_unicode(c.text), c.lower) << c.text;
}

TEST(Unicode, AsciiLowerCasingLeavesOtherBytes) {
  EXPECT_EQ(to_lower_ascii("ABC xyz @[`{"), "abc xyz @[`{");
  EXPECT_EQ(to_lower_ascii("\xC3\x84Z"), "\xC3\x84z");
  EXPECT_EQ(to_lower_ascii("\xC4\xB0I"), "\xC4\xB0i");
}

}  // namespace
}  // namespace korvalen::text
