// How plain, quoted, block and tagged scalars resolve.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "korvalen/yaml/yaml.h"
#include "yaml_test_util.h"

namespace korvalen::yaml {
namespace {

using testing::read_error;
using testing::read_ok;
using testing::str;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The value of `text` written after "v: ".
Node value_of(const std::string& text) {
  const Node root = read_ok("v: " + text + "\n");
  const Node* value = root.find("v");
  return value != nullptr ? *value : Node::string("<missing>");
}

struct ScalarCase {
  std::string text;
  Node expected;
};

TEST(YamlScalars, PlainScalarsFollowTheCoreSchema) {
  const std::vector<ScalarCase> cases = {
      // null
      {"~", Node::null()},
      {"null", Node::null()},
      {"Null", Node::null()},
      {"NULL", Node::null()},
      {"", Node::null()},
      {"nULL", str("nULL")},
      // booleans; the YAML 1.1 words are strings
      {"true", Node::boolean(true)},
      {"True", Node::boolean(true)},
      {"TRUE", Node::boolean(true)},
      {"false", Node::boolean(false)},
      {"False", Node::boolean(false)},
      {"FALSE", Node::boolean(false)},
      {"tRUE", str("tRUE")},
      {"yes", str("yes")},
      {"Yes", str("Yes")},
      {"no", str("no")},
      {"on", str("on")},
      {"OFF", str("OFF")},
      {"y", str("y")},
      {"n", str("n")},
      // integers
      {"0", Node::unsigned_integer(0)},
      {"7890", Node::unsigned_integer(7890)},
      {"+5", Node::unsigned_integer(5)},
      {"-5", Node::integer(-5)},
      {"0755", Node::unsigned_integer(755)},  // decimal under 1.2, not octal
      {"0o17", Node::unsigned_integer(15)},
      {"0x1F", Node::unsigned_integer(31)},
      {"0xff", Node::unsigned_integer(255)},
      {"0xFFFFFFFFFFFFFFFF", Node::unsigned_integer(UINT64_MAX)},
      {"0o1777777777777777777777", Node::unsigned_integer(UINT64_MAX)},
      {"18446744073709551615", Node::unsigned_integer(UINT64_MAX)},
      {"-9223372036854775808", Node::integer(INT64_MIN)},
      // beyond 64 bits: floats, correctly rounded
      {"18446744073709551616", Node::floating(18446744073709551616.0)},
      {"-9223372036854775809", Node::floating(-9223372036854775809.0)},
      {"0x10000000000000000", Node::floating(18446744073709551616.0)},
      {"0x20000000000000001", Node::floating(36893488147419103232.0)},
      {"0x20000000000001000", Node::floating(0x1p65)},           // a tie rounds to even
      {"0x20000000000001001", Node::floating(0x1p65 + 0x1p13)},  // above the tie: up
      // not integers under 1.2
      {"0O17", str("0O17")},
      {"0X1F", str("0X1F")},
      {"0b101", str("0b101")},
      {"+0x1", str("+0x1")},
      {"1_000", str("1_000")},
      {"1:20", str("1:20")},
      {"0x", str("0x")},
      // floats
      {"1.5", Node::floating(1.5)},
      {"-1.5", Node::floating(-1.5)},
      {".5", Node::floating(0.5)},
      {"+.5", Node::floating(0.5)},
      {"1.", Node::floating(1.0)},
      {"1e3", Node::floating(1000.0)},
      {"1E3", Node::floating(1000.0)},
      {"-1e-3", Node::floating(-0.001)},
      {"1.5e+10", Node::floating(1.5e10)},
      {"-0.0", Node::floating(-0.0)},
      {".inf", Node::floating(kInf)},
      {"-.Inf", Node::floating(-kInf)},
      {"+.INF", Node::floating(kInf)},
      {".nan", Node::floating(std::nan(""))},
      {".NaN", Node::floating(std::nan(""))},
      {".NAN", Node::floating(std::nan(""))},
      {"1e400", Node::floating(kInf)},
      {"-1e400", Node::floating(-kInf)},
      {"1e-400", Node::floating(0.0)},
      {"0.000000000000000000000000000000000000000000001e-300", Node::floating(0.0)},
      // not floats
      {"1.0.0", str("1.0.0")},
      {".", str(".")},
      {"e3", str("e3")},
      {"1e", str("1e")},
      {"-.nan", str("-.nan")},
      {".Nan", str(".Nan")},
      {"inf", str("inf")},
      {"2024-01-01", str("2024-01-01")},
      {"1.2.3.4", str("1.2.3.4")},
      {"<<", str("<<")},
      {"=", str("=")},
  };
  for (const ScalarCase& c : cases) {
    EXPECT_EQ(value_of(c.text), c.expected) << "text: " << c.text;
  }
}

TEST(YamlScalars, IntegersRememberTheirSign) {
  EXPECT_TRUE(value_of("5").is_unsigned());
  EXPECT_TRUE(value_of("+5").is_unsigned());
  EXPECT_FALSE(value_of("-5").is_unsigned());
  const Node negative_zero = value_of("-0");
  ASSERT_EQ(negative_zero.kind(), NodeKind::Int);
  EXPECT_FALSE(negative_zero.is_unsigned());
  EXPECT_EQ(negative_zero.as_int(), 0);
}

TEST(YamlScalars, QuotedAndBlockScalarsAreStringsWithTheirStyle) {
  struct StyleCase {
    std::string text;
    std::string value;
    ScalarStyle style;
  };
  const std::vector<StyleCase> cases = {
      {"plain words", "plain words", ScalarStyle::Plain},
      {"'1'", "1", ScalarStyle::SingleQuoted},
      {"'it''s'", "it's", ScalarStyle::SingleQuoted},
      // adjacent escaped quotes, which libfyaml alone decodes wrongly
      {"'a''''b'", "a''b", ScalarStyle::SingleQuoted},
      {"''''''' x'", "''' x", ScalarStyle::SingleQuoted},
      {"'x''''''y''z'", "x'''y'z", ScalarStyle::SingleQuoted},
      {"\"true\"", "true", ScalarStyle::DoubleQuoted},
      {"\"null\"", "null", ScalarStyle::DoubleQuoted},
      {"\"\"", "", ScalarStyle::DoubleQuoted},
      {"\"a\\tb\\u00e9\\U0001F600\"", "a\tb\xC3\xA9\xF0\x9F\x98\x80", ScalarStyle::DoubleQuoted},
      {"|\n  12\n  34\n", "12\n34\n", ScalarStyle::Literal},
      {"|-\n  0x10\n", "0x10", ScalarStyle::Literal},
      {">\n  a\n  b\n", "a b\n", ScalarStyle::Folded},
      // blank lines only, which libfyaml alone decodes from unwritten memory
      {"|\n  \n   \n", "", ScalarStyle::Literal},
      {">\n  \n", "", ScalarStyle::Folded},
      {"|+\n  \n\n", "\n\n\n", ScalarStyle::Literal},  // value_of adds a line
      {"|+ # a comment |\n  \n", "\n\n", ScalarStyle::Literal},
      {"|2-\n   \n", "", ScalarStyle::Literal},
  };
  for (const StyleCase& c : cases) {
    const Node value = value_of(c.text);
    ASSERT_EQ(value.kind(), NodeKind::String) << c.text;
    EXPECT_EQ(value.as_string(), c.value) << c.text;
    EXPECT_EQ(value.style(), c.style) << c.text;
  }
}

TEST(YamlScalars, RefusesBlockScalarsLibfyamlWouldGarble) {
  // Content indented no deeper than the header's line: libfyaml cuts it short or reads
  // memory it never wrote.
  for (const char* text :
       {" |\n x\n  \n  \n  co", "--- |\nx\n  \n  \n  co", "m:\n {k}: |\n }: x\n"}) {
    const YamlError error = read_error(text);
    EXPECT_EQ(error.message,
              "block scalar lines must be indented deeper than the line that holds its `|` or `>`")
        << text;
    EXPECT_GT(error.line, 1u) << text;
  }
  EXPECT_EQ(read_ok("- |\n x\n  \n  co\n"), testing::seq({str("x\n \n co\n")}));
}

TEST(YamlScalars, StandardTagsCoerce) {
  const std::vector<ScalarCase> cases = {
      {"!!str 12", str("12")},
      {"!!str true", str("true")},
      {"!!str", str("")},
      {"!!int '12'", Node::unsigned_integer(12)},
      {"!!int 0x10", Node::unsigned_integer(16)},
      {"!!float 1", Node::floating(1.0)},
      {"!!float '2.5'", Node::floating(2.5)},
      {"!!bool 'false'", Node::boolean(false)},
      {"!!null ''", Node::null()},
      {"!<tag:yaml.org,2002:str> 5", str("5")},
      {"! 12", str("12")},  // the non-specific tag: a string
  };
  for (const ScalarCase& c : cases) {
    EXPECT_EQ(value_of(c.text), c.expected) << c.text;
  }
}

TEST(YamlScalars, StandardTagsRefuseTextThatDoesNotFit) {
  const std::vector<std::string> texts = {
      "!!int abc", "!!int '-0x10'", "!!int 1.5", "!!bool yes", "!!null x",     "!!float abc",
      "!!seq a",   "!!map a",       "!!str [1]", "!!map [1]",  "!!seq {a: 1}", "!!int [1]",
  };
  for (const std::string& text : texts) {
    const YamlError error = read_error("v: " + text + "\n");
    EXPECT_FALSE(error.message.empty()) << text;
    EXPECT_EQ(error.line, 1u) << text << ": " << error.to_string();
    EXPECT_GT(error.column, 3u) << text << ": " << error.to_string();
  }
  EXPECT_EQ(read_error("v: !!int abc\n").message, "`abc` is not an integer (tag !!int)");
}

TEST(YamlScalars, OtherTagsWrapTheValue) {
  const std::vector<ScalarCase> cases = {
      {"!foo bar", Node::tagged("!foo", str("bar"))},
      {"!foo 12", Node::tagged("!foo", Node::unsigned_integer(12))},
      {"!foo '12'", Node::tagged("!foo", str("12"))},
      {"!foo", Node::tagged("!foo", Node::null())},
      {"!!binary aGk=", Node::tagged("!!binary", str("aGk="))},
      {"!<tag:example.com,2000:x> a", Node::tagged("!<tag:example.com,2000:x>", str("a"))},
      // An escaped character that a shorthand tag cannot hold stays escaped.
      {"!a%21 x", Node::tagged("!a%21", str("x"))},
      {"!foo [1]", Node::tagged("!foo", testing::seq({Node::unsigned_integer(1)}))},
      {"!foo {a: 1}", Node::tagged("!foo", testing::map({{str("a"), Node::unsigned_integer(1)}}))},
  };
  for (const ScalarCase& c : cases) {
    EXPECT_EQ(value_of(c.text), c.expected) << c.text;
  }
  // A %TAG directive is not kept, so what it names is kept verbatim.
  EXPECT_EQ(read_ok("%TAG !e! tag:example.com,2000:\n--- !e!x a\n"),
            Node::tagged("!<tag:example.com,2000:x>", str("a")));
}

TEST(YamlScalars, TaggedValuesCountAsTheValueTheyTag) {
  const Node value = value_of("!env 7890");
  EXPECT_EQ(value.kind(), NodeKind::Tagged);
  EXPECT_EQ(value.untagged().kind(), NodeKind::Int);
  EXPECT_EQ(value.as_uint(), 7890u);
}

}  // namespace
}  // namespace korvalen::yaml
