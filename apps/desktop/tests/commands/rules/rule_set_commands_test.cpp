// The rule-set commands through the real dispatcher, with rule sets served by a loopback server.

#include "rules_test_support.h"

#include "commands/rules/rule_set_commands.h"

#include "../../../../../libs/korvalen-platform/tests/support/loopback_server.h"

namespace korvalen::desktop {
namespace {

using platform::testing::LoopbackServer;
using platform::testing::Request;
using platform::testing::Response;
using testing::call;
using testing::quoted;

constexpr std::size_t kBigEntries = 50'000;

// 50,000 distinct domains, one a line, just under the 2 MiB limit.
std::string big_list() {
  std::string text;
  text.reserve(2 * 1024 * 1024);
  for (std::size_t i = 0; i < kBigEntries; ++i) {
    char line[64];
    // Each line is 41 bytes, since every index up to 49999 fits the five digits. 50,000 lines make
    // 2,050,000 bytes, below the limit of 2,097,152. A longer padding text or more entries can
    // push the list over it.
    std::snprintf(line, sizeof line, "h%05zu.rule-fixture-padding-text.example\n", i);
    text += line;
  }
  return text;
}

// A draft carries no id and so asks for a new set. Tests that edit a set add the "id" key
// themselves.
nlohmann::json draft(const std::string& url, const std::string& name = "Ads",
                     const std::string& target = "DIRECT", std::uint32_t interval = 3600) {
  return {{"name", name}, {"url", url}, {"behavior", "domain"}, {"target", target},
          {"interval_secs", interval}};
}

// Gives a set its entries directly, as if it had been downloaded earlier, so the server sees no
// request for it. The name is simply the id.
store::RuleSet stored_set(const std::string& id, const std::string& url, const std::string& target,
                          bool enabled, std::vector<std::string> payload) {
  store::RuleSet set;
  set.id = id;
  set.name = id;
  set.url = url;
  set.target = target;
  set.enabled = enabled;
  set.interval_secs = 3600;
  set.payload = std::move(payload);
  return set;
}

class RuleSetsTest : public testing::RulesCommandsTest {
 protected:
  void SetUp() override {
    RulesCommandsTest::SetUp();
    server_.set_handler([this](const Request& request) {
      if (request.target == "/big.txt") return Response::text(200, big_);
      // Every path that starts with /small gives the same two entries. Tests can have as many
      // distinct URLs as they like without adding handlers.
      if (request.target.starts_with("/small")) return Response::text(200, "a.example\nb.example\n");
      return Response::text(404, "none");
    });
  }
  std::string save(const nlohmann::json& d) {
    const CommandReply reply = call(dispatcher_, "rule_set_save", nlohmann::json{{"draft", d}}.dump());
    return reply.ok ? "ok" : nlohmann::json::parse(reply.json).get<std::string>();
  }
  // Sends one action for one set and folds the reply into "ok" or the decoded error text, as save
  // does.
  std::string change(const std::string& id, const std::string& action) {
    const CommandReply reply =
        call(dispatcher_, "rule_set_change", nlohmann::json{{"id", id}, {"action", action}}.dump());
    return reply.ok ? "ok" : nlohmann::json::parse(reply.json).get<std::string>();
  }

