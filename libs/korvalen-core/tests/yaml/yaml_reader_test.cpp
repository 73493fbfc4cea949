// The reader: documents, key order, duplicate keys, aliases, merge keys, limits and errors.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "korvalen/yaml/yaml.h"
#include "yaml_test_util.h"
#include "yaml_v3_reader.h"

namespace korvalen::yaml {
namespace {

using testing::map;
using testing::read_error;
using testing::read_ok;
using testing::seq;
using testing::str;

// Shorthand for the integers expected from a text. Since equality accepts a signed node of the
// same number, a test that cares about signedness must also ask is_unsigned().
Node uint(std::uint64_t value) { return Node::unsigned_integer(value); }

// Returns the keys in tree order, so a comparison with the result checks order as well as
// membership. Meant for mappings with string keys.
std::vector<std::string> keys_of(const Node& mapping) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : mapping.members()) keys.push_back(key.as_string());
  return keys;
}

// A text with no content reads as a null document, not as an error, even when it holds only
// comments or document markers.
TEST(YamlReader, EmptyTextsAreNull) {
  for (const char* text :
       {"", "\n", "# only a comment\n", "   \n# two\n# comments", "---\n", "--- # c\n...\n"}) {
    EXPECT_EQ(read_ok(text), Node::null()) << text;
  }
}

TEST(YamlReader, KeepsKeyOrder) {
  // The keys stand in an order that no sorting, with or without regard to case, would give.
  const Node root = read_ok("zeta: 1\nalpha: 2\nmid: 3\nBeta: 4\n");
  EXPECT_EQ(keys_of(root), (std::vector<std::string>{"zeta", "alpha", "mid", "Beta"}));
}

// This holds for the default limits. With kConfigReadLimits the reader stops after the first
// document, as the next test shows.
TEST(YamlReader, RefusesASecondDocument) {
  for (const char* text : {"a: 1\n---\nb: 2\n", "--- a\n--- b\n", "a\n...\n---\nb\n"}) {
    const YamlError error = read_error(text);
    EXPECT_EQ(error.message, "more than one document") << text;
    EXPECT_GE(error.line, 2u) << text;
  }
  // An end marker followed only by a comment does not open a second document.
  EXPECT_EQ(read_ok("a: 1\n...\n# trailing comment\n"), map({{str("a"), uint(1)}}));
}

