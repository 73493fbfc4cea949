// How plain, quoted, block and tagged scalars resolve.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "korvalen/yaml/yaml.h"
#include "yaml_test_util.h"
#include "yaml_v3_reader.h"

namespace korvalen::yaml {
namespace {

using testing::read_error;
using testing::read_ok;
using testing::str;

// Checks what a scalar written after "v: " becomes: its kind, value and style, or the error that
// refuses it. The tests are mostly driven by tables of text and expected result, with value_of
// reading each text through the project's own reader. The plain-scalar and standard-tag tables
// then go to expect_yaml_v3_agrees, which holds the expected values themselves against yaml.v3. A
// wrong table row therefore shows up separately from a wrong reader.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The plain-scalar table uses this for integers written without a minus sign. Those with one, -0
// included, use Node::integer, because the sign as written decides which kind the reader gives.
Node uint(std::uint64_t value) { return Node::unsigned_integer(value); }

// The value of `text` written after "v: ".
Node value_of(const std::string& text) {
  // The newline added here ends the value. For a block scalar it is one more line of input, so a
  // text that keeps its trailing breaks (|+) yields one break more than the text itself holds.
  const Node root = read_ok("v: " + text + "\n");
  const Node* value = root.find("v");
  // A missing key gives a string that no table expects, so the caller's comparison fails with a
  // readable value and no null pointer is dereferenced.
  return value != nullptr ? *value : Node::string("<missing>");
}

// `text` is raw YAML, so any quotes, tags or escapes in it are part of the input. An empty text
// stands for a key with no value at all.
struct ScalarCase {
  std::string text;
  Node expected;
};

// Each case is also read by yaml.v3 itself, which must give the same value; a timestamp, which
// the tree keeps as a string, must be one there.
void expect_yaml_v3_agrees(const std::vector<ScalarCase>& cases) {
  // All documents go to yaml.v3 in one call, and results are matched to cases by index alone, so
  // texts must stay in the order of cases with none skipped.
  std::vector<std::string> texts;
  for (const ScalarCase& c : cases) texts.push_back("v: " + c.text + "\n");
  const auto results = testing::read_with_yaml_v3(texts);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Guards the dereference on the next line. A failed ASSERT returns from this helper only,
    // leaving the remaining cases unchecked, and it needs the helper to return void.
    ASSERT_TRUE(results[i].value) << cases[i].text << ": " << results[i].error;
    // The document comes back as a list of key and value pairs under "map": [0] is the pair for v,
    // and [1] is its value.
    const nlohmann::json& theirs = (*results[i].value)["map"][0][1];
    // yaml.v3 has a timestamp type that the tree lacks, so its form cannot match. For 2024-01-01
    // the check is instead that the table expects the very text that was written.
    if (theirs.is_object() && theirs.contains("timestamp")) {
      EXPECT_EQ(cases[i].expected, str(cases[i].text)) << cases[i].text;
      continue;
    }
    // Dumped text is compared because nlohmann's == holds the integer 1 equal to the float 1.0,
    // which would hide a number resolved to the wrong kind.
    EXPECT_EQ(testing::typed_form(cases[i].expected).dump(), theirs.dump()) << cases[i].text;
  }
}

// Some rows need working out. 0755 is 7*64 + 5*8 + 5 = 493, while 08 has a digit that octal lacks
// and falls through to a float. Underscores are dropped, so 1__0_ is 10, but a leading one makes
// _1 a string. A plus sign lowers the upper limit: 18446744073709551615 is an integer when bare
// and a float after a plus, and +0x8000000000000000, one past INT64_MAX, stays a string.
TEST(YamlScalars, PlainScalarsResolveAsYamlV3Does) {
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
      {"0", uint(0)},
      {"7890", uint(7890)},
      {"+5", uint(5)},
      {"-5", Node::integer(-5)},
      {"-0", Node::integer(0)},
      {"012", uint(10)},  // a leading zero makes an octal
      {"0755", uint(493)},
      {"00", uint(0)},
      {"0o17", uint(15)},
      {"0O17", uint(15)},
      {"0b101", uint(5)},
      {"0B101", uint(5)},
      {"-0b101", Node::integer(-5)},
      {"0b-101", Node::integer(-5)},
      {"0o+17", uint(15)},
      {"0x1F", uint(31)},
      {"0X1f", uint(31)},
      {"+0x1F", uint(31)},
      {"-0x10", Node::integer(-16)},
      {"1_000", uint(1000)},
      {"1__0_", uint(10)},
      {"0x_1F", uint(31)},
      {"0xFFFFFFFFFFFFFFFF", uint(UINT64_MAX)},
      {"0o1777777777777777777777", uint(UINT64_MAX)},
      {"18446744073709551615", uint(UINT64_MAX)},
      {"9223372036854775807", uint(INT64_MAX)},
      {"-9223372036854775808", Node::integer(INT64_MIN)},
      // decimal integers beyond 64 bits are floats; prefixed ones stay strings
      {"18446744073709551616", Node::floating(18446744073709551616.0)},
      {"+18446744073709551615", Node::floating(18446744073709551615.0)},
      {"-9223372036854775809", Node::floating(-9223372036854775809.0)},
      {"0x10000000000000000", str("0x10000000000000000")},
      {"+0x8000000000000000", str("+0x8000000000000000")},
      // not integers
      {"0x", str("0x")},
      {"0b", str("0b")},
      {"0b102", str("0b102")},
      {"_1", str("_1")},
      {"1:20", str("1:20")},
      {"+", str("+")},
      {"1.0.0", str("1.0.0")},
      {"1.2.3.4", str("1.2.3.4")},
      {"2024-01-01", str("2024-01-01")},  // a timestamp to yaml.v3; kept as written
      {"2001-12-14t21:59:43.10-05:00", str("2001-12-14t21:59:43.10-05:00")},
      // floats
      {"08", Node::floating(8.0)},  // not octal, so a float
      {"09.5", Node::floating(9.5)},
      {"1.5", Node::floating(1.5)},
      {"-1.5", Node::floating(-1.5)},
      {".5", Node::floating(0.5)},
      {"+.5", Node::floating(0.5)},
      {".5_5", Node::floating(0.55)},
      {"1_000.5", Node::floating(1000.5)},
      {"1.", Node::floating(1.0)},
      {"1e3", Node::floating(1000.0)},
      {"1E3", Node::floating(1000.0)},
      {"-1e-3", Node::floating(-0.001)},
      {"1.5e+10", Node::floating(1.5e10)},
      {"-.5e1", Node::floating(-5.0)},
      {"-0.0", Node::floating(-0.0)},
      {".inf", Node::floating(kInf)},
      {".Inf", Node::floating(kInf)},
      {"-.Inf", Node::floating(-kInf)},
      {"+.INF", Node::floating(kInf)},
      {".nan", Node::floating(std::nan(""))},
      {".NaN", Node::floating(std::nan(""))},
      {".NAN", Node::floating(std::nan(""))},
      {"1e-400", Node::floating(0.0)},
      {"-1e-400", Node::floating(-0.0)},
      {"0.000000000000000000000000000000000000000000001e-300", Node::floating(0.0)},
      // not floats
      {"1e400", str("1e400")},  // beyond a double: a string
      {"-1e400", str("-1e400")},
      {".", str(".")},
      {".e3", str(".e3")},
      {"._5", str("._5")},
      {"e3", str("e3")},
      {"1e", str("1e")},
      {"-.nan", str("-.nan")},
      {".Nan", str(".Nan")},
      {".iNF", str(".iNF")},
      {"inf", str("inf")},
      {"-inf", str("-inf")},
      {"NaN", str("NaN")},
      {"<<", str("<<")},
      {"=", str("=")},
  };
  // The .nan rows compare one NaN with another, so they pass only while Node equality treats NaNs
  // as equal, unlike == on doubles.
  for (const ScalarCase& c : cases) {
    EXPECT_EQ(value_of(c.text), c.expected) << "text: " << c.text;
  }
  // This compares the table with yaml.v3, not with the reader's output. A row that fails in the
  // loop above but passes here points at the reader, and the reverse points at the expected value.
  expect_yaml_v3_agrees(cases);
}

