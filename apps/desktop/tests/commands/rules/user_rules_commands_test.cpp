// user_rules_get and user_rules_set through the real dispatcher: refusals with their exact texts
// before anything is saved, overlaps, stale saves, and a new rule reaching a running core.

#include "rules_test_support.h"

#include "commands/rules/user_rules_commands.h"

namespace korvalen::desktop {
namespace {

using testing::call;
using testing::quoted;

nlohmann::json rule(const std::string& id, const std::string& kind, const std::string& value,
                    const std::string& target = "DIRECT", bool enabled = true) {
  return {{"id", id}, {"kind", kind}, {"value", value}, {"target", target}, {"enabled", enabled}};
}

std::string set_args(const nlohmann::json& expected, const nlohmann::json& rules) {
  return nlohmann::json{{"expected", expected}, {"rules", rules}}.dump();
}

// Ids and domains both carry the index, so none of these rules is a duplicate and the number of
// rules is what a test measures.
nlohmann::json many_rules(std::size_t count) {
  nlohmann::json rules = nlohmann::json::array();
  for (std::size_t i = 0; i < count; ++i) {
    rules.push_back(rule("r" + std::to_string(i), "DOMAIN", "h" + std::to_string(i) + ".example"));
  }
  return rules;
}

class UserRulesTest : public testing::RulesCommandsTest {};

TEST_F(UserRulesTest, RefusalsNameTheFirstFaultAndSaveNothing) {
  build_app();
  nlohmann::json over_limit = many_rules(513);
  // Gives the oversized list a second fault. The reply must still be about the number, which shows
  // that the count is checked before any value.
  over_limit[0]["value"] = "not a domain";
  const struct {
    const char* name;
    // A vector, not a JSON value, so that one rule in braces is always a list of one. JSON braces
    // around a single object could yield the object itself.
    std::vector<nlohmann::json> rules;
    const char* reply;
  } cases[] = {
      {"513 rules, one invalid too", over_limit.get<std::vector<nlohmann::json>>(), "At most 512 user rules"},
      {"cidr without prefix", {rule("a", "IP_CIDR", "10.0.0.1")}, "CIDR requires a prefix"},
      {"bad address", {rule("a", "IP_CIDR", "10.0.0/8")}, "Invalid IP address"},
      {"bad prefix", {rule("a", "IP_CIDR", "10.0.0.0/33")}, "Invalid CIDR prefix"},
      {"address as domain", {rule("a", "DOMAIN_SUFFIX", "192.0.2.1")}, "Use IP-CIDR for IP addresses"},
      {"domain with space", {rule("a", "DOMAIN", "a b.example")}, "Invalid domain"},
      {"value before id", {rule("", "DOMAIN", "a b.example")}, "Invalid domain"},
      {"empty id", {rule("", "DOMAIN", "a.example")}, "Invalid rule identity or target"},
      {"id of 129 bytes", {rule(std::string(129, 'i'), "DOMAIN", "a.example")},
       "Invalid rule identity or target"},
      {"repeated id", {rule("a", "DOMAIN", "a.example"), rule("a", "DOMAIN", "b.example")},
       "Invalid rule identity or target"},
      {"empty target", {rule("a", "DOMAIN", "a.example", "")}, "Invalid rule identity or target"},
      {"target of 257 bytes", {rule("a", "DOMAIN", "a.example", std::string(257, 't'))},
       "Invalid rule identity or target"},
      {"target with comma", {rule("a", "DOMAIN", "a.example", "A,B")},
       "Invalid rule identity or target"},
      {"target with line feed", {rule("a", "DOMAIN", "a.example", "A\nB")},
       "Invalid rule identity or target"},
      {"target with C1 control", {rule("a", "DOMAIN", "a.example", "A\u0085")},
       "Invalid rule identity or target"},
      {"same value normalised",
       {rule("a", "DOMAIN", "mail.corp.example"), rule("b", "DOMAIN", " Mail.Corp.Example.")},
       "Duplicate user rule"},
      {"stale expected", {rule("a", "DOMAIN", "a.example")}, nullptr},
      {"no profile: groups unavailable", {rule("a", "DOMAIN", "a.example", "Proxy")},
       "Policy unavailable / 策略已失效"},
  };
  for (const auto& c : cases) {
    // A null reply marks the stale case: it expects a rule that the store does not have. The
    // others expect an empty list, which is the true state as long as every case is refused.
    const nlohmann::json expected =
        c.reply == nullptr ? nlohmann::json::array({rule("x", "DOMAIN", "x.example")}) : nlohmann::json::array();
    const CommandReply reply = call(dispatcher_, "user_rules_set", set_args(expected, nlohmann::json(c.rules)));
    EXPECT_FALSE(reply.ok) << c.name;
    EXPECT_EQ(reply.json, quoted(c.reply ? c.reply : "Rules changed; reload before saving / 规则已变化，请刷新后重试"))
        << c.name;
  }
  // Neither the file nor the store in memory may have changed after the whole table.
  EXPECT_FALSE(saved());
  EXPECT_TRUE(live().user_rules.empty());

  store::set_message_language("zh");
  EXPECT_EQ(call(dispatcher_, "user_rules_set", set_args(nlohmann::json::array(), many_rules(513))).json,
            quoted("At most 512 user rules"))
      << "English in both languages";
  store::set_message_language("en");
  // Exactly 512 rules are still accepted. The expected list is empty here as well, so this save
  // also depends on the refusals before it having stored nothing.
  const CommandReply full = call(dispatcher_, "user_rules_set", set_args(nlohmann::json::array(), many_rules(512)));
  EXPECT_TRUE(full.ok) << full.json;
  EXPECT_EQ(live().user_rules.size(), 512u);
}

TEST_F(UserRulesTest, ListingGivesTargetsOverlapsAndNormalisedValues) {
  build_app(testing::store_with_nodes_profile());
  const auto empty = get("user_rules_get");
  EXPECT_EQ(empty.dump(), R"({"overlaps":[],"rules":[],"targets":["DIRECT","REJECT","Proxy","Auto"]})");

  // The values are sent unnormalised on purpose: upper case, a trailing dot, and an address with
  // host bits set. The last rule is disabled and names a group the profile does not have.
  const nlohmann::json rules = {
      rule("1", "DOMAIN_SUFFIX", "Corp.Example.", "Proxy"), rule("2", "DOMAIN", "mail.corp.example"),
      rule("3", "DOMAIN_SUFFIX", "cdn.corp.example", "Auto"), rule("4", "DOMAIN", "badcorp.example"),
      rule("5", "IP_CIDR", "10.1.2.3/8"), rule("6", "DOMAIN", "corp.example", "Gone", false)};
  const CommandReply saved_reply = call(dispatcher_, "user_rules_set", set_args(nlohmann::json::array(), rules));
  ASSERT_TRUE(saved_reply.ok) << saved_reply.json;
  const auto listed = get("user_rules_get");
  // Each pair holds the index of a later rule and of the earlier one that already covers it.
  // mail.corp.example and cdn.corp.example both lie under the suffix corp.example. badcorp.example
  // does not, because a suffix matches whole labels only. Rule 5 has the very domain of rule 0 but
  // is disabled.
  EXPECT_EQ(listed["overlaps"].dump(), "[[1,0],[2,0]]")
      << "a disabled rule takes no part";
  EXPECT_EQ(listed["rules"][0]["value"], "corp.example");
  EXPECT_EQ(listed["rules"][4]["value"], "10.0.0.0/8");
  EXPECT_EQ(listed["rules"][5]["target"], "Gone") << "a disabled rule may name anything";
  EXPECT_EQ(listed["rules"][0].dump(),
            R"({"id":"1","kind":"DOMAIN_SUFFIX","value":"corp.example","target":"Proxy","enabled":true})");
}

TEST_F(UserRulesTest, TheSecondOfTwoStaleSavesIsRefusedAndTheFirstIsKept) {
  build_app(testing::store_with_nodes_profile());
  // Stands for two editors that opened the same, still empty list. Whoever saves first makes this
  // copy stale for the other.
  const nlohmann::json read_by_both = get("user_rules_get")["rules"];
  const nlohmann::json first = nlohmann::json::array({rule("a", "DOMAIN", "first.example", "Proxy")});
  const nlohmann::json second = nlohmann::json::array({rule("b", "DOMAIN", "second.example")});
  ASSERT_TRUE(call(dispatcher_, "user_rules_set", set_args(read_by_both, first)).ok);
  // The whole file is kept for comparison, so that the refused save is shown not to have rewritten
  // it in any way.
  const std::string file_after_first = testing::read_text(data_dir_ / "store.json");
  EXPECT_EQ(call(dispatcher_, "user_rules_set", set_args(read_by_both, second)).json,
            quoted("Rules changed; reload before saving / 规则已变化，请刷新后重试"));
  EXPECT_EQ(testing::read_text(data_dir_ / "store.json"), file_after_first);
  ASSERT_EQ(live().user_rules.size(), 1u);
  EXPECT_EQ(live().user_rules[0].value, "first.example");

  // Sent in another form than the stored one, the expected list is stale as well.
  nlohmann::json unnormalised = first;
  // This value would normalise to the stored first.example, but the expected list is compared as
  // sent. Clients therefore have to return exactly what user_rules_get gave them.
  unnormalised[0]["value"] = "First.Example";
  EXPECT_FALSE(call(dispatcher_, "user_rules_set", set_args(unnormalised, second)).ok);
}

TEST_F(UserRulesTest, OnlyNewOrEditedEnabledRulesMustNameAnAvailablePolicy) {
  store::StoreSchema schema = testing::store_with_nodes_profile();
  // Both rules go in through the schema. Sent as a new rule, the enabled one would be refused,
  // since the profile has no group called Vanished.
  schema.user_rules = {{"kept", store::UserRuleKind::Domain, "kept.example", "Vanished", true},
                       {"off", store::UserRuleKind::Domain, "off.example", "Vanished", false}};
  build_app(schema);
  const nlohmann::json stored = get("user_rules_get")["rules"];
  EXPECT_TRUE(call(dispatcher_, "user_rules_set", set_args(stored, stored)).ok)
      << "unchanged rules keep their vanished target";
  nlohmann::json edited = stored;
  // Switching a rule on counts as an edit, so the target that was let pass while it was disabled
  // is now checked.
  edited[1]["enabled"] = true;
  EXPECT_EQ(call(dispatcher_, "user_rules_set", set_args(stored, edited)).json,
            quoted("Policy unavailable / 策略已失效"));
  // Starts again from the stored list so that the next request differs in one field only.
  edited = stored;
  // The target is not touched, yet changing the value alone is enough to have it checked again.
  edited[0]["value"] = "changed.example";
  EXPECT_EQ(call(dispatcher_, "user_rules_set", set_args(stored, edited)).json,
            quoted("Policy unavailable / 策略已失效"));
  EXPECT_EQ(live().user_rules[0].value, "kept.example");
}

TEST_F(UserRulesTest, ARuleAddedWhileTheCoreRunsReachesItFirst) {
  store::StoreSchema schema = testing::store_with_test_profile(testing::fresh_port());
  // This rule is stored before the core starts, so it is already loaded when the new one is added
  // and can show the order of the two.
  schema.user_rules = {{"old", store::UserRuleKind::Domain, "old.example", "DIRECT", true}};
  build_running_app(schema);
  if (HasFatalFailure()) return;

  const nlohmann::json stored = get("user_rules_get")["rules"];
  nlohmann::json rules = nlohmann::json::array({rule("new", "DOMAIN_SUFFIX", "Added.Example", "Proxy")});
  // The new rule stands before the old one in the list. The core takes the first rule that
  // matches, so this order has to survive all the way to its rule table.
  rules.push_back(stored[0]);
  const CommandReply reply = call(dispatcher_, "user_rules_set", set_args(stored, rules));
  ASSERT_TRUE(reply.ok) << reply.json;

  std::size_t first = 0;
  const nlohmann::json running = running_rules(first);
  const std::string text = running.dump();
  // Three rules follow the private-network ones: the new rule, the old one and the profile's
  // Match. A different total would mean that a rule was lost or loaded twice.
  ASSERT_EQ(running.size(), first + 3) << text;
  EXPECT_EQ(running[first]["payload"], "added.example") << text;
  EXPECT_EQ(running[first]["proxy"], "Proxy");
  EXPECT_EQ(running[first + 1]["payload"], "old.example");
  EXPECT_EQ(running[first + 2]["type"], "Match") << "the profile's own rules follow";
  // The rule list alone would look the same after a restart. The log tells that the running core
  // took the change as a hot reload.
  EXPECT_NE(testing::read_text(data_dir_ / "runtime" / "core-decision.log")
                .find("config change: HotReload"),
            std::string::npos);
}

}  // namespace
}  // namespace korvalen::desktop