  // Must stay declared before the server. Members are destroyed in reverse order, so the server,
  // whose handler reads this text, is gone before the text is.
  std::string big_ = big_list();
  LoopbackServer server_;
};

TEST_F(RuleSetsTest, DraftsAndActionsAreRefusedWithTheirTexts) {
  store::StoreSchema schema = store::default_store();
  // Fills the list to its limit of 32, each set with a URL of its own. Adding is then refused for
  // the count, while editing must still work.
  for (int i = 0; i < 32; ++i) {
    schema.rule_sets.push_back(stored_set("s" + std::to_string(i),
                                          server_.url("/small/" + std::to_string(i)), "DIRECT",
                                          true, {"a.example"}));
  }
  build_app(schema);
  std::string chinese_80;
  // 80 characters but 240 bytes, so the name limit is shown to count characters.
  for (int i = 0; i < 80; ++i) chinese_80 += "规";
  const std::string small = server_.url("/small/new");
  nlohmann::json with_empty_id = draft(small);
  // An id that is present but empty means an edit of a set that cannot be found, not a new set.
  with_empty_id["id"] = "";
  const struct {
    const char* name;
    nlohmann::json draft;
    std::string reply;
  } cases[] = {
      {"blank name", draft(small, "  "), "Rule-set name must be 1–80 characters"},
      {"81 characters", draft(small, chinese_80 + "x"), "Rule-set name must be 1–80 characters"},
      {"tab in name", draft(small, "A\tB"), "Rule-set name must be 1–80 characters"},
      {"name before URL", draft("ftp://x", ""), "Rule-set name must be 1–80 characters"},
      {"interval 299", draft(small, "A", "DIRECT", 299), "Update interval must be 300–604800 seconds"},
      {"interval 604801", draft(small, "A", "DIRECT", 604801), "Update interval must be 300–604800 seconds"},
      {"not http", draft("ftp://127.0.0.1/x"), "Rule sets require an HTTP(S) URL without embedded credentials"},
      {"credentials", draft("http://u:p@127.0.0.1/x"), "Rule sets require an HTTP(S) URL without embedded credentials"},
      {"unparsable", draft("http://"), "Invalid rule-set URL"},
      {"empty id", with_empty_id, "Rule set does not exist"},
      {"download status", draft(server_.url("/missing")), "Rule-set download failed: HTTP 404"},
      {"no profile: only built-ins", draft(small, "A", "Proxy"), "Policy target is invalid; select another"},
      {"same URL another way", draft(" " + server_.url("/small/0") + "#frag"), "This rule-set URL has already been added"},
      {"33rd set", draft(small, chinese_80, " DIRECT "), "At most 32 rule sets are supported"},
  };
  // Some drafts have two faults and fix the order of the checks: with an empty name and an ftp
  // URL, the name is reported. The last draft has a name of exactly 80 characters and a target
  // that trims to DIRECT, so nothing but the count stops it.
  for (const auto& c : cases) EXPECT_EQ(save(c.draft), c.reply) << c.name;
  EXPECT_FALSE(saved());
  // The set is looked up before the action is judged: the same action on an existing set gets a
  // different text.
  EXPECT_EQ(change("nope", "Enable"), "Rule set does not exist");
  // Action names are case-sensitive; "enable" in lower case is the one that works.
  EXPECT_EQ(change("s0", "Enable"), "Unknown rule-set action");
  store::set_message_language("zh");
  EXPECT_EQ(change("s0", "Enable"), "未知规则集操作");
  store::set_message_language("en");
  EXPECT_FALSE(saved());

  nlohmann::json edit = draft(server_.url("/small/edited"), chinese_80, " DIRECT ");
  edit["id"] = "s5";
  // Drafts in the table may already have caused downloads, so the edit is measured against the
  // count at this point.
  const std::size_t requests = server_.request_count();
  EXPECT_EQ(save(edit), "ok") << "an edit is no 33rd set";
  EXPECT_EQ(live().rule_sets[5].name, chinese_80);
  EXPECT_EQ(live().rule_sets[5].target, "DIRECT");
  EXPECT_EQ(server_.request_count(), requests + 1) << "a new URL is downloaded";
}

TEST_F(RuleSetsTest, AnEditKeepsItsEntriesAndAStaleEditIsRefused) {
  store::StoreSchema schema = store::default_store();
  schema.rule_sets = {stored_set("a", server_.url("/small/a"), "DIRECT", false, {"x.example"}),
                      stored_set("b", server_.url("/small/b"), "REJECT", true, {"y.example"})};
  // A time stamp and an old error are planted so that the edit can show which of the two it keeps.
  schema.rule_sets[0].updated_at = 7;
  schema.rule_sets[0].last_error = "old failure";
  build_app(schema);
  nlohmann::json edit = draft(server_.url("/small/a"), " Renamed ", "REJECT", 600);
  edit["id"] = "a";
  EXPECT_EQ(save(edit), "ok");
  EXPECT_EQ(server_.request_count(), 0u) << "same URL and behaviour: nothing downloaded";
  // A copy of the set as saved. It serves below as the new content of an edit that was based on
  // the older set.
  const store::RuleSet kept = live().rule_sets[0];
  EXPECT_EQ(kept.name, "Renamed");
  EXPECT_EQ(kept.payload, std::vector<std::string>{"x.example"});
  EXPECT_EQ(kept.updated_at, 7u);
  EXPECT_FALSE(kept.enabled);
  // The save clears the old error even though nothing was downloaded, while the time stamp stays,
  // since the entries are no newer.
  EXPECT_FALSE(kept.last_error.has_value());
  EXPECT_EQ(events("rulesets://updated"), std::vector<std::string>{"null"});

  const auto view = get("rule_sets_get");
  EXPECT_EQ(view["targets"].dump(), R"(["DIRECT","REJECT"])");
  EXPECT_EQ(view["sets"][0].dump(),
            R"({"id":"a","name":"Renamed","url":")" + server_.url("/small/a") +
                R"(","behavior":"domain","target":"REJECT","enabled":false,"interval_secs":600,)"
                R"("updated_at":7,"last_error":null,"count":1})");