// The written sign is kept, not just the numeric value: +5 is unsigned like 5, while -0 is a
// signed integer whose value is 0.
TEST(YamlScalars, IntegersRememberTheirSign) {
  EXPECT_TRUE(value_of("5").is_unsigned());
  EXPECT_TRUE(value_of("+5").is_unsigned());
  EXPECT_FALSE(value_of("-5").is_unsigned());
  const Node negative_zero = value_of("-0");
  // Settles that -0 is an integer, and not the float that -0.0 gives, before the integer accessors
  // are used.
  ASSERT_EQ(negative_zero.kind(), NodeKind::Int);
  EXPECT_FALSE(negative_zero.is_unsigned());
  EXPECT_EQ(negative_zero.as_int(), 0);
}

// Quoting or block style prevents resolution, so '1' and "true" stay strings. Inside single quotes
// each pair of quotes is one quote: in ''''''' x' the first opens the scalar, the next six make
// three, and the last closes it.
TEST(YamlScalars, QuotedAndBlockScalarsAreStringsWithTheirStyle) {
  struct StyleCase {
    std::string text;
    std::string value;
    ScalarStyle style;
  };
  // In the last row the indicator 2 sets the indentation, so of the three spaces on the line one
  // is content, and the minus strips the line breaks after it. The |+ row with a comment has one
  // blank line of its own and one from value_of, hence two breaks.
  const std::vector<StyleCase> cases = {
      {"plain words", "plain words", ScalarStyle::Plain},
      {"'1'", "1", ScalarStyle::SingleQuoted},
      {"'it''s'", "it's", ScalarStyle::SingleQuoted},
      // adjacent escaped quotes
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
      // blank lines only; with an indentation indicator, spaces past it are content
      {"|\n  \n   \n", "", ScalarStyle::Literal},
      {">\n  \n", "", ScalarStyle::Folded},
      {"|+\n  \n\n", "\n\n\n", ScalarStyle::Literal},  // value_of adds a line
      {"|+ # a comment |\n  \n", "\n\n", ScalarStyle::Literal},
      {"|2-\n   \n", " ", ScalarStyle::Literal},
  };
  for (const StyleCase& c : cases) {
    const Node value = value_of(c.text);
    // Stops the test at the first value that is not a string, before as_string() is asked for its
    // text.
    ASSERT_EQ(value.kind(), NodeKind::String) << c.text;
    EXPECT_EQ(value.as_string(), c.value) << c.text;
    EXPECT_EQ(value.style(), c.style) << c.text;
  }
}