// Configurations are read as the engine reads them, held against yaml.v3 itself: the first
// document, and after its end only what yaml.v3 scans ahead (two tokens), so a second document
// that breaks there fails the reading while one that breaks later does not. The verdict, the
// tree (the plain sorted reading included) and a refusal's reason and line are yaml.v3's.
TEST(YamlReader, AConfigurationIsItsFirstDocument) {
  // The grouping into accepted and refused is only for people: the loop takes each verdict from
  // yaml.v3, so a text may be added anywhere in the list.
  const std::vector<std::string> texts = {
      "a: 1\n---\n",
      "a: 1\n---",
      "a: 1\n---\nb: 2\n",
      "---\na: 1\n---\nb: [unclosed\n",
      "a: [1]\n...\nb: {\n",
      "--- a\n--- b\n",
      "---\n---\na: 1\n",
      "a: 1\n---\n{[: x\n",
      "a: 1\n---\nb: 'unclosed\n",
      "a: 1\n--- x\n@y\n",
      "a: 1\n---\n%YAML 1.2\n",
      "%YAML 1.1\n---\na: 1\n",
      "%TAG ! tag:example.com,2000:\n---\na: 1\n",
      // refused
      "a: 1\n---\n@bad",
      "a: 1\n---\n@bad\n",
      "a: 1\n--- @x\n",
      "a: 1\n...\n@x\n",
      "a: 1\n---\n`x\n",
      "a: 1\n---\n\"unclosed",
      "a: 1\n...\n%FOO\n---\nb\n",
      "a: [1\n---\nb: 2\n",
      "%YAML 1.2\n---\na: 1\n",
      "%YAML 2.0\n---\na: 1\n",
  };
  const std::vector<testing::YamlV3Result> expected = testing::read_with_yaml_v3(texts);
  // The loop indexes expected by the position of the text, so a short answer has to stop the test
  // here.
  ASSERT_EQ(expected.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE("document:\n" + texts[i]);
    const auto ours = read_yaml(texts[i], kConfigReadLimits);
    const auto sorted = read_yaml_sorted(texts[i], kConfigReadLimits);
    if (expected[i].value) {
      ASSERT_TRUE(ours.has_value()) << ours.error().to_string();
      EXPECT_EQ(testing::typed_form(*ours).dump(), expected[i].value->dump());
      ASSERT_TRUE(sorted.has_value()) << sorted.error().to_string();
      // Sorting the ordered tree and reading straight into the sorted one must lead to the same
      // result.
      EXPECT_EQ(*sorted, *to_sorted(*ours));
      continue;
    }
    ASSERT_FALSE(ours.has_value()) << "yaml.v3: " << expected[i].error;
    EXPECT_FALSE(sorted.has_value());
    // "yaml: line 3: found character that cannot start any token"
    std::string reason = expected[i].error;
    // Zero means that yaml.v3 named no line; the line comparison at the end is then skipped.
    std::uint32_t line = 0;
    // The prefixes come off in this order because the test for "line " only looks at the front of
    // what remains.
    if (reason.starts_with("yaml: ")) reason.erase(0, 6);
    if (reason.starts_with("line ")) {
      const std::size_t colon = reason.find(": ");
      line = static_cast<std::uint32_t>(std::stoul(reason.substr(5, colon - 5)));
      reason.erase(0, colon + 2);
    }
    // Only the beginning has to agree, because our message may go on to say what was being parsed
    // and where that started.
    EXPECT_TRUE(ours.error().message.starts_with(reason))
        << ours.error().to_string() << "\nyaml.v3: " << expected[i].error;
    // Where the reader was inside a construct, yaml.v3 names the line that construct started on.
    const std::string& message = ours.error().message;
    // The searched phrase is 17 characters long, hence the offset below. stoul stops at the first
    // character that is not a digit, so from "1 column 4" it takes 1.
    const std::size_t started = message.find(" started at line ");
    const auto our_line = started == std::string::npos
                              ? ours.error().line
                              : static_cast<std::uint32_t>(std::stoul(message.substr(started + 17)));
    if (line != 0) {
      EXPECT_EQ(our_line, line) << ours.error().to_string();
    }
  }
}

TEST(YamlReader, ReadsJsonAsYaml) {
  const char* text = R"({
	"log": {"level": "warn", "timestamp": true},
	"outbounds": [
		{"type": "vmess", "tag": "hk-01", "server": "1.2.3.4", "server_port": 443,
		 "alter_id": 0, "packet_encoding": null, "weight": -1.5e2},
		{"type":"direct","tag":"direct","name":"\u8282\u70b9 \ud83c\udded\ud83c\uddf0"}
	]
})";
  const Node root = read_ok(text);
  EXPECT_EQ(keys_of(root), (std::vector<std::string>{"log", "outbounds"}));
  const Node& first = root.find("outbounds")->items().at(0);
  EXPECT_EQ(*first.find("server"), str("1.2.3.4"));
  EXPECT_EQ(*first.find("server_port"), uint(443));
  // Comparing with uint(443) would also pass for a signed node, so the kind of integer is checked
  // apart.
  EXPECT_TRUE(first.find("server_port")->is_unsigned());
  EXPECT_EQ(*first.find("packet_encoding"), Node::null());
  // A number written with a fraction and an exponent stays a float even when its value is whole,
  // and a float never equals an integer node.
  EXPECT_EQ(*first.find("weight"), Node::floating(-150.0));
  EXPECT_EQ(*root.find("log")->find("timestamp"), Node::boolean(true));
  const Node& second = root.find("outbounds")->items().at(1);
  // The four escapes after the space are two surrogate pairs, and each pair must be joined into
  // one character.
  EXPECT_EQ(second.find("name")->as_string(), "节点 🇭🇰");
}

