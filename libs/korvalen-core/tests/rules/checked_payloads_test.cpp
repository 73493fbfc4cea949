// A rule set's entries are checked once and kept between renders; whatever changes in them, the
// next render sees the change.

#include "korvalen/rules/checked_payloads.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "korvalen/rules/rule_set_injection.h"
#include "rules_test_util.h"

namespace korvalen::rules {
namespace {

using store::RuleSet;
using store::RuleSetBehavior;
using testing::value_of;

// Renders rule sets into Mihomo and sing-box configurations, changes their entries and renders
// again, comparing each result with one reached another way. render_mihomo has the entries spliced
// in through a separate list object, while expected_mihomo uses the overload without one and
// serves as the reference, so a stale list shows up as a text difference. The tests cover a chain
// of edits to one set, a document written after its set was edited, and concurrent renders.
constexpr std::string_view kMihomo = "proxies: []\nrules:\n  - MATCH,DIRECT\n";
constexpr std::string_view kSingBox = R"({"outbounds":[{"tag":"DIRECT","type":"direct"}]})";

RuleSet rule_set(std::vector<std::string> payload,
                 RuleSetBehavior behavior = RuleSetBehavior::Domain) {
  RuleSet set;
  set.id = "kept";
  set.target = "DIRECT";
  set.enabled = true;
  set.behavior = behavior;
  set.payload = std::move(payload);
  return set;
}

// The configuration text a render writes, with the entries spliced as a core start writes them.
Result<std::string, std::string> render_mihomo(const std::vector<RuleSet>& sets) {
  auto document = yaml::read_yaml(kMihomo);
  yaml::SplicedLists lists;
  KV_TRY_VOID(apply_rule_sets_mihomo(*document, sets, &lists));
  // The writer needs the same lists object that the apply step filled, because the spliced entries
  // are held there and not as nodes of the document.
  auto text = yaml::write_yaml(*document, lists);
  if (!text) return unexpected(text.error().to_string());
  return std::move(*text);
}

// The entries with the one at `index` replaced: a list never changes, so an edit makes a new one.
std::vector<std::string> with_entry(const store::RuleSetPayload& payload, std::size_t index,
                                    std::string entry) {
  // Works on a copy, so the payload passed in stays as it was. The index must be below the entry
  // count, as nothing checks it.
  std::vector<std::string> entries = payload;
  entries[index] = std::move(entry);
  return entries;
}

// The same configuration with every entry as a node of its own: what the render must write.
std::string expected_mihomo(const std::vector<RuleSet>& sets) {
  return value_of(apply_rule_sets_mihomo(kMihomo, sets));
}

TEST(CheckedPayloads, EveryChangeToAKeptListIsSeen) {
  // The expected errors below are compared as English text, so the language is fixed first.
  store::set_message_language("en");
  std::vector<RuleSet> sets = {rule_set({"a.example", "b.example", "+.c.example"})};
  struct Change {
    std::string what;
    std::function<void(RuleSet&)> change;
    std::string error;  // empty: the render succeeds
  };
  // The steps build on each other and their order matters: "back to good" repairs the entry the
  // step before it broke, and "the behavior" fails because domain entries are still there when the
  // set becomes IpCidr.
  const std::vector<Change> changes = {
      {"nothing", [](RuleSet&) {}, ""},
      {"one entry, same length",
       [](RuleSet& set) { set.payload = with_entry(set.payload, 1, "x.example"); }, ""},
      {"the same entries in a new list", [](RuleSet& set) { set.payload = set.payload.entries(); },
       ""},
      {"one byte to a bad one",
       [](RuleSet& set) { set.payload = with_entry(set.payload, 1, "x,example"); },
       "Invalid domain or wildcard"},
      {"back to good", [](RuleSet& set) { set.payload = with_entry(set.payload, 1, "x.example"); },
       ""},
      {"bytes moved between entries",
       [](RuleSet& set) {
         // Before this step the first two entries are "a.example" and "x.example". Joined, old and
         // new both read "a.examplex.example", with the same count and total length, so only the
         // boundary between entries tells them apart.
         set.payload = {"a.examplex", ".example", "+.c.example"};
       },
       ""},
      {"an entry more",
       [](RuleSet& set) {
         set.payload = {"a.example", "b.example", "d.example"};
       },
       ""},
      {"an entry less",
       [](RuleSet& set) {
         std::vector<std::string> entries = set.payload;
         entries.pop_back();
         set.payload = std::move(entries);
       },
       ""},
      {"the behavior", [](RuleSet& set) { set.behavior = RuleSetBehavior::IpCidr; },
       "Rule type, wildcard, or parameter cannot be converted equivalently across both cores"},
      {"entries for it",
       [](RuleSet& set) {
         set.payload = {"10.0.0.0/8", "2001:db8::/32"};
       },
       ""},
      // Entries written in single and in double quotes.
      {"quoted entries",
       [](RuleSet& set) {
         set.behavior = RuleSetBehavior::Classical;
         // The apostrophe has to be doubled inside YAML single quotes, and the next two steps
         // change how many there are. U+2028 later becomes U+2029, which differs only in its last
         // UTF-8 byte.
         set.payload = {" DOMAIN-KEYWORD,it's", "DOMAIN-KEYWORD,a\u2028b", "DOMAIN,x.example"};
       },
       ""},
      {"a quote more",
       [](RuleSet& set) { set.payload = with_entry(set.payload, 0, " DOMAIN-KEYWORD,it''s"); }, ""},
      {"a quote less",
       [](RuleSet& set) { set.payload = with_entry(set.payload, 0, " DOMAIN-KEYWORD,its"); }, ""},
      {"an escaped character",
       [](RuleSet& set) { set.payload = with_entry(set.payload, 1, "DOMAIN-KEYWORD,a\u2029b"); },
       ""},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    c.change(sets[0]);
    const auto mihomo = render_mihomo(sets);
    const auto singbox = apply_rule_sets_singbox(kSingBox, sets);
    if (c.error.empty()) {
      ASSERT_TRUE(mihomo) << mihomo.error();
      EXPECT_EQ(*mihomo, expected_mihomo(sets));
      // Reading the text back shows that quoting and escaping lose nothing, including the leading
      // space of an entry.
      EXPECT_EQ(
          testing::read_yaml_doc(*mihomo)["rule-providers"]["korvalen-ruleset-kept"]["payload"],
          nlohmann::json(sets[0].payload));
      const nlohmann::json document = testing::read_json_doc(value_of(singbox));
      const nlohmann::json& rules = document["route"]["rule_set"][0]["rules"];
      // Each entry must give one rule. Stopping here on a mismatch also keeps the indexing below
      // in range.
      ASSERT_EQ(rules.size(), sets[0].payload.size());
      for (std::size_t i = 0; i < rules.size(); ++i) {
        EXPECT_EQ(rules[i], value_of(convert_rule_set_entry(sets[0].behavior, sets[0].payload[i])));
      }
    } else {
      EXPECT_EQ(testing::error_of(mihomo), c.error);
      EXPECT_EQ(testing::error_of(singbox), c.error);
    }
  }
}

// A document keeps the lists it was given after the rule set that held them changes.
TEST(CheckedPayloads, ADocumentKeepsItsOwnLists) {
  std::vector<RuleSet> sets = {rule_set({"a.example"})};
  auto document = yaml::read_yaml(kMihomo);
  yaml::SplicedLists lists;
  ASSERT_TRUE(apply_rule_sets_mihomo(*document, sets, &lists));
  // Taken while the set still holds "a.example", since the reference is built from the current
  // entries.
  const std::string before = expected_mihomo(sets);
  sets[0].payload = {"b.example"};
  // Renders the changed set in between, so the first document is written only after newer entries
  // have gone through the same path.
  ASSERT_TRUE(render_mihomo(sets));
  EXPECT_EQ(yaml::write_yaml(*document, lists).value(), before);
}

TEST(CheckedPayloads, RendersOnSeveralThreadsShareTheLists) {
  std::vector<RuleSet> sets;
  for (int i = 0; i < 4; ++i) {
    // The cast relies on the numeric order of the enum: 0 must take domains, 1 address ranges and
    // 2 classical rules, to match the entries built below. With four sets, the first and last
    // share behavior and entries and differ only in id.
    RuleSet set = rule_set({}, static_cast<RuleSetBehavior>(i % 3));
    set.id = "shared-" + std::to_string(i);
    std::vector<std::string> entries;
    for (int n = 0; n < 2000; ++n) {
      const std::string number = std::to_string(n);
      entries.push_back(i % 3 == 0   ? "host" + number + ".example"
                        : i % 3 == 1 ? "10." + std::to_string(n % 250) + ".0.0/16"
                                     : "DOMAIN-SUFFIX,s" + number + ".example");
    }
    set.payload = std::move(entries);
    sets.push_back(std::move(set));
  }
  keep_checked_payloads({});
  const std::string mihomo = expected_mihomo(sets);
  const std::string singbox = value_of(apply_rule_sets_singbox(kSingBox, sets));
  std::vector<std::thread> threads;
  // One counter per thread, each written by its own thread alone, so no lock is needed.
  std::vector<int> matches(8, 0);
  for (std::size_t t = 0; t < matches.size(); ++t) {
    // The index is copied because the loop goes on changing it; the rest is captured by reference
    // and must outlive the threads.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        const auto rendered =
            t % 2 == 0 ? render_mihomo(sets) : apply_rule_sets_singbox(kSingBox, sets);
        // A failed render adds 0, because the text is compared only on success.
        matches[t] += rendered && *rendered == (t % 2 == 0 ? mihomo : singbox);
        // Runs between a thread's second and third render, while other threads may be in the
        // middle of theirs; the output must not change.
        if (round == 1) keep_checked_payloads({});
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(matches, std::vector<int>(8, 3));
}

}  // namespace
}  // namespace korvalen::rules
