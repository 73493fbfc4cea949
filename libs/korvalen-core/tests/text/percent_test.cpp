#include "korvalen/text/percent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalen::text {
namespace {

TEST(Percent, StrictDecodes) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {"%41%62", "Ab"},
      {"%e4%B8%aD", "\xE4\xB8\xAD"},
      {"a+b", "a+b"},  // '+' is form encoding, not percent-encoding
      {"%2B%20", "+ "},
      {"%2541", "%41"},  // decoded once only
      {"%FF%00", std::string("\xFF\0", 2)},
  };
  for (const Case& c : cases) {
    const auto decoded = percent_decode(c.text);
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
}

TEST(Percent, StrictRefusesIncompleteEscapes) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"%", "invalid percent-encoding at offset 0"},
      {"%4", "invalid percent-encoding at offset 0"},
      {"%zz", "invalid percent-encoding at offset 0"},
      {"ab%4g", "invalid percent-encoding at offset 2"},
      {"%41%", "invalid percent-encoding at offset 3"},
      {"%%41", "invalid percent-encoding at offset 0"},
      {"100% sure", "invalid percent-encoding at offset 3"},
  };
  for (const Case& c : cases) {
    const auto decoded = percent_decode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().message, c.message) << c.text;
  }
}

TEST(Percent, LenientKeepsWhatIsNoEscape) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"%", "%"},       {"%4", "%4"},       {"%zz", "%zz"},   {"%%41", "%A"},
      {"%41%", "A%"},   {"a+b", "a+b"},     {"%4%41", "%4A"}, {"%e4%b8%ad", "\xE4\xB8\xAD"},
      {"100%", "100%"}, {"%g1%1", "%g1%1"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode_lenient(c.text), c.bytes) << c.text;
}

TEST(Percent, ComponentEncodingKeepsUnreservedOnly) {
  EXPECT_EQ(percent_encode_component("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode_component("a b/?#&=+%"), "a%20b%2F%3F%23%26%3D%2B%25");
  EXPECT_EQ(percent_encode_component("\xC3\xBC"), "%C3%BC");
  EXPECT_EQ(percent_encode_component(std::string("\0\x7F", 2)), "%00%7F");
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  EXPECT_EQ(percent_decode(percent_encode_component(all_bytes)).value(), all_bytes);
}

}  // namespace
}  // namespace korvalen::text