// Keys are the same when their values are, however they are spelled, and the error points at the
// second one.
TEST(YamlReader, RefusesDuplicateKeys) {
  struct Case {
    const char* text;
    const char* message;
    std::uint32_t line;
    std::uint32_t column;
  };
  const std::vector<Case> cases = {
      {"a: 1\nb: 2\na: 3\n", "duplicate key `a`", 3, 1},
      {"x:\n  k: 1\n  'k': 2\n", "duplicate key `k`", 3, 3},
      {R"({"a": 1, "a": 2})", "duplicate key `a`", 1, 10},
      {"0x10: a\n16: b\n", "duplicate key `16`", 2, 1},  // the same integer
      {"1.0: a\n1.00: b\n", "duplicate key `1.0`", 2, 1},
      {"~: a\nnull: b\n", "duplicate key `null`", 2, 1},
      {"? [1, 2]\n: a\n? [1, 2]\n: b\n", "duplicate key `[...]`", 3, 3},
      {"k: &k key\n*k : v\nkey: w\n", "duplicate key `key`", 3, 1},
  };
  for (const Case& c : cases) {
    const YamlError error = read_error(c.text);
    EXPECT_EQ(error, (YamlError{c.message, c.line, c.column})) << c.text;
  }
}

TEST(YamlReader, KeysOfDifferentKindsAreDifferentKeys) {
  const Node root = read_ok("1: int\n'1': string\ntrue: bool\n'true': text\n");
  EXPECT_EQ(root.members().size(), 4u);
  // Looking up text finds the quoted key, although the integer 1 comes before it in the mapping.
  EXPECT_EQ(*root.find("1"), str("string"));
}

TEST(YamlReader, DuplicateCheckIsLinearInTheNumberOfKeys) {
  // Comparing each key with those before it would take about five billion comparisons here. The
  // test has no clock, so a quadratic check would only show as a very slow run.
  constexpr int kKeys = 100'000;
  std::string text;
  // The longest line, "key99999: 99999" with its line break, is exactly 16 bytes.
  text.reserve(kKeys * 16);
  for (int i = 0; i < kKeys; ++i)
    text += "key" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  text += "key0: again\n";
  // The repeated key matches the very first one and stands on the line after the 100,000 others.
  EXPECT_EQ(read_error(text), (YamlError{"duplicate key `key0`", kKeys + 1, 1}));
}

// The tree has no alias nodes: where an alias stood there is a full copy of the anchored node,
// nested collections included.
TEST(YamlReader, ExpandsAliases) {
  const Node root = read_ok(
      "scalar: &s hello\n"
      "list: &l [1, [2, 3]]\n"
      "map: &m {a: 1, b: [x]}\n"
      "copies: [*s, *l, *m]\n");
  const Node& copies = *root.find("copies");
  EXPECT_EQ(copies.items().at(0), str("hello"));
  EXPECT_EQ(copies.items().at(1), *root.find("list"));
  EXPECT_EQ(copies.items().at(2), *root.find("map"));
  EXPECT_EQ(copies.items().at(1), seq({uint(1), seq({uint(2), uint(3)})}));
}

// An anchor name may be defined again, and an alias takes the last definition before it, not the
// first.
TEST(YamlReader, AliasesNameTheLatestAnchor) {
  const Node root = read_ok("a: &x 1\nb: &x 2\nc: *x\n");
  EXPECT_EQ(*root.find("c"), uint(2));
}

// An anchor can sit on a key as well as on a value, and a key can itself be a collection, here the
// third member's.
TEST(YamlReader, AnchoredKeysAndAliasKeys) {
  const Node root = read_ok("&k name: 1\nother: *k\n? &c [1, 2]\n: list\nagain: *c\n");
  EXPECT_EQ(*root.find("other"), str("name"));
  EXPECT_EQ(*root.find("again"), seq({uint(1), uint(2)}));
  EXPECT_EQ(root.members().at(2).first, seq({uint(1), uint(2)}));
}

