/*
 * Tests the text exchanged with the script worker: the JSON request, the marked answer line and
 * the messages shown for failures. Good answers are mostly built with the worker's own writing
 * functions and read back by parse_worker_output, while broken ones are put together by hand with
 * answer and judged by failure_kind. Messages depend on the current language, so the fixture
 * selects English before a test and zh after it, and tests that need both switch in between.
 */
#include "korvalen/overrides/script_protocol.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "korvalen/store/message_language.h"

namespace korvalen::overrides {
namespace {

class ScriptProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override { store::set_message_language("en"); }
  void TearDown() override { store::set_message_language("zh"); }
};

// Adds no line breaks, unlike worker_answer_line, so these cases also cover an answer on the very
// first line and one without a final newline.
std::string answer(std::string_view json) {
  return std::string(SCRIPT_RESULT_MARKER) + std::string(json);
}

// Expects a failure and returns its kind. If the output parses after all, the test is marked as
// failed and Runtime is returned merely to avoid reading an error that does not exist. *parsed is
// evaluated just in that case, when there is a value to print.
ScriptErrorKind failure_kind(std::string_view output) {
  auto parsed = parse_worker_output(output);
  EXPECT_FALSE(parsed) << "parsed as " << *parsed;
  return parsed ? ScriptErrorKind::Runtime : parsed.error().kind();
}

TEST_F(ScriptProtocolTest, LimitsHaveTheirValues) {
  // The 22 letters and underscores of the marker plus the space after them, which belongs to it.
  EXPECT_EQ(SCRIPT_RESULT_MARKER.size(), 23u);
  EXPECT_EQ(MAX_WORKER_OUTPUT_BYTES, 50'335'744u);
  EXPECT_EQ(MAX_WORKER_INPUT_BYTES, 51'908'608u);
}

TEST_F(ScriptProtocolTest, WritesTheRequestWithScriptFirst) {
  // The request keeps script before config, whereas the answers below have their keys in
  // alphabetical order.
  EXPECT_EQ(script_request_json("function main(c){return c}\n", "a: \"b\"\\\n"),
            R"({"script":"function main(c){return c}\n","config":"a: \"b\"\\\n"})");
}

TEST_F(ScriptProtocolTest, WritesAnswersWithSortedKeys) {
  EXPECT_EQ(worker_success_json("a: 1\n"), R"({"ok":true,"result":"a: 1\n"})");
  EXPECT_EQ(worker_failure_json(ScriptErrorKind::Budget), R"({"kind":"budget","ok":false})");
  // The leading newline puts the answer on a line of its own even when earlier output left its
  // line unfinished.
  EXPECT_EQ(worker_answer_line("{}"), "\nKORVALEN_SCRIPT_RESULT {}\n");
}

TEST_F(ScriptProtocolTest, ReadsTheWorkersOwnAnswerLine) {
  auto parsed = parse_worker_output(worker_answer_line(worker_success_json("a: 1\n")));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, "a: 1\n");
}