// A standard tag overrides both quoting and plain resolution: '12' under !!int is a number, and
// true under !!str is text. The text is still read by the usual number rules, so !!float 012 goes
// through octal and gives 10.0. A bare !!str is an empty string, not null.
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
      {"!!int 1_000", Node::unsigned_integer(1000)},
      {"!!int '-0x10'", Node::integer(-16)},
      {"!!float 012", Node::floating(10.0)},
      {"! 12", Node::unsigned_integer(12)},  // yaml.v3 resolves a plain scalar tagged "!"
      {"! '12'", str("12")},
  };
  for (const ScalarCase& c : cases) {
    EXPECT_EQ(value_of(c.text), c.expected) << c.text;
  }
  expect_yaml_v3_agrees(cases);
}

TEST(YamlScalars, StandardTagsRefuseTextThatDoesNotFit) {
  const std::vector<std::string> texts = {
      "!!int abc", "!!int 1.5", "!!int 1e3", "!!bool yes", "!!null x",     "!!float abc",
      "!!seq a",   "!!map a",   "!!str [1]", "!!map [1]",  "!!seq {a: 1}", "!!int [1]",
  };
  // yaml.v3 refuses the scalar ones too; it lets a collection tag on a scalar or a scalar tag
  // on a collection pass, and gives the value without the tag.
  std::vector<std::string> documents;
  for (const std::string& text : texts) documents.push_back("v: " + text + "\n");
  const auto by_yaml_v3 = testing::read_with_yaml_v3(documents);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // True for six of the twelve texts, those with neither a bracket or brace nor a !!seq or !!map
    // tag. `!!int 1.5` is one, and yaml.v3 must refuse it. `!!seq a` and `!!int [1]` are not, and
    // there yaml.v3 must return a value.
    const bool scalar_tag_on_scalar = texts[i].find_first_of("[{") == std::string::npos &&
                                      texts[i].find("!!seq") == std::string::npos &&
                                      texts[i].find("!!map") == std::string::npos;
    EXPECT_EQ(by_yaml_v3[i].value.has_value(), !scalar_tag_on_scalar) << texts[i];
  }
  // The project's reader is the stricter one: it has to refuse all twelve, including those that
  // yaml.v3 lets pass.
  for (const std::string& text : texts) {
    const YamlError error = read_error("v: " + text + "\n");
    EXPECT_FALSE(error.message.empty()) << text;
    EXPECT_EQ(error.line, 1u) << text << ": " << error.to_string();
    // "v: " takes up three characters, so a column past 3 places the error within the tagged value
    // and not at its key.
    EXPECT_GT(error.column, 3u) << text << ": " << error.to_string();
  }
  EXPECT_EQ(read_error("v: !!int abc\n").message, "`abc` is not an integer (tag !!int)");
}