TEST(YamlReader, AnAnchoredRootAndAnchorsUsedManyTimes) {
  EXPECT_EQ(read_ok("&r [1, 2]\n"), seq({uint(1), uint(2)}));
  // The anchor b sits inside the node anchored as a, and both must stay usable afterwards, in any
  // order and more than once.
  const Node root = read_ok("- &a {k: [1, &b [2]]}\n- *a\n- *b\n- *a\n- *b\n");
  const Node a = map({{str("k"), seq({uint(1), seq({uint(2)})})}});
  EXPECT_EQ(root, seq({a, a, seq({uint(2)}), a, seq({uint(2)})}));
}

// An anchor counts only once it has been passed, so a later one is unknown. In the second text x
// is known but its sequence is still open when *x comes, which would make the node contain itself;
// that gets its own message.
TEST(YamlReader, RefusesUnknownAndRecursiveAliases) {
  EXPECT_EQ(read_error("a: *nope\n"), (YamlError{"alias *nope has no anchor before it", 1, 4}));
  EXPECT_EQ(read_error("a: &x [1, *x]\n"),
            (YamlError{"alias *x refers to a node that contains it", 1, 11}));
  EXPECT_EQ(read_error("- *later\n- &later 1\n").message, "alias *later has no anchor before it");
}

TEST(YamlReader, MergeKeysAddMissingMembers) {
  const Node root = read_ok(
      "base: &base {host: h, port: 1, tls: false}\n"
      "after:\n"
      "  name: a\n"
      "  <<: *base\n"
      "  port: 2\n");
  // Members that arrive with "<<" take its place; an explicit key wins wherever it stands.
  const Node& after = *root.find("after");
  // The members host and tls stand where the merge key was, between name and port. The port from
  // base is dropped although the explicit one comes after the merge.
  EXPECT_EQ(after, map({{str("name"), str("a")},
                        {str("host"), str("h")},
                        {str("tls"), Node::boolean(false)},
                        {str("port"), uint(2)}}));
  EXPECT_EQ(after.find("<<"), nullptr);
}

// In a sequence of merged mappings the first one to bring a key wins, so k comes from a. Aliases
// and inline mappings may be mixed.
TEST(YamlReader, EarlierMergedMappingsWin) {
  const Node root = read_ok(
      "a: &a {k: from-a, only-a: 1}\n"
      "b: &b {k: from-b, only-b: 2}\n"
      "m:\n"
      "  <<: [*a, *b, {k: inline, only-c: 3}]\n");
  EXPECT_EQ(*root.find("m"), map({{str("k"), str("from-a")},
                                  {str("only-a"), uint(1)},
                                  {str("only-b"), uint(2)},
                                  {str("only-c"), uint(3)}}));
}

// The merge in two must be resolved before three takes its members, or a and nested would be lost.
// Merging is shallow: nested arrives as one value and is not combined member by member.
TEST(YamlReader, MergesChainAndKeepNestedValuesWhole) {
  const Node root = read_ok(
      "one: &one {a: 1, nested: {x: [1, 2]}}\n"
      "two: &two {<<: *one, b: 2}\n"
      "three: {<<: *two, c: 3}\n");
  EXPECT_EQ(*root.find("three"), map({{str("a"), uint(1)},
                                      {str("nested"), map({{str("x"), seq({uint(1), uint(2)})}})},
                                      {str("b"), uint(2)},
                                      {str("c"), uint(3)}}));
}

// Only the plain spelling merges; in quotes the same two characters are an ordinary string key.
TEST(YamlReader, QuotedMergeKeyIsAnOrdinaryKey) {
  const Node root = read_ok("'<<': {a: 1}\n");
  ASSERT_NE(root.find("<<"), nullptr);
  EXPECT_EQ(root.members().size(), 1u);
}

