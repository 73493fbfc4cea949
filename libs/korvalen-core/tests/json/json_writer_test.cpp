/*
 * Checks the text the JSON writer produces, for whole documents in both layouts and for single
 * strings. The layout tests replay the same calls through write_sample, so their expected texts
 * differ in whitespace alone. The string tests call append_json_string directly, and two of them
 * feed its output back to the reader.
 */
#include "korvalen/json/json_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvalen/json/json_reader.h"

namespace korvalen::json {
namespace {

// Covers the largest unsigned 64-bit number and empty containers, which stay on one line as {} and
// [] even in the pretty layout.
void write_sample(JsonWriter& writer) {
  writer.begin_object();
  writer.key("a");
  writer.unsigned_integer(18446744073709551615u);
  writer.key("b");
  writer.begin_array();
  writer.boolean(true);
  writer.null();
  writer.begin_object();
  writer.end_object();
  writer.begin_array();
  writer.end_array();
  writer.end_array();
  writer.key("c");
  writer.begin_object();
  writer.key("d");
  writer.string("x");
  writer.end_object();
  writer.end_object();
}

TEST(JsonWriter, PrettyLayout) {
  JsonWriter writer(Layout::Pretty);
  write_sample(writer);
  EXPECT_EQ(writer.take(),
            "{\n"
            "  \"a\": 18446744073709551615,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    null,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"c\": {\n"
            "    \"d\": \"x\"\n"
            "  }\n"
            "}");
}

TEST(JsonWriter, CompactLayout) {
  JsonWriter writer(Layout::Compact);
  write_sample(writer);
  EXPECT_EQ(writer.take(), R"({"a":18446744073709551615,"b":[true,null,{},[]],"c":{"d":"x"}})");
}

TEST(JsonWriter, EscapesOnlyQuotesBackslashesAndControls) {
  std::string out;
  // The length of 20 includes the final NUL. The slash, 0x7F and the three-byte character must
  // pass through unescaped.
  append_json_string(out, std::string("q\" b\\ /\b\f\n\r\t\x01\x1f\x7f \xE4\xB8\xAD\0", 20));
  EXPECT_EQ(out, "\"q\\\" b\\\\ /\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xE4\xB8\xAD\\u0000\"");
}

TEST(JsonWriter, EscapedTextReadsBackUnchanged) {
  std::string original;
  for (int c = 0; c < 0x80; ++c) original.push_back(static_cast<char>(c));
  original += "\xF0\x9F\x87\xAD\xF0\x9F\x87\xB0";
  std::string text;
  append_json_string(text, original);
  auto parsed = parse(text);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(parsed->string, original);
}

TEST(JsonWriter, WritesBytesThatAreNotUtf8AsReplacementCharacters) {
  struct Case {
    std::string bytes;
    std::string written;
  };
  // ED cannot be followed by A0, so each byte of the encoded surrogate is replaced by itself,
  // while the cut-short E4 B8 becomes a single replacement. The quote behind it must still be
  // escaped, or the string would end early.
  const std::vector<Case> cases = {
      {"caf\xE9.txt", "\"caf\xEF\xBF\xBD.txt\""},                    // Latin-1
      {"\xFF\xFE", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // one each
      {"a\xE4\xB8\"", "\"a\xEF\xBF\xBD\\\"\""},                      // cut short, then escaped
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
  };
  for (const Case& c : cases) {
    std::string out;
    append_json_string(out, c.bytes);
    EXPECT_EQ(out, c.written);
    EXPECT_TRUE(parse(out)) << out;
  }
}

}  // namespace
}  // namespace korvalen::json