TEST_F(ScriptProtocolTest, IgnoresOtherLinesAndCarriageReturns) {
  // The last line has the marker's word without its space, so it does not count as a second
  // answer. Spaces around the JSON and a carriage return before the newline are accepted.
  auto parsed = parse_worker_output("noise\r\n" + answer(R"( {"result":"x","ok":true} )") +
                                    "\r\nmore noise\nKORVALEN_SCRIPT_RESULT\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, "x");
  // Unknown keys are ignored, and the order of the known ones does not matter.
  parsed = parse_worker_output(answer(R"({"ok":true,"result":"y","extra":[1]})"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, "y");
}

TEST_F(ScriptProtocolTest, RefusesMissingOrRepeatedAnswers) {
  EXPECT_EQ(failure_kind(""), ScriptErrorKind::Worker);
  EXPECT_EQ(failure_kind("KORVALEN_SCRIPT_RESULT\n"), ScriptErrorKind::Worker);
  // Without the space after the marker the line is no answer, however good its JSON is.
  EXPECT_EQ(failure_kind("KORVALEN_SCRIPT_RESULT{\"ok\":true,\"result\":\"x\"}"),
            ScriptErrorKind::Worker);
  const std::string ok = answer(R"({"ok":true,"result":"x"})");
  // Two answers are refused even though they are identical, so the reader never has to choose
  // between them.
  EXPECT_EQ(failure_kind(ok + "\n" + ok), ScriptErrorKind::Worker);
}

TEST_F(ScriptProtocolTest, RefusesMalformedAnswers) {
  EXPECT_EQ(failure_kind(answer("not json")), ScriptErrorKind::Worker);
  EXPECT_EQ(failure_kind(answer("[1]")), ScriptErrorKind::Worker);
  EXPECT_EQ(failure_kind(answer(R"({"result":"x"})")), ScriptErrorKind::Worker);
  // The types are strict: ok has to be a boolean, so the string "true" is refused, and a
  // successful result has to be a string.
  EXPECT_EQ(failure_kind(answer(R"({"ok":"true","result":"x"})")), ScriptErrorKind::Worker);
  EXPECT_EQ(failure_kind(answer(R"({"ok":true,"result":5})")), ScriptErrorKind::Worker);
  EXPECT_EQ(failure_kind(answer(R"({"ok":true})")), ScriptErrorKind::Worker);
  EXPECT_EQ(failure_kind(answer(R"({"ok":true,"result":"x"} trailing)")), ScriptErrorKind::Worker);
}

TEST_F(ScriptProtocolTest, ReadsEveryFailureKind) {
  EXPECT_EQ(failure_kind(answer(R"({"ok":false,"kind":"runtime"})")), ScriptErrorKind::Runtime);
  EXPECT_EQ(failure_kind(answer(R"({"ok":false,"kind":"notobject"})")), ScriptErrorKind::NotObject);
  EXPECT_EQ(failure_kind(answer(R"({"ok":false,"kind":"json"})")), ScriptErrorKind::Json);
  EXPECT_EQ(failure_kind(answer(R"({"ok":false,"kind":"timeout"})")), ScriptErrorKind::Timeout);
  EXPECT_EQ(failure_kind(answer(R"({"ok":false,"kind":"budget"})")), ScriptErrorKind::Budget);
  EXPECT_EQ(failure_kind(answer(R"({"ok":false,"kind":"worker"})")), ScriptErrorKind::Worker);
  // A kind that is unknown, missing or not a string falls back to Worker, so a failed answer still
  // yields a usable error.
  EXPECT_EQ(failure_kind(answer(R"({"ok":false,"kind":"other"})")), ScriptErrorKind::Worker);
  EXPECT_EQ(failure_kind(answer(R"({"ok":false})")), ScriptErrorKind::Worker);
  EXPECT_EQ(failure_kind(answer(R"({"ok":false,"kind":1})")), ScriptErrorKind::Worker);
}

TEST_F(ScriptProtocolTest, RuntimeCarriesTheFixedTextOfTheLanguageWhenRead) {
  // The output names just the kind. The detail text is added by the reader, so reading the same
  // bytes under two languages gives two different errors.
  const std::string output = answer(R"({"ok":false,"kind":"runtime"})");
  auto english = parse_worker_output(output);
  ASSERT_FALSE(english);
  EXPECT_EQ(script_error_message(english.error()),
            "JS runtime error: Script execution failed (check syntax or config fields)");
  store::set_message_language("zh");
  auto chinese = parse_worker_output(output);
  ASSERT_FALSE(chinese);
  EXPECT_EQ(script_error_message(chinese.error()),
            "JS 运行时错误：脚本运行失败（检查语法或配置字段）");
  // The display language follows the moment of display; the carried text, the moment of reading.
  store::set_message_language("en");
  EXPECT_EQ(script_error_message(chinese.error()),
            "JS runtime error: 脚本运行失败（检查语法或配置字段）");
}

TEST_F(ScriptProtocolTest, ResultIsLimitedInBytes) {
  // An x needs no escaping, so the result is as long in the JSON as after decoding. One byte more
  // gives Budget, not Worker, although the answer is well formed.
  const std::string at_limit(MAX_RESULT_BYTES, 'x');
  auto parsed = parse_worker_output(worker_answer_line(worker_success_json(at_limit)));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), MAX_RESULT_BYTES);
  EXPECT_EQ(failure_kind(worker_answer_line(worker_success_json(at_limit + "x"))),
            ScriptErrorKind::Budget);
}

TEST_F(ScriptProtocolTest, DisplayTextsOfEveryKind) {
  EXPECT_EQ(script_error_message(ScriptError::json()),
            "JSON conversion failed: Configuration conversion failed");
  EXPECT_EQ(script_error_message(ScriptError::not_object()),
            "Script must return an object (main(config) -> config)");
  EXPECT_EQ(script_error_message(ScriptError::timeout()),
            "Execution timed out (5s); script terminated");
  EXPECT_EQ(script_error_message(ScriptError::budget()),
            "Script exceeded execution budget (input/loop/recursion/memory/output limit) and was "
            "terminated");
  EXPECT_EQ(script_error_message(ScriptError::worker()),
            "Script worker process failed and was not retried in-process");
  // The same kinds again: the text is chosen when the message is asked for, so the switch takes
  // effect at once.
  store::set_message_language("zh");
  EXPECT_EQ(script_error_message(ScriptError::json()), "JSON 转换失败：配置转换失败");
  EXPECT_EQ(script_error_message(ScriptError::not_object()),
            "脚本必须返回对象（main(config) → config）");
  EXPECT_EQ(script_error_message(ScriptError::timeout()), "执行超时（5s），脚本已强制终止");
  EXPECT_EQ(script_error_message(ScriptError::budget()),
            "脚本超出执行预算（输入/循环/递归/分配/输出上限），已终止");
  EXPECT_EQ(script_error_message(ScriptError::worker()), "脚本工作进程失败，未在应用内重试");
}

TEST_F(ScriptProtocolTest, KindTextsRoundTripInTheirOrder) {
  const std::string_view texts[] = {"runtime", "notobject", "json", "timeout", "budget", "worker"};
  // The cast ties the position in the list to the value of the enumerator, from Runtime at 0 to
  // Worker at 5, so reordering the enum breaks this test.
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    const auto kind = static_cast<ScriptErrorKind>(i);
    EXPECT_EQ(script_error_kind_text(kind), texts[i]);
    EXPECT_EQ(script_error_kind_from_text(texts[i]), kind);
  }
  // Kind texts are matched by exact case, and an unknown text gives no kind at all; the fallback
  // to Worker belongs to reading an answer.
  EXPECT_FALSE(script_error_kind_from_text("Runtime"));
}

}  // namespace
}  // namespace korvalen::overrides