TEST(YamlReader, RefusesInvalidMerges) {
  const std::string invalid = "invalid merge: `<<` takes a mapping or a sequence of mappings";
  // The refused values are a scalar, sequences with an item that is no mapping, a missing value,
  // an alias to a scalar and a tagged mapping. The last one matters because node accessors look
  // through tags, while a merge does not.
  for (const char* text :
       {"m:\n  <<: 1\n", "m:\n  <<: [1]\n", "m:\n  <<:\n", "a: &a {x: 1}\nm:\n  <<: [*a, [2]]\n",
        "s: &s 1\nm:\n  <<: *s\n", "m:\n  <<: !t {x: 1}\n"}) {
    const YamlError error = read_error(text);
    EXPECT_EQ(error.message, invalid) << text;
    EXPECT_GT(error.line, 1u) << text;
  }
  // Merging from two sources takes one key with a sequence; writing the key twice is a duplicate
  // like any other.
  EXPECT_EQ(read_error("m: {<<: {a: 1}, <<: {b: 2}}\n").message, "duplicate key `<<`");
}

TEST(YamlReader, CountsNodesExactly) {
  struct Case {
    const char* text;
    std::size_t nodes;
  };
  // Collections, keys and scalars each count as one, and an alias counts as much as the node it
  // names. The third text has 1 for the root, 2 for the keys and 3 for each of the two sequences,
  // 9 in all. In the last text the merged y is not counted, because the explicit y replaces it.
  const std::vector<Case> cases = {
      {"[1, 2, 3]", 4},
      {"{a: 1}", 3},
      {"a: &x [1, 2]\nb: *x\n", 9},
      // the merged member counts, "<<" and its value do not
      {"b: &b {x: 1}\nm: {<<: *b}\n", 9},
      {"b: &b {x: 1, y: 2}\nm: {<<: *b, y: 3}\n", 13},
  };
  for (const Case& c : cases) {
    // Passing at the count and failing one below it pins the number from both sides.
    EXPECT_TRUE(read_yaml(c.text, {.max_nodes = c.nodes})) << c.text;
    const auto refused = read_yaml(c.text, {.max_nodes = c.nodes - 1});
    ASSERT_FALSE(refused) << c.text;
    EXPECT_NE(refused.error().message.find("too many nodes"), std::string::npos);
  }
}

// JSON has no aliases or merge keys: configurations are read by their size alone, YAML still
// within the budget.
TEST(YamlReader, ConfigurationLimitsLeaveJsonOutOfTheBudget) {
  // The JSON text comes to 9 nodes, three times this budget, so reading it succeeds only because
  // the budget is not applied to JSON.
  const ReadLimits limits = {.max_nodes = 3, .budget_json = false};
  const std::string json = R"({"outbounds": [{"tag": "a"}, {"tag": "b"}]})";
  ASSERT_FALSE(read_yaml(json, {.max_nodes = 3}));
  const auto read = read_yaml(json, limits);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->find("outbounds")->items().size(), 2u);
  EXPECT_TRUE(read_yaml_sorted(json, limits));
  // The same content in YAML syntax is still held to the budget.
  EXPECT_FALSE(read_yaml("outbounds: [{tag: a}, {tag: b}]\n", limits));
  EXPECT_FALSE(kConfigReadLimits.budget_json);
  // Leaving JSON out of the node budget does not loosen the nesting limit.
  EXPECT_EQ(kConfigReadLimits.max_depth, ReadLimits{}.max_depth);
}

// Builds nine lines, a to i. The first holds ten scalars and each later one holds ten aliases to
// the line before, so i would expand to a billion scalars.
std::string alias_bomb() {
  std::string text = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char level = 'b'; level <= 'i'; ++level) {
    const char previous = static_cast<char>(level - 1);
    // The one-character string has to come first: adding a char to a string literal would move a
    // pointer instead of joining text.
    text += std::string(1, level) + ": &" + level + " [";
    for (int i = 0; i < 10; ++i) text += std::string(i == 0 ? "*" : ", *") + previous;
    text += "]\n";
  }
  return text;
}

