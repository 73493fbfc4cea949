/*
 * Checks how a parsed YAML patch is merged into configuration text and how a YAML value is turned
 * into a list of items. The table cases share one parameterized test, which merges the patch into
 * the raw config text, then reads the result back and compares it with the expected tree. The
 * separate tests cover what that comparison can't show: the exact text written and the error for a
 * config that doesn't parse. The list tests at the end match the "+" cases in the table: null adds
 * no items and a scalar counts as one.
 */
#include "korvalen/overrides/yaml_patch_merge.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "../yaml/yaml_test_util.h"

namespace korvalen::overrides {
namespace {

using yaml::Node;
using yaml::testing::read_ok;

struct MergeCase {
  // Becomes part of the generated test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  std::string_view name;
  std::string_view config;
  std::string_view patch;
  std::string_view expected;  // compared as a tree, key order included
};

class MergeYamlPatchTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeYamlPatchTest, MergesAsExpected) {
  const MergeCase& c = GetParam();
  auto merged = merge_yaml_patch(c.config, read_ok(c.patch));
  // Must stop the test here on failure, because the next line dereferences the result.
  ASSERT_TRUE(merged) << merged.error().to_string();
  EXPECT_EQ(read_ok(*merged), read_ok(c.expected)) << *merged;
}

// With "rules: [A, B]", the patch "rules: [C]" leaves [C], while "+rules: [C]" gives [C, A, B]. A
// key already present keeps its place and a new one goes to the end. Mappings merge key by key
// only when both sides are mappings and the patch's has no tag; otherwise the patch value replaces
// the old one. The integer 1 and the string '1' are different keys.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeYamlPatchTest,
    ::testing::Values(
        MergeCase{"NullPatchKeepsContent", "b: 1\na: [x, y]\n", "", "b: 1\na: [x, y]\n"},
        MergeCase{"NestedMappingOnlySetsItsKeys",
                  "dns:\n  ipv6: false\n  nameserver: [1.1.1.1]\nport: 7890\n",
                  "dns:\n  enable: true\n",
                  "dns:\n  ipv6: false\n  nameserver: [1.1.1.1]\n  enable: true\nport: 7890\n"},
        MergeCase{"ExistingKeyKeepsItsPosition", "a: 1\nb: 2\nc: 3\n", "b: 9\nd: 4\n",
                  "a: 1\nb: 9\nc: 3\nd: 4\n"},
        MergeCase{"ListReplacesTheWholeList", "rules: [A, B]\nz: 1\n", "rules: [C]\n",
                  "rules: [C]\nz: 1\n"},
        MergeCase{"PlusPrependsTheList", "rules: [A, B]\nz: 1\n", "+rules: [C]\n",
                  "rules: [C, A, B]\nz: 1\n"},
        MergeCase{"PlusWithAScalarPrependsIt", "rules: [A, B]\n", "+rules: C\n",
                  "rules: [C, A, B]\n"},
        MergeCase{"PlusCreatesTheListAtTheEnd", "a: 1\n", "+rules: [C, D]\n",
                  "a: 1\nrules: [C, D]\n"},
        MergeCase{"PlusOnAScalarKeepsTheScalarAsAnItem", "rules: A\n", "+rules: [C]\n",
                  "rules: [C, A]\n"},
        MergeCase{"PlusWithNullKeepsTheOldItems", "rules: [A]\n", "+rules: null\n", "rules: [A]\n"},
        MergeCase{"TaggedPlusKeyStillPrepends", "rules: [A]\n", "!k +rules: [C]\n",
                  "rules: [C, A]\n"},
        MergeCase{"LonePlusPrependsIntoTheEmptyKey", "'': [A]\n", "'+': [B]\n", "'': [B, A]\n"},
        MergeCase{"MappingReplacesAScalar", "dns: off\n", "dns:\n  enable: true\n",
                  "dns:\n  enable: true\n"},
        MergeCase{"MappingIsAddedAtTheEnd", "a: 1\n", "dns:\n  enable: true\n",
                  "a: 1\ndns:\n  enable: true\n"},
        MergeCase{"TaggedMappingReplacesInsteadOfMerging", "dns:\n  ipv6: false\n",
                  "dns: !replace\n  enable: true\n", "dns: !replace\n  enable: true\n"},
        MergeCase{"KeysCompareAsValues", "1: one\n'1': text\n", "1: uno\n", "1: uno\n'1': text\n"},
        MergeCase{"SequencePatchReplacesTheDocument", "a: 1\n", "[x, y]\n", "[x, y]\n"},
        MergeCase{"ScalarPatchReplacesTheDocument", "a: 1\n", "plain\n", "plain\n"},
        MergeCase{"MappingPatchReplacesASequenceDocument", "[x]\n", "a: 1\n", "a: 1\n"},
        MergeCase{"JsonConfigIsReadToo", "{\"b\": 1, \"a\": 2}", "c: 3\n", "b: 1\na: 2\nc: 3\n"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(MergeYamlPatchTest, NullPatchDropsComments) {
  auto merged = merge_yaml_patch("# comment\nkey: value # trailing\n", Node());
  ASSERT_TRUE(merged);
  // Compared as text, since comparing parsed trees would not reveal a comment left in the output.
  EXPECT_EQ(*merged, "key: value\n");
}

TEST(MergeYamlPatchTest, ReportsAConfigThatIsNotYaml) {
  // The flow sequence is never closed, and the null patch leaves the config as the only source of
  // an error.
  auto merged = merge_yaml_patch("a: [1, 2\n", Node());
  ASSERT_FALSE(merged);
  EXPECT_FALSE(yaml_error_text(merged.error()).empty());
  EXPECT_EQ(yaml_error_text(merged.error()), merged.error().to_string());
}

TEST(YamlValueToListTest, ListsValues) {
  EXPECT_TRUE(yaml_value_to_list(Node()).empty());
  EXPECT_EQ(yaml_value_to_list(read_ok("[1, 2]")), (std::vector<Node>{read_ok("1"), read_ok("2")}));
  EXPECT_EQ(yaml_value_to_list(read_ok("a")), (std::vector<Node>{read_ok("a")}));
  // A tag keeps a sequence whole: "!t [1]" gives one item, the tagged sequence itself, where "[1,
  // 2]" gives two.
  const Node tagged_sequence = read_ok("!t [1]");
  EXPECT_EQ(yaml_value_to_list(tagged_sequence), (std::vector<Node>{tagged_sequence}));
  // Only an untagged null gives an empty list; a tagged one is kept as an item.
  const Node tagged_null = read_ok("!t null");
  EXPECT_EQ(yaml_value_to_list(tagged_null), (std::vector<Node>{tagged_null}));
}

}  // namespace
}  // namespace korvalen::overrides
