// process_rules_get, process_rule_set and process_rule_remove through the real dispatcher.

#include "rules_test_support.h"

#include <regex>

namespace korvalen::desktop {
namespace {

using testing::call;
using testing::quoted;

// A discarded JSON value stands for "leave the id out", while a null is sent as "id":null. The
// callers can thus produce a missing, a null and an empty id from the same helper.
std::string set_args(const nlohmann::json& id, const std::string& process, const std::string& target) {
  nlohmann::json args{{"process", process}, {"target", target}};
  if (!id.is_discarded()) args["id"] = id;
  return args.dump();
}

class ProcessRulesTest : public testing::RulesCommandsTest {};

TEST_F(ProcessRulesTest, RefusalsKeepTheirChineseTextsInEitherLanguage) {
  build_app();
  const std::string name_text = "进程名需为 1–128 个字符，不能包含逗号或控制字符";
  const std::string target_text = "策略目标不能为空";
  std::string chinese_128;
  // Each of these characters takes three bytes in UTF-8, so the name is 384 bytes long but 128
  // characters. It shows that the limit counts characters: one more is refused in the table, and
  // exactly 128 are accepted further down.
  for (int i = 0; i < 128; ++i) chinese_128 += "进";
  const struct {
    const char* name;
    std::string process;
    std::string target;
    std::string reply;
  } cases[] = {
      {"blank name", "   ", "DIRECT", name_text},
      {"comma in name", "a,b.exe", "DIRECT", name_text},
      {"tab in name", "a\tb.exe", "DIRECT", name_text},
      {"129 characters", chinese_128 + "x", "DIRECT", name_text},
      {"empty target", "app.exe", " ", target_text},
      {"comma in target", "app.exe", "A,B", target_text},
      {"both bad: the name first", "", "", name_text},
      {"no profile: a group cannot render", "app.exe", "Proxy", "no active profile"},
      {"lower-case direct is no built-in", "app.exe", "direct", "no active profile"},
  };
  for (const char* language : {"en", "zh"}) {
    store::set_message_language(language);
    for (const auto& c : cases) {
      // Only the name and target texts are held to be the same in both languages. The cases that
      // end in "no active profile" are compared in English alone.
      if (std::string(language) == "zh" && c.reply == "no active profile") continue;
      EXPECT_EQ(call(dispatcher_, "process_rule_set", set_args(nullptr, c.process, c.target)).json,
                quoted(c.reply))
          << c.name << " / " << language;
    }
  }
  store::set_message_language("en");
  EXPECT_EQ(call(dispatcher_, "process_rule_remove", R"({"id":"none"})").json, quoted("rule not found"));
  EXPECT_EQ(call(dispatcher_, "process_rule_set", set_args("none", "app.exe", "DIRECT")).json,
            quoted("rule not found"));
  // Covers the table as well as the two requests with an unknown id: none of them may have written
  // store.json.
  EXPECT_FALSE(saved());
  // The longest name allowed goes through, and the blanks around the target are trimmed before it
  // is stored. DIRECT needs no profile, unlike a group.
  EXPECT_TRUE(call(dispatcher_, "process_rule_set", set_args(nullptr, chinese_128, " DIRECT ")).ok);
  EXPECT_EQ(live().process_rules.at(0).target, "DIRECT");

  // From here on changes are refused. A bad name still gets its own text, so validation runs
  // before the guard; a good request is the one that meets the guard.
  state().exit_state = ExitState::Preparing;
  EXPECT_EQ(call(dispatcher_, "process_rule_set", set_args(nullptr, "", "DIRECT")).json, quoted(name_text))
      << "checked before the exit guard";
  EXPECT_EQ(call(dispatcher_, "process_rule_set", set_args(nullptr, "app.exe", "DIRECT")).json,
            quoted("Application is preparing to exit; retry after canceling exit"));
}

TEST_F(ProcessRulesTest, RulesAreAddedEditedInPlaceAndRemoved) {
  build_app(testing::store_with_nodes_profile());
  // The two built-in targets come first, then the profile's groups in their own order. The nodes
  // are left out, which is why HK-01 is refused next.
  EXPECT_EQ(get("process_rules_get").dump(), R"({"rules":[],"targets":["DIRECT","REJECT","Proxy","Auto"]})");
  EXPECT_EQ(call(dispatcher_, "process_rule_set", set_args(nullptr, "app.exe", "HK-01")).json,
            quoted("所选策略目标已失效，请刷新后重新选择"))
      << "single proxies are no targets";

  // Null, empty and absent are three ways to say that there is no id yet. Each must add a rule,
  // not look for one.
  const nlohmann::json ids[] = {nullptr, "", nlohmann::json(nlohmann::json::value_t::discarded)};
  for (const nlohmann::json& id : ids) {
    const CommandReply added = call(dispatcher_, "process_rule_set", set_args(id, " 进程.exe ", " Proxy "));
    ASSERT_TRUE(added.ok) << added.json;
  }
  // All three requests were alike, yet three rules are listed: equal process and target are not
  // treated as a duplicate. Both values were trimmed on the way in.
  const nlohmann::json listed = get("process_rules_get")["rules"];
  ASSERT_EQ(listed.size(), 3u);
  // A version 4 UUID in lower-case hex without dashes: 12 digits, the version digit 4, then 19
  // more, 32 in all.
  const std::regex uuid("[0-9a-f]{12}4[0-9a-f]{19}");
  for (const auto& rule : listed) {
    EXPECT_TRUE(std::regex_match(rule["id"].get<std::string>(), uuid)) << rule.dump();
    EXPECT_EQ(rule["process"], "进程.exe");
    EXPECT_EQ(rule["target"], "Proxy");
  }
  // The middle rule is edited because a rule that was removed and appended again would then show
  // up at a different index.
  const std::string middle = listed[1]["id"];
  ASSERT_TRUE(call(dispatcher_, "process_rule_set", set_args(middle, "other.exe", "DIRECT")).ok);
  EXPECT_EQ(live().process_rules[1].process, "other.exe") << "edited in place";
  EXPECT_EQ(live().process_rules[1].id, middle);

  store::StoreSchema twice = live();
  // The second rule with this id is put directly into the store, which makes four rules. Removing
  // by id must take both and leave two.
  twice.process_rules.push_back({middle, "copy.exe", "DIRECT"});
  state().store.lock()->handle.store = twice;
  ASSERT_TRUE(call(dispatcher_, "process_rule_remove", nlohmann::json{{"id", middle}}.dump()).ok);
  EXPECT_EQ(live().process_rules.size(), 2u) << "every rule with the id went";
  // The id has to be a string; a number is refused, not converted.
  EXPECT_FALSE(call(dispatcher_, "process_rule_remove", R"({"id":7})").ok);
}

}  // namespace
}  // namespace korvalen::desktop
