// The ordered tree's value type.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "korvalen/yaml/yaml.h"
#include "yaml_test_util.h"

namespace korvalen::yaml {
namespace {

using testing::map;
using testing::seq;
using testing::str;

// Equality looks at kind and value and ignores the style a scalar was written in. The round-trip
// checks lean on this, since they rebuild texts with str() whatever their quoting was.
TEST(YamlNode, EqualityComparesValuesNotStyles) {
  EXPECT_EQ(Node::string("a", ScalarStyle::SingleQuoted), Node::string("a", ScalarStyle::Plain));
  EXPECT_NE(str("1"), Node::unsigned_integer(1));
  EXPECT_NE(Node::floating(1.0), Node::unsigned_integer(1));
  EXPECT_NE(Node::null(), str(""));
  EXPECT_NE(Node::boolean(true), Node::boolean(false));
}

// Signed and unsigned nodes compare by the number they hold, not by their bits.
TEST(YamlNode, IntegersCompareByNumber) {
  EXPECT_EQ(Node::integer(5), Node::unsigned_integer(5));
  EXPECT_EQ(Node::integer(0), Node::unsigned_integer(0));
  // Cast to 64 unsigned bits, -1 becomes UINT64_MAX, so a comparison that cast one side would call
  // these two equal. INT64_MIN and 2^63 below share their bits in the same way.
  EXPECT_NE(Node::integer(-1), Node::unsigned_integer(UINT64_MAX));
  EXPECT_NE(Node::integer(INT64_MIN), Node::unsigned_integer(std::uint64_t{1} << 63));
}

// Both rules differ from the == of double: a tree that holds NaN must equal its own copy, and a
// sign lost from -0.0 must show up as a difference.
TEST(YamlNode, FloatsCompareWithNanEqualAndSignedZerosApart) {
  EXPECT_EQ(Node::floating(std::nan("")), Node::floating(std::nan("")));
  EXPECT_NE(Node::floating(0.0), Node::floating(-0.0));
  EXPECT_NE(Node::floating(std::nan("")), Node::floating(0.0));
}

TEST(YamlNode, CollectionsCompareInOrder) {
  const Node ab = map({{str("a"), str("1")}, {str("b"), str("2")}});
  const Node ba = map({{str("b"), str("2")}, {str("a"), str("1")}});
  EXPECT_NE(ab, ba);  // the ordered tree: key order is part of the value
  EXPECT_EQ(ab, map({{str("a"), str("1")}, {str("b"), str("2")}}));
  // One sequence is a prefix of the other, so the lengths have to count too.
  EXPECT_NE(seq({str("a")}), seq({str("a"), str("a")}));
  // Two empty collections still differ by kind.
  EXPECT_NE(seq({}), map({}));
}

TEST(YamlNode, TagsArePartOfTheValue) {
  EXPECT_EQ(Node::tagged("!a", str("x")), Node::tagged("!a", str("x")));
  EXPECT_NE(Node::tagged("!a", str("x")), Node::tagged("!b", str("x")));
  EXPECT_NE(Node::tagged("!a", str("x")), str("x"));
}

// kind() and tag() describe the outermost node, while items(), as_int() and as_string() reach
// through however many tags are stacked.
TEST(YamlNode, AccessorsLookThroughTags) {
  Node tagged = Node::tagged("!outer", Node::tagged("!inner", seq({str("x")})));
  EXPECT_EQ(tagged.kind(), NodeKind::Tagged);
  EXPECT_EQ(tagged.tag(), "!outer");
  EXPECT_EQ(tagged.tagged_value().tag(), "!inner");
  EXPECT_EQ(tagged.untagged().kind(), NodeKind::Sequence);
  EXPECT_EQ(tagged.items().size(), 1u);
  // The mutable items() hands out the inner sequence itself: had it returned a copy, untagged()
  // would still show one element.
  tagged.items().push_back(str("y"));
  EXPECT_EQ(tagged.untagged(), seq({str("x"), str("y")}));
  EXPECT_EQ(Node::tagged("!n", Node::integer(-3)).as_int(), -3);
  EXPECT_EQ(Node::tagged("!s", str("v")).as_string(), "v");
}

// A number the target type can't hold becomes the nearest one it can, instead of wrapping around.
TEST(YamlNode, IntegerAccessorsSaturate) {
  EXPECT_EQ(Node::unsigned_integer(UINT64_MAX).as_int(), INT64_MAX);
  EXPECT_EQ(Node::integer(-1).as_uint(), 0u);
  EXPECT_EQ(Node::integer(-1).as_float(), -1.0);
  // Equality hides which constructor was used, so the signedness has to be asked for directly.
  EXPECT_TRUE(Node::unsigned_integer(1).is_unsigned());
  EXPECT_FALSE(Node::integer(1).is_unsigned());
}

// A const node of the wrong kind answers with something empty or a null pointer, so callers may
// probe without checking the kind first.
TEST(YamlNode, ReadOnlyAccessorsOfOtherKindsAreEmpty) {
  const Node scalar = str("x");
  EXPECT_TRUE(scalar.items().empty());
  EXPECT_TRUE(scalar.members().empty());
  EXPECT_EQ(scalar.tag(), "");
  EXPECT_EQ(scalar.find("x"), nullptr);
}

TEST(YamlNode, FindAndSetWorkOnStringKeys) {
  // The integer key 1 comes first but find("1") must pass it by: only string keys match, with or
  // without a tag.
  Node root = map({{Node::unsigned_integer(1), str("int key")},
                   {Node::tagged("!k", str("1")), str("tagged string key")}});
  ASSERT_NE(root.find("1"), nullptr);
  EXPECT_EQ(*root.find("1"), str("tagged string key"));
  // An existing key keeps its position and only its value changes; an unknown key is appended,
  // which makes three members.
  root.set("1", str("replaced"));
  root.set("new", str("appended"));
  EXPECT_EQ(root.members().size(), 3u);
  EXPECT_EQ(root.members()[1].second, str("replaced"));
  EXPECT_EQ(root.members()[2].first, str("new"));
  // A default-constructed node becomes a mapping at its first set().
  Node empty;
  empty.set("k", str("v"));
  EXPECT_EQ(empty, map({{str("k"), str("v")}}));
}

// Every kind copied, moved and assigned over every other kind: a node keeps only its own kind's
// storage, so each change of kind must end the old storage and begin the new.
TEST(YamlNode, CopiesMovesAndAssignmentsKeepTheValue) {
  const std::vector<Node> kinds = {
      Node::null(),
      Node::boolean(true),
      Node::integer(-7),
      Node::floating(2.5),
      str("a string longer than any short-string buffer"),
      seq({str("x"), map({{str("k"), seq({str("y")})}})}),
      map({{str("k"), str("v")}, {seq({str("key")}), Node::tagged("!t", str("w"))}}),
      Node::tagged("!outer", Node::tagged("!inner", map({{str("k"), str("v")}}))),
  };
  for (const Node& from : kinds) {
    for (const Node& over : kinds) {
      Node copied = over;
      copied = from;
      EXPECT_EQ(copied, from);
      Node moved = over;
      // The move consumes its source, and the original is needed for the remaining pairs, so a
      // fresh copy is given away.
      Node source = from;
      moved = std::move(source);
      EXPECT_EQ(moved, from);
      Node constructed(std::move(moved));
      EXPECT_EQ(constructed, from);
    }
  }
}

// A node given a part of itself: the part is taken before the node's own storage goes.
TEST(YamlNode, ANodeCanBeAssignedAPartOfItself) {
  Node tagged = Node::tagged("!t", seq({str("x"), str("y")}));
  tagged = std::move(tagged.tagged_value());
  EXPECT_EQ(tagged, seq({str("x"), str("y")}));
  // Here the source of a copy lies inside the target, at index 1 of its own sequence.
  tagged = tagged.items()[1];
  EXPECT_EQ(tagged, str("y"));

  Node mapping = map({{str("k"), map({{str("inner"), str("v")}})}});
  mapping = std::move(mapping.members()[0].second);
  EXPECT_EQ(mapping, map({{str("inner"), str("v")}}));
  // Source and target are one object, so ending the old storage first would destroy the value
  // being copied.
  const Node& itself = mapping;
  mapping = itself;
  EXPECT_EQ(mapping, map({{str("inner"), str("v")}}));

  Node moved_from = Node::tagged("!t", str("x"));
  const Node taken = std::move(moved_from);
  EXPECT_EQ(taken, Node::tagged("!t", str("x")));
  EXPECT_TRUE(moved_from.is_null());  // a moved-from tagged node is null, not half a tag
}

TEST(YamlError, NamesThePlaceWhenKnown) {
  EXPECT_EQ((YamlError{"bad", 3, 7}).to_string(), "bad at line 3 column 7");
  EXPECT_EQ((YamlError{"bad", 0, 0}).to_string(), "bad");
}

}  // namespace
}  // namespace korvalen::yaml