TEST(YamlReader, AliasBombFailsOnTheBudget) {
  const auto started = std::chrono::steady_clock::now();
  const YamlError error = read_error(alias_bomb());
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(error.message,
            "document has too many nodes (more than 5000000 after expanding aliases and merges)");
  EXPECT_EQ(error.line, 7u);  // the fourth *f crosses the budget
  // Aliases stay placeholders until the document is known to fit, so the failed read takes
  // next to no time or memory; copying the four million nodes before it would take seconds.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 2000);
}

// Each mapping merges the one before and also lists it four times under x. The merged x is
// overridden by the explicit one, so the size grows about fourfold per step: 17 nodes for m0, 87
// for m1, 367 for m2. Up to m5 the document has 31,819 nodes, and m6 with its key adds 95,568,
// which passes the limit of 100,000.
TEST(YamlReader, MergeBombFailsOnTheBudget) {
  std::string text = "m0: &m0 {k0: 0, k1: 1, k2: 2, k3: 3, k4: 4, k5: 5, k6: 6, k7: 7}\n";
  for (int i = 1; i < 12; ++i) {
    const std::string previous = "m" + std::to_string(i - 1);
    const std::string name = "m" + std::to_string(i);
    text += name + ": &" + name + " {<<: *" + previous + ", x: [*" + previous + ", *" + previous +
            ", *" + previous + ", *" + previous + "]}\n";
  }
  EXPECT_NE(read_error(text, {.max_nodes = 100'000}).message.find("too many nodes"),
            std::string::npos);
}

// Covers the different ways to open a level: both flow brackets, explicit keys, block sequences
// and indented block mappings. Input far beyond the limit must end in an ordinary error and not
// exhaust the stack.
TEST(YamlReader, DeepInputFailsWithoutRecursion) {
  const std::string expected = "nesting too deep (more than 128 levels)";
  std::string block_mappings;
  // Each line is indented one space more than the last, so each key becomes the value of the one
  // above it.
  for (int level = 0; level < 3000; ++level) block_mappings += std::string(level, ' ') + "a:\n";
  const std::vector<std::string> texts = {
      std::string(100'000, '['),
      std::string(100'000, '{'),
      [] {
        std::string t;
        for (int i = 0; i < 100'000; ++i) t += "? ";  // explicit keys: nested block mappings
        return t + "x\n";
      }(),
      [] {
        std::string t;
        for (int i = 0; i < 100'000; ++i) t += "- ";  // nested block sequences
        return t + "x\n";
      }(),
      block_mappings,
  };
  for (const std::string& text : texts) {
    const YamlError error = read_error(text);
    // The texts run to 100,000 characters and more, so a failure prints only their beginning.
    EXPECT_EQ(error.message, expected) << text.substr(0, 20);
    EXPECT_GT(error.line, 0u);
  }
}

TEST(YamlReader, DepthLimitIsExact) {
  // Exactly 128 levels are read, and one more pair of brackets is refused.
  const std::string at_limit = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(read_yaml(at_limit));
  EXPECT_FALSE(read_yaml("[" + at_limit + "]"));
  EXPECT_TRUE(read_yaml("[[1]]", {.max_depth = 2}));
  EXPECT_FALSE(read_yaml("[[1]]", {.max_depth = 1}));
  // Only collections take up a level, so a lone scalar fits a limit of zero.
  EXPECT_TRUE(read_yaml("plain", {.max_depth = 0}));
}

TEST(YamlReader, DepthLimitHoldsAfterExpansion) {
  const std::string deep = std::string(60, '[') + std::string(60, ']');
  // As written, a is 61 levels deep with the root mapping and b only 4. Expanded, b has the root,
  // three sequences and the 60 of the alias, 64 in all, so the depth must be checked again once
  // aliases are filled in.
  const std::string text = "a: &a " + deep + "\nb: [[[*a]]]\n";
  EXPECT_TRUE(read_yaml(text, {.max_depth = 64}));
  EXPECT_EQ(read_error(text, {.max_depth = 63}).message,
            "nesting too deep (more than 63 levels after expanding aliases)");
  // Merged members move into the mapping that holds the merge key, so the merged mapping adds no
  // level of its own: the root, two mappings and the 60 sequences make 63.
  const std::string merged = "a: &a {k: " + deep + "}\nb: {c: {<<: *a}}\n";
  EXPECT_TRUE(read_yaml(merged, {.max_depth = 63}));
  EXPECT_EQ(read_error(merged, {.max_depth = 62}).message,
            "nesting too deep (more than 62 levels after expanding merges)");
}

TEST(YamlReader, SyntaxErrorsCarryTheParsersMessageAndPlace) {
  ::testing::internal::CaptureStderr();
  const YamlError error = read_error("a: [1, 2\nb: 3\n");
  const YamlError tabs = read_error("a:\n\t- b\n");
  // The capture ends before the checks, so that a failing one can still print its message.
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // Two places are involved: the error's own line and column say where the parser gave up, and the
  // text says where the unfinished construct began.
  EXPECT_EQ(error, (YamlError{"did not find expected ',' or ']' while parsing a flow sequence "
                              "started at line 1 column 4",
                              2, 2}));
  EXPECT_EQ(tabs, (YamlError{"found character that cannot start any token while scanning for "
                             "the next token started at line 2 column 1",
                             2, 1}));
  EXPECT_EQ(printed, "");  // nothing goes to standard error
}

TEST(YamlReader, RefusesInvalidUtf8) {
  // A two-byte character cut off by the line break; the column is that of its first byte. The
  // texts below hold an encoded surrogate, inside a comment, and an overlong form.
  EXPECT_EQ(read_error("a: ok\nb: caf\xC3\n"), (YamlError{"input is not valid UTF-8", 2, 7}));
  EXPECT_EQ(read_error("# \xED\xA0\x80 surrogate\n").message, "input is not valid UTF-8");
  EXPECT_EQ(read_error("\"\xC0\xAF\"").message, "input is not valid UTF-8");
}

TEST(YamlReader, RefusesCharactersYamlDoesNotAllowUnescaped) {
  // The length is given because the text contains a zero byte, at which the string would otherwise
  // end.
  EXPECT_EQ(read_error(std::string("a: b\0c\n", 7)),
            (YamlError{"input holds the control character U+0000, which YAML allows only as an "
                       "escape",
                       1, 5}));
  EXPECT_EQ(read_error("# \x01\n").message,
            "input holds the control character U+0001, which YAML allows only as an escape");
  EXPECT_FALSE(read_yaml("a: \x7F\n"));
  EXPECT_FALSE(read_yaml("a: \xC2\x9B\n"));      // C1 control
  EXPECT_FALSE(read_yaml("a: \xEF\xBF\xBE\n"));  // U+FFFE
  // Escapes still bring them in, and tabs, carriage returns and NEL stand as they are.
  EXPECT_EQ(read_ok("a: \"\\0\\x01\\x7F\"\n"),
            map({{str("a"), str(std::string("\0\x01\x7F", 3))}}));
  EXPECT_EQ(read_ok("a: \"x\ty\"\r\n"), map({{str("a"), str("x\ty")}}));
}

// Long printable runs are passed over several bytes at a time: a refused byte is found, and
// named at its place, wherever it stands in such a run and whatever its neighbours.
TEST(YamlReader, FindsARefusedByteAnywhereInALongLine) {
  // The line is 32 bytes long, and the refused byte visits positions 5 to 31, so it meets each
  // offset within an 8-byte or 16-byte word.
  const std::string line = "key: " + std::string(27, 'v');
  // The values sit at the edges of what is allowed: 0x1F is just below the space and 0x7F just
  // above the tilde, while 0x80 cannot begin a character and 0xFF never occurs in UTF-8.
  for (const char refused : {'\0', '\x01', '\x1F', '\x7F', '\x80', '\xFF'}) {
    for (std::size_t at = 5; at < line.size(); ++at) {
      std::string text = line + "\n";
      text[at] = refused;
      const YamlError error = read_error(text);
      EXPECT_EQ(error.line, 1u) << at;
      // Everything before the byte is ASCII, so the column is its offset counted from 1.
      EXPECT_EQ(error.column, at + 1) << at;
      // Where char is signed, 0x80 and 0xFF are negative, and without the cast they would be taken
      // for control characters.
      EXPECT_TRUE(error.message.starts_with(static_cast<unsigned char>(refused) >= 0x80
                                                ? "input is not valid UTF-8"
                                                : "input holds the control character"))
          << error.message;
    }
  }
  // Every printable byte and the line characters pass, in every place of a word.
  std::string every = "a: \"";
  for (int c = 0x20; c <= 0x7E; ++c) {
    // A quote would end the string early and a backslash would start an escape.
    if (c != '"' && c != '\\') every += static_cast<char>(c);
  }
  every += "\"\n";
  EXPECT_TRUE(read_yaml(every + "b: \"x\ty\"\r\n"));
}

TEST(YamlReader, SkipsALeadingByteOrderMark) {
  // Had the mark been kept, it would be part of the first key, and port would not be found.
  EXPECT_EQ(read_ok("\xEF\xBB\xBFport: 7890\n"), map({{str("port"), uint(7890)}}));
}

// Builds a profile whose proxies each merge the shared defaults, so reading it performs one merge
// per proxy.
std::string clash_profile(int proxies) {
  std::string text =
      "port: 7890\nsocks-port: 7891\nallow-lan: false\nmode: rule\nlog-level: info\n"
      "dns:\n  enable: true\n  nameserver:\n    - 223.5.5.5\n    - "
      "https://dns.alidns.com/dns-query\n"
      "proxy-defaults: &defaults\n  udp: true\n  skip-cert-verify: false\n"
      "proxies:\n";
  for (int i = 0; i < proxies; ++i) {
    const std::string n = std::to_string(i);
    // The password is quoted because plain digits would be read as an integer.
    text += "  - name: \"🇭🇰 香港 " + n +
            "\"\n    <<: *defaults\n    type: ss\n    server: " + "hk" + n +
            ".example.com\n    port: " + std::to_string(10000 + i) +
            "\n    cipher: aes-128-gcm\n    password: '" + n + "'\n";
  }
  text += "proxy-groups:\n  - name: 节点选择\n    type: select\n    proxies:\n";
  for (int i = 0; i < proxies; ++i) text += "      - \"🇭🇰 香港 " + std::to_string(i) + "\"\n";
  text += "rules:\n  - DOMAIN-SUFFIX,google.com,节点选择\n  - MATCH,节点选择\n";
  return text;
}

TEST(YamlReader, ReadsAndWritesALargeClashProfile) {
  const Node root = read_ok(clash_profile(5000));
  const Node& proxies = *root.find("proxies");
  ASSERT_EQ(proxies.items().size(), 5000u);
  // The last proxy is the one to check: its udp comes only from the merge, its port is 10000 +
  // 4999, and its password must still be a string.
  const Node& last = proxies.items().back();
  EXPECT_EQ(*last.find("udp"), Node::boolean(true));
  EXPECT_EQ(*last.find("port"), uint(14999));
  EXPECT_EQ(*last.find("password"), str("4999"));
  const std::string written = testing::write_ok(root);
  // The tree has its merges already expanded, and writing it must lose neither a value nor the
  // order of keys, since both are part of equality.
  EXPECT_EQ(read_ok(written), root);
}

}  // namespace
}  // namespace korvalen::yaml
