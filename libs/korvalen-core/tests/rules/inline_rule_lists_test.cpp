// The writer of configurations with inline rule lists gives what nlohmann's dump gives for the
// same tree with the lists in place.

#include "korvalen/rules/inline_rule_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalen::rules {
namespace {

using Json = nlohmann::json;

// Leaves the port empty, which is how as_json tells a text rule from a port rule.
HeadlessRule text_rule(std::string_view key, std::string text) {
  return {key, std::move(text), {}};
}
HeadlessRule port_rule(std::string_view key, std::uint16_t port) { return {key, {}, port}; }

Json as_json(const std::vector<HeadlessRule>& rules) {
  Json list = Json::array();
  for (const HeadlessRule& rule : rules) {
    // A set port wins over the text, so port 443 becomes the number in {"port":[443]}, while a
    // text rule gives a string, as in {"domain":["a.example"]}.
    Json value = rule.port ? Json(*rule.port) : Json(rule.text);
    list.push_back(Json{{std::string(rule.key), Json::array({value})}});
  }
  return list;
}

TEST(InlineRuleLists, WritesWhatDumpWritesWithTheListsInPlace) {
  // The texts hold a quote, a backslash, a tab and non-ASCII characters, so the escaping is
  // compared as well; the third list is empty.
  const std::vector<std::vector<HeadlessRule>> lists = {
      {text_rule("domain", "a.example"), text_rule("domain_keyword", "q\"uote\\d"),
       text_rule("process_name", "例子\ttab"), port_rule("port", 443)},
      {text_rule("ip_cidr", "10.0.0.0/8")},
      {},
  };
  // Surrounds the lists with values whose form is easy to get wrong: empty containers, an
  // exponent, an integer above the signed 64-bit range and a control character.
  const Json plain = {
      {"empty", Json::object()},
      {"list", Json::array()},
      {"numbers", {1, -2, 2.5, 1e300, 18446744073709551615ULL}},
      {"scalars", {true, nullptr, "x\n\u0001", "ünï"}},
      {"nested", {{"deep", {{"deeper", Json::array({Json::object(), Json::array({1})})}}}}},
  };
  for (const bool indented : {false, true}) {
    InlineRuleLists inline_lists;
    // The two trees differ only where a list belongs: one holds what add returned, the other the
    // real array.
    Json with_placeholders = plain;
    Json expected = plain;
    Json& sets = with_placeholders["route"]["rule_set"];
    Json& expected_sets = expected["route"]["rule_set"];
    for (const auto& rules : lists) {
      sets.push_back({{"tag", "t"}, {"rules", inline_lists.add(rules)}});
      expected_sets.push_back({{"tag", "t"}, {"rules", as_json(rules)}});
    }
    with_placeholders["top"] = inline_lists.add({text_rule("domain", "top.example")});
    expected["top"] = as_json({text_rule("domain", "top.example")});
    const auto written = inline_lists.write(with_placeholders, indented);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, indented ? expected.dump(2) : expected.dump()) << indented;
  }
}

TEST(InlineRuleLists, TextThatIsNotUtf8FailsAsDumpDoes) {
  InlineRuleLists lists;
  const Json document = {{"rules", lists.add({text_rule("process_name", "bad\xff")})}};
  const auto written = lists.write(document, false);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("invalid UTF-8"), std::string::npos) << written.error();
  // Bad text in the tree itself, outside any added list, must fail too, here with indentation on.
  EXPECT_FALSE(lists.write(Json{{"key", "bad\xff"}}, true));
}

}  // namespace
}  // namespace korvalen::rules
