#include "script_worker/wrapper_program.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "korvalen/json/json_writer.h"
#include "script_worker/script_engine.h"

namespace korvalen::desktop {
namespace {

TEST(WrapperProgramTest, WrapsTheScriptExactly) {
  EXPECT_EQ(build_wrapper_program("function main(c) { return c }", "{\"a\":1}"),
            "JSON.stringify((function(){\n"
            "function main(c) { return c }\n"
            "return main(JSON.parse(\"{\\\"a\\\":1}\"));\n"
            "})())");
}

TEST(WrapperProgramTest, EscapesWhatDoesNotPrint) {
  EXPECT_EQ(javascript_string_literal("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(javascript_string_literal("\t\r\n"), "\"\\t\\r\\n\"");
  EXPECT_EQ(javascript_string_literal(std::string("\0x", 2)), "\"\\0x\"");
  EXPECT_EQ(javascript_string_literal(std::string("\0"
                                                  "7",
                                                  2)),
            "\"\\u{0}7\"");
  EXPECT_EQ(javascript_string_literal("\x01\x7f"), "\"\\u{1}\\u{7f}\"");
  EXPECT_EQ(javascript_string_literal("\u2028\u2029\u200b\ufeff\u00a0"),
            "\"\\u{2028}\\u{2029}\\u{200b}\\u{feff}\\u{a0}\"");
  EXPECT_EQ(javascript_string_literal("\U000e0001\U0010ffff"), "\"\\u{e0001}\\u{10ffff}\"");
  EXPECT_EQ(javascript_string_literal("ü 香港 🇭🇰 '"), "\"ü 香港 🇭🇰 '\"");
}

TEST(WrapperProgramTest, TheEngineReadsTheLiteralBackExactly) {
  const std::string text = std::string("q\" b\\ t\t nul") + '\0' + "7 \x01\x7f \u2028\u2029" +
                           "\u200b\ufeff\u00a0 🇭🇰 ü \U0010ffff end";
  auto context = ScriptContext::create();
  ASSERT_TRUE(context);
  std::string expected;
  json::append_json_string(expected, text);
  // The engine's own JSON writer gives the value back; it must equal what ours gives.
  auto result = context->evaluate("JSON.stringify(" + javascript_string_literal(text) + ")",
                                  1 << 20, 1 << 20);
  ASSERT_TRUE(result);
  // JSON.stringify escapes control characters as \u00XX, ours as short forms where they exist.
  EXPECT_EQ(*result,
            "\"q\\\" b\\\\ t\\t nul\\u00007 \\u0001\x7f \u2028\u2029\u200b\ufeff\u00a0 "
            "🇭🇰 ü \U0010ffff end\"");
  // And in strict code too, where a legacy octal escape would be an error.
  result = context->evaluate(
      "'use strict'; JSON.stringify(" + javascript_string_literal(text) + ")", 1 << 20, 1 << 20);
  ASSERT_TRUE(result);
}

}  // namespace
}  // namespace korvalen::desktop
