/*
 * Feeds literal documents to parse and checks either the resulting tree of values or the exact
 * text of the error. Successful parses are examined for number kinds, decoded strings, member
 * order and recorded positions. Failing ones mostly go through error_of, which flattens a result
 * into one string so that message, line and column are compared together. ReadOptions is passed
 * just where a test departs from the defaults, for repeated keys and for the depth cap. The tests
 * share no state, so their order does not matter.
 */
#include "korvalen/json/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalen::json {
namespace {

// A successful parse becomes "<parsed>", so a document that should have been refused shows up as a
// plain string mismatch instead of a read of an error that is not there.
std::string error_of(std::string_view text, const ReadOptions& options = {}) {
  auto result = parse(text, options);
  if (result) return "<parsed>";
  return result.error().to_string();
}

TEST(JsonReader, ReadsEveryKindOfValue) {
  auto result =
      parse(R"( {"a": [1, -2, 2.5, true, false, null, "x\u00e9\ud83d\ude00"], "b": {}} )");
  ASSERT_TRUE(result) << result.error().to_string();
  const Value& root = *result;
  ASSERT_TRUE(root.is_object());
  // ASSERT stops the test here, because the indexing that follows relies on the sizes.
  ASSERT_EQ(root.members.size(), 2u);
  const Value& a = root.members[0].value;
  ASSERT_EQ(a.items.size(), 7u);
  EXPECT_EQ(a.items[0].number_kind, NumberKind::Unsigned);
  EXPECT_EQ(a.items[0].unsigned_number, 1u);
  EXPECT_EQ(a.items[1].number_kind, NumberKind::Negative);
  EXPECT_EQ(a.items[1].negative_number, -2);
  EXPECT_EQ(a.items[2].number_kind, NumberKind::Float);
  EXPECT_DOUBLE_EQ(a.items[2].float_number, 2.5);
  EXPECT_TRUE(a.items[3].boolean);
  EXPECT_FALSE(a.items[4].boolean);
  EXPECT_TRUE(a.items[5].is_null());
  EXPECT_EQ(a.items[6].string, "x\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_TRUE(root.members[1].value.is_object());
}

TEST(JsonReader, TellsNumberFormsApart) {
  struct Case {
    const char* text;
    NumberKind kind;
  };
  // The long integers sit on both sides of the 64-bit limits: 2^64-1 and -2^63 keep an integer
  // form, and one step further out turns into Float. A fraction or an exponent makes a Float even
  // when the value is whole, as in 2.0 and 1E2.
  const std::vector<Case> cases = {
      {"0", NumberKind::Unsigned},
      {"18446744073709551615", NumberKind::Unsigned},
      {"18446744073709551616", NumberKind::Float},  // beyond 64 bits: kept as a float
      {"-9223372036854775808", NumberKind::Negative},
      {"-9223372036854775809", NumberKind::Float},
      {"-0", NumberKind::Float},  // negative zero has no integer form
      {"2.0", NumberKind::Float},
      {"7.897e3", NumberKind::Float},
      {"1E2", NumberKind::Float},
  };
  for (const Case& c : cases) {
    auto result = parse(c.text);
    ASSERT_TRUE(result) << c.text;
    EXPECT_EQ(result->number_kind, c.kind) << c.text;
  }
  // The kind alone would not reveal a lost digit, so the extreme values are also compared exactly.
  EXPECT_EQ(parse("18446744073709551615")->unsigned_number, UINT64_MAX);
  EXPECT_EQ(parse("-9223372036854775808")->negative_number, INT64_MIN);
  EXPECT_EQ(parse("1e-400")->float_number, 0.0);  // underflow is zero, not an error
}

// Three of the string cases are malformed UTF-8: C3 28 lacks a continuation byte, ED A0 80 encodes
// a surrogate and C0 AF is an overlong slash. They are reported at column 2, where the bad
// sequence starts.
TEST(JsonReader, RefusesWhatRfc8259Refuses) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and name the character that caused the error: in "{} x" the x is the
  // fourth. When the input ends too early, the last character read is named instead, which gives
  // column 0 for empty text. A repeated key is reported at its closing quote.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"// c\n{}", "expected value at line 1 column 1"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
      {"{\"a\":1,\n\"a\":2}", "duplicate field `a` at line 2 column 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(JsonReader, KeepsRepeatedKeysWhenAsked) {
  auto result = parse(R"({"a":1,"a":2})", {.keep_duplicate_keys = true});
  ASSERT_TRUE(result);
  ASSERT_EQ(result->members.size(), 2u);
  // Both members stay in the list, and find returns the earlier one: 1, not 2.
  EXPECT_EQ(result->find("a")->unsigned_number, 1u);
}

TEST(JsonReader, FindsRepeatedKeysAmongManyMembers) {
  // Enough members that the member list reallocates while keys are being checked.
  std::string text = "{";
  for (int i = 0; i < 200; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k7\":0}";
  // Just the message is compared, its first 20 characters, since the column depends on the length
  // of the generated text.
  EXPECT_EQ(error_of(text).substr(0, 20), "duplicate field `k7`");
}

TEST(JsonReader, CapsNestingDepth) {
  // The default cap is 128 levels. The error names the bracket that opens level 129, before the
  // missing closers of the longest input could matter.
  EXPECT_EQ(error_of(std::string(128, '[') + std::string(128, ']')), "<parsed>");
  EXPECT_EQ(error_of(std::string(129, '[') + std::string(129, ']')),
            "recursion limit exceeded at line 1 column 129");
  // A hostile document a hundred thousand levels deep fails cleanly instead of overflowing the
  // stack.
  EXPECT_EQ(error_of(std::string(100000, '[')), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  for (int i = 0; i < 10; ++i) objects += "{\"a\":";
  // Each opening {"a": takes five characters, so with a cap of 4 the fifth brace is refused at
  // column 4 * 5 + 1 = 21.
  EXPECT_EQ(error_of(objects, {.max_depth = 4}), "recursion limit exceeded at line 1 column 21");
}

TEST(JsonReader, RecordsPositionsOfValues) {
  auto result = parse("{\n  \"a\": [\n    true\n  ]\n}");
  ASSERT_TRUE(result);
  const Value& a = result->members[0].value;
  EXPECT_EQ(result->members[0].key_end, (Position{2, 5}));
  EXPECT_EQ(a.begin, (Position{2, 8}));
  EXPECT_EQ(a.end, (Position{4, 3}));
  EXPECT_EQ(a.items[0].begin, (Position{3, 5}));
  EXPECT_EQ(a.items[0].end, (Position{3, 8}));
  EXPECT_EQ(result->end, (Position{5, 1}));
}

TEST(JsonReader, DecodesEscapes) {
  auto result = parse(R"("\"\\\/\b\f\n\r\t\u0000\u001f")");
  ASSERT_TRUE(result);
  // The explicit length of 10 keeps the embedded NUL and the \x1f behind it; without it the string
  // would end at the NUL.
  EXPECT_EQ(result->string, std::string("\"\\/\b\f\n\r\t\0\x1f", 10));
}

}  // namespace
}  // namespace korvalen::json