// As yaml.v3 reads them: the value of a scalar under any other tag is its text.
TEST(YamlScalars, OtherTagsWrapTheValue) {
  // Under such a tag a scalar is not resolved, so !foo 12 holds the string 12, but the items of a
  // tagged collection are: the 1 in !foo [1] is an integer. The tag is stored in written form, as
  // a shorthand or as !<...>.
  const std::vector<ScalarCase> cases = {
      {"!foo bar", Node::tagged("!foo", str("bar"))},
      {"!foo 12", Node::tagged("!foo", str("12"))},
      {"!foo '12'", Node::tagged("!foo", str("12"))},
      {"!foo", Node::tagged("!foo", str(""))},
      {"!!merge <<", Node::tagged("!!merge", str("<<"))},
      {"!!binary aGk=", Node::tagged("!!binary", str("aGk="))},
      {"!<tag:example.com,2000:x> a", Node::tagged("!<tag:example.com,2000:x>", str("a"))},
      // An escaped character that a shorthand tag cannot hold stays escaped.
      {"!a%21 x", Node::tagged("!a%21", str("x"))},
      {"!%23", Node::tagged("!%23", str(""))},
      {"!<a%23b> x", Node::tagged("!<a%23b>", str("x"))},
      {"!!%00 x", Node::tagged("!<tag:yaml.org,2002:>", str("x"))},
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
  // The accessors look through the tag, but kind() reports the wrapper. Code that branches on
  // kind() has to call untagged() first, or it will miss a tagged string or list.
  const Node value = value_of("!env HOME");
  EXPECT_EQ(value.kind(), NodeKind::Tagged);
  EXPECT_EQ(value.untagged().kind(), NodeKind::String);
  EXPECT_EQ(value.as_string(), "HOME");
  const Node list = value_of("!t [1]");
  EXPECT_EQ(list.items().size(), 1u);
}

}  // namespace
}  // namespace korvalen::yaml