  // An edit prepared from the copy read before the save above is stale now, at the candidate and
  // at commit alike.
  store::StoreSchema current = live();
  const std::atomic<bool> safe_mode{false};
  // The base handed in is the set as it was before the rename, and the store already holds the
  // renamed one. The two differ, so the draft is refused.
  EXPECT_EQ(apply_rule_set_draft(kept, schema.rule_sets[0], safe_mode, current).error(),
            "Rule set changed; stale request ignored; please retry");
  // A refused draft must leave the store it was given exactly as it was.
  EXPECT_EQ(current, live());

  // The order a, b becomes b, a, so from here on the set "a" is found at index 1.
  EXPECT_EQ(change("a", "down"), "ok");
  EXPECT_EQ(change("a", "down"), "ok") << "at the bottom nothing moves";
  EXPECT_EQ(live().rule_sets[1].id, "a");
  EXPECT_EQ(change("a", "enable"), "ok");
  EXPECT_TRUE(live().rule_sets[1].enabled);
  EXPECT_EQ(change("b", "remove"), "ok");
  ASSERT_EQ(live().rule_sets.size(), 1u);
  // One event for the save and one for each of the four changes. The second "down" counts too,
  // although it moved nothing.
  EXPECT_EQ(events("rulesets://updated").size(), 5u);
}

TEST_F(RuleSetsTest, AFullListIsDownloadedAndReachesTheRunningCore) {
  build_running_app(testing::store_with_test_profile(testing::fresh_port()));
  // A failed ASSERT inside the helper returns only from the helper, so the test has to stop itself
  // here or it would go on without a running core.
  if (HasFatalFailure()) return;
  ASSERT_EQ(big_.size() <= 2 * 1024 * 1024, true) << big_.size();
  // Keeps the fixture honest from below: a list much smaller than the limit would no longer test a
  // nearly full download.
  ASSERT_GT(big_.size(), 2 * 1024 * 1024 - 100'000);

  EXPECT_EQ(save(draft(server_.url("/big.txt"), "Big", "Proxy")), "ok");
  const store::RuleSet stored = live().rule_sets.at(0);
  EXPECT_EQ(stored.payload.size(), kBigEntries);
  EXPECT_GT(stored.updated_at, 0u);
  EXPECT_EQ(get("rule_sets_get")["sets"][0]["count"], kBigEntries);

  std::size_t first = 0;
  const nlohmann::json running = running_rules(first);
  // After the private-network rules come two more: the one for the rule set and one from the
  // profile.
  ASSERT_EQ(running.size(), first + 2) << running.dump();
  EXPECT_EQ(running[first]["type"], "RuleSet") << running.dump();
  // The core knows the set by a name built from its id, so renaming a set does not change what the
  // rule refers to.
  EXPECT_EQ(running[first]["payload"], "korvalen-ruleset-" + stored.id);
  EXPECT_EQ(running[first]["proxy"], "Proxy");

  // An update that finds the same entries only stamps the set.
  EXPECT_TRUE(call(dispatcher_, "rule_set_update", nlohmann::json{{"id", stored.id}}.dump()).ok);
  // Compared with "at least", because both stamps may fall within the same unit of time.
  EXPECT_GE(live().rule_sets.at(0).updated_at, stored.updated_at);
  EXPECT_EQ(call(dispatcher_, "rule_set_update", R"({"id":"gone"})").json,
            quoted("Rule set does not exist"));
}

}  // namespace
}  // namespace korvalen::desktop
