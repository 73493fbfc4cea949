// The sorted tree: YAML read into nlohmann::json and written back from it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "korvalen/yaml/yaml.h"
#include "yaml_test_util.h"

namespace korvalen::yaml {
namespace {

using testing::map;
using testing::seq;
using testing::str;

// Checks the nlohmann::json form of YAML: read from text, converted to and from the ordered Node
// tree, and written out again. The ordered tree is the reference: read_yaml_sorted must match
// read_yaml followed by to_sorted, errors included, and read_yaml_sorted_taking must in turn match
// read_yaml_sorted. RecordingTaker stands at the receiving end of that last reader and logs the
// calls it gets. sorted_ok serves documents that should be valid; on an error it records a failure
// and returns a null json, so the test runs on.
nlohmann::json sorted_ok(std::string_view text) {
  auto result = read_yaml_sorted(text);
  EXPECT_TRUE(result) << result.error().to_string();
  return result ? *result : nlohmann::json();
}

// Order goes by byte value, not by alphabet: B is 0x42, _ is 0x5F, a is 0x61 and z is 0x7A, and
// the multi-byte key starts with 0xE8, so it comes last.
TEST(YamlSortedTree, KeysComeInByteOrder) {
  const nlohmann::json root = sorted_ok("zeta: 1\nalpha: 2\nBeta: 3\n\xE8\x8A\x82: 4\n_: 5\n");
  std::vector<std::string> keys;
  for (const auto& [key, value] : root.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Beta", "_", "alpha", "zeta", "\xE8\x8A\x82"}));
}

TEST(YamlSortedTree, NumbersKeepTheirKinds) {
  const nlohmann::json root =
      sorted_ok("u: 7890\nbig: 18446744073709551615\nneg: -5\nf: 1.5\nz: -0\ninf: .inf\n");
  EXPECT_TRUE(root["u"].is_number_unsigned());
  EXPECT_EQ(root["big"].get<std::uint64_t>(), UINT64_MAX);
  // is_number_integer() is also true for unsigned numbers, so it takes the next check to show that
  // -5 is held as signed.
  EXPECT_TRUE(root["neg"].is_number_integer());
  EXPECT_FALSE(root["neg"].is_number_unsigned());
  EXPECT_EQ(root["neg"].get<std::int64_t>(), -5);
  EXPECT_TRUE(root["f"].is_number_float());
  EXPECT_TRUE(root["z"].is_number_unsigned());  // no negative zero among integers
  EXPECT_TRUE(std::isinf(root["inf"].get<double>()));
}

// Both tags vanish and only the values under them stay. The merge key is replaced by the members
// of the anchored mapping, so x arrives in m beside y.
TEST(YamlSortedTree, UnwrapsTagsAndExpandsMerges) {
  const nlohmann::json root = sorted_ok("base: &b {x: 1}\nm: !custom {<<: *b, y: !str-ish two}\n");
  EXPECT_EQ(root["m"], (nlohmann::json{{"x", 1u}, {"y", "two"}}));
}

// A key's text is made from its resolved value, not copied from the source: 0x10 becomes 16 and ~
// becomes null. In `~: null` the value is the plain word null as well, hence the nullptr.
TEST(YamlSortedTree, ScalarKeysBecomeTheirText) {
  const nlohmann::json root =
      sorted_ok("1: int\ntrue: bool\n~: null\n1.5: float\n.inf: inf\n0x10: hex\n!t k: tagged\n");
  EXPECT_EQ(root, (nlohmann::json{{"1", "int"},
                                  {"true", "bool"},
                                  {"null", nullptr},
                                  {"1.5", "float"},
                                  {".inf", "inf"},
                                  {"16", "hex"},
                                  {"k", "tagged"}}));
}

// A JSON object key is a string, and a collection has no text to serve as one, so the reader
// returns an error that names the kind it met.
TEST(YamlSortedTree, RefusesKeysItCannotHold) {
  EXPECT_EQ(read_yaml_sorted("? [1]\n: v\n").error().message,
            "a mapping key must be a scalar, not a sequence");
  EXPECT_EQ(read_yaml_sorted("? {a: 1}\n: v\n").error().message,
            "a mapping key must be a scalar, not a mapping");
  // Different keys in the ordered tree, the same text here: refused, not dropped.
  EXPECT_EQ(read_yaml_sorted("1: a\n'1': b\n").error().message, "duplicate key `1`");
}

TEST(YamlSortedTree, ConvertsBothWays) {
  // The integers are the extremes of their types, UINT64_MAX and INT64_MIN, so a detour through a
  // double or the other integer type would change them.
  const Node ordered = map({
      {str("n"), Node::null()},
      {str("b"), Node::boolean(false)},
      {str("u"), Node::unsigned_integer(UINT64_MAX)},
      {str("i"), Node::integer(INT64_MIN)},
      {str("f"), Node::floating(0.25)},
      {str("s"), str("text")},
      {str("list"), seq({str("x"), seq({})})},
      {str("a-map"), map({})},
  });
  const nlohmann::json sorted = *to_sorted(ordered);
  EXPECT_TRUE(sorted["u"].is_number_unsigned());
  EXPECT_TRUE(sorted["i"].is_number_integer());
  EXPECT_TRUE(sorted["f"].is_number_float());
  const Node back = from_sorted(sorted);
  // Keys now in byte order, values of the same kinds.
  EXPECT_EQ(back.members().front().first, str("a-map"));
  // Members are looked up by key because their positions have changed: n came first in the ordered
  // tree, and a-map does after the round trip.
  for (const auto& [key, value] : ordered.members()) {
    ASSERT_NE(back.find(key.as_string()), nullptr) << key.as_string();
    EXPECT_EQ(*back.find(key.as_string()), value) << key.as_string();
  }
  EXPECT_EQ(*to_sorted(back), sorted);
}

// Several strings here would read as something else if written bare. The password 123456 would
// come back as a number, so the round trip holds only if the writer quotes it.
TEST(YamlSortedTree, WritesYamlThatReadsBackTheSame) {
  const nlohmann::json value = {
      {"proxies", {{{"name", "HK 01"}, {"port", 443u}, {"password", "123456"}, {"udp", true}}}},
      {"proxy-groups",
       {{{"name", "节点选择"}, {"type", "select"}, {"proxies", {"HK 01", "DIRECT"}}}}},
      {"rules", {"MATCH,节点选择"}},
      {"weight", -2},
      {"ratio", 0.5},
      {"nothing", nullptr},
      {"yes", "no"},
  };
  const std::string text = *write_yaml(value);
  // "nothing: null" and its line break are 14 characters and "proxie" is 6 more, so these 20 show
  // that the top-level keys are written in byte order.
  EXPECT_EQ(text.substr(0, 20), "nothing: null\nproxie");
  EXPECT_EQ(sorted_ok(text), value);
}

// nlohmann's own dump() writes null for both of these values, so the YAML writer has to handle
// them itself.
TEST(YamlSortedTree, WritesNonFiniteFloatsAsYaml) {
  const nlohmann::json value = {{"inf", std::numeric_limits<double>::infinity()},
                                {"nan", std::nan("")}};
  EXPECT_EQ(*write_yaml(value), "inf: .inf\nnan: .nan\n");
}

TEST(YamlSortedTree, RefusesTreesTooDeepToWrite) {
  nlohmann::json deep = "leaf";
  for (int i = 0; i < 1100; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    // Moving the tree built so far into its new parent keeps each step cheap, where a copy would
    // repeat the whole nesting at every level.
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  EXPECT_FALSE(write_yaml(deep));
  // The same depth built as ordered nodes must be refused by the conversion as well, so the limit
  // does not apply to writing alone.
  EXPECT_FALSE(to_sorted(testing::nested_sequences(1100)));
}

// Plain data is read straight into the sorted tree; everything else goes through the ordered
// tree. Either way the result, or the error, is the ordered tree's.
TEST(YamlSortedTree, ReadsAsTheOrderedTreeConverted) {
  const std::string_view cases[] = {
      "a: 1\nb: [x, 'y', \"z\", -2, 0x1F, 1.5e3, .inf, ~, true, '']\nc: {d: e}\n",
      "proxies:\n  - {name: HK, port: 443, udp: false}\n  - name: \"JP\"\n    port: 012\n",
      "- a\n- - b\n  - {}\n- []\n- |\n  text\n- >\n  folded\n",
      "'1': quoted\n\"true\": quoted\nkey:\n",
      "1: one\ntrue: yes\nnull: nothing\n",  // keys that read as no string
      "1: one\n'1': again\n",                // the same text twice
      "a: 1\na: 2\n",                        // a repeated key
      "base: &b {x: 1}\nuse: *b\nmerged: {<<: *b, y: 2}\n",
      "'<<': quoted merge\n",
      "!!str 1: tagged\nv: !custom text\nn: !!int '7'\n",
      "? [a, b]\n: collection key\n",
      "---\na: 1\n---\nb: 2\n",
      "# comments only\n",
      "a: [unclosed\n",
      "a: \x01control\n",
      "x: 18446744073709551615\ny: -9223372036854775808\nz: 1e400\n",
  };
  for (const std::string_view text : cases) {
    SCOPED_TRACE(std::string(text));
    const auto sorted = read_yaml_sorted(text);
    auto ordered = read_yaml(text);
    // An error from read_yaml is wrapped in the type that to_sorted returns, so one comparison
    // covers both stages. With `1: one` and `'1': again` the ordered read can succeed, since the
    // keys differ there, and it is the conversion that refuses them.
    const auto converted = ordered ? to_sorted(*ordered)
                                   : Result<nlohmann::json, YamlError>(unexpected(ordered.error()));
    ASSERT_EQ(sorted.has_value(), converted.has_value());
    if (sorted) {
      EXPECT_EQ(*sorted, *converted);
    } else {
      EXPECT_EQ(sorted.error(), converted.error());
    }
  }
  // Limits must act alike on both paths: five scalars in one list exceed four nodes, and a: [[b]]
  // nests three collections where two are allowed. Only success and the error are compared here,
  // not the trees.
  ReadLimits tight;
  tight.max_nodes = 4;
  tight.max_depth = 2;
  for (const std::string_view text : {"a: [b]\n", "a: [[b]]\n", "[1, 2, 3, 4, 5]\n"}) {
    SCOPED_TRACE(std::string(text));
    const auto sorted = read_yaml_sorted(text, tight);
    const auto ordered = read_yaml(text, tight);
    ASSERT_EQ(sorted.has_value(), ordered.has_value());
    if (!sorted) {
      EXPECT_EQ(sorted.error(), ordered.error());
    }
  }
}

// Records what it is handed: "key=entry" for a whole entry (as JSON), "key{k:v,...}" for one
// handed over member by member, a text as '"text"' and any other value as JSON.
class RecordingTaker final : public RootEntryTaker {
 public:
  explicit RecordingTaker(std::vector<std::string> keys) : keys_(std::move(keys)) {}

  std::vector<std::string> seen;

  bool takes(std::string_view key) const override {
    return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
  }
  // The entry is dumped to text at once, so the log does not depend on what happens to the value
  // after the call returns.
  void entry(std::string_view key, nlohmann::json& entry) override {
    seen.push_back(std::string(key) + "=" + entry.dump());
  }
  void begin_entry(std::string_view key) override { seen.push_back(std::string(key) + "{"); }
  // Text goes in single quotes, so y: "2" is logged as y:'2' and cannot be mistaken for the number
  // 2.
  void member(std::string_view key, std::string_view text) override {
    add(std::string(key) + ":'" + std::string(text) + "'");
  }
  void member(std::string_view key, nlohmann::json& value) override {
    add(std::string(key) + ":" + value.dump());
    // Overwrites the value as a taker that moves it out might. The word must not turn up in the
    // resulting tree, where a null stands for the whole entry.
    value = "moved";
  }
  // Closes the string that begin_entry opened. It relies on seen.back() being that string, so
  // nothing else may be logged between the two calls.
  void end_entry() override { seen.back() += "}"; }

 private:
  void add(const std::string& member) {
    std::string& open = seen.back();
    // The open string ends in { only right after begin_entry, because a text ends in a quote and
    // dumped JSON never ends in an opening brace. The first member thus gets no comma: a{ becomes
    // a{z:1 and then a{z:1,y:'2'.
    open += (open.back() == '{' ? "" : ",") + member;
  }

  std::vector<std::string> keys_;
};

// Reading with a taker gives read_yaml_sorted's tree (a null in the place of each mapping
// entry of a taken sequence) or error; on plain data the taker sees each entry of the taken
// sequences, in document order, a mapping's members in their order.
TEST(YamlSortedTree, ReadingWithATakerGivesTheSameTree) {
  struct Case {
    std::string_view text;
    bool taken;
    std::vector<std::string> seen;  // when taken
    std::string_view tree = "";     // as JSON, when it is not the whole reading's
  };
  const std::string many_keys = [] {
    std::string text = "a: [{";
    // Writes k40 down to k1, so k7 is the 34th key and its repeat the 41st. This checks that a
    // duplicate is still found in a large mapping.
    for (int i = 40; i > 0; --i) text += "k" + std::to_string(i) + ": " + std::to_string(i) + ", ";
    return text + "k7: again}]\n";
  }();
  // Only keys of the root mapping count: the list under m.a stays in the tree, and a root sequence
  // has no keys, so nothing is logged though `taken` is true. Where `taken` is false the document
  // either fails or comes back whole, as with an anchor, a tag or a merge inside the taken list.
  const Case cases[] = {
      {"b: [1, {x: y}]\na: [z]\nc: {d: [2]}\n", true, {"b=1", "b{x:'y'}", "a=\"z\""},
       R"({"a":["z"],"b":[1,null],"c":{"d":[2]}})"},
      {"- [1]\n- 2\n", true, {}},
      {"a: [[1, 2], 3]\n", true, {"a=[1,2]", "a=3"}},
      {"a: [{z: 1, y: \"2\", x: [p, {q: ~}], w: {v: true}}, {}]\n",
       true,
       {"a{z:1,y:'2',x:[\"p\",{\"q\":null}],w:{\"v\":true}}", "a{}"},
       R"({"a":[null,null]})"},
      {"n: [{k: v}]\nm: {a: [{k: v}]}\na: [{k: {x: [{y: z}]}}]\n",
       true,
       {"a{k:{\"x\":[{\"y\":\"z\"}]}}"},
       R"({"a":[null],"m":{"a":[{"k":"v"}]},"n":[{"k":"v"}]})"},
      {"a: [{k: 1, k: 2}]\n", false, {}},
      {"a: [{1: x}]\n", false, {}},
      {"a: [{[k]: x}]\n", false, {}},
      {many_keys, false, {}},
      {"a: &x [1]\nb: *x\n", false, {}},
      {"a: [!!str 1]\n", false, {}},
      {"a: [1]\na: [2]\n", false, {}},
      {"a: [1, {<<: {b: 2}}]\n", false, {}},
      {"{\"a\": [1, 2]}", false, {}},
      {"a: [1]\nb: [\n", false, {}},
      {"a: [1]\n---\nb: 2\n", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    // A new taker for each case, so its log starts empty.
    RecordingTaker taker({"a", "b"});
    const auto taken = read_yaml_sorted_taking(c.text, {}, taker);
    const auto whole = read_yaml_sorted(c.text);
    ASSERT_EQ(taken.has_value(), whole.has_value());
    if (!whole) {
      EXPECT_EQ(taken.error(), whole.error());
      // With an error there is no tree to look at, so the `taken` and `seen` columns of such a row
      // are not compared.
      continue;
    }
    EXPECT_EQ(taken->tree, c.tree.empty() ? *whole : nlohmann::json::parse(c.tree));
    EXPECT_EQ(taken->entries_taken, c.taken);
    // The log is checked only when entries_taken is true. Otherwise the tree still holds every
    // entry, and nothing is promised about what the taker was handed along the way.
    if (c.taken) {
      EXPECT_EQ(taker.seen, c.seen);
    }
  }
}

}  // namespace
}  // namespace korvalen::yaml
