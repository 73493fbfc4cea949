// The writer: layout, floats, quoting, and round trips checked by two more readers
// (writer_round_trip.h).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "korvalen/yaml/yaml.h"
#include "writer_round_trip.h"
#include "yaml_test_util.h"

namespace korvalen::yaml {
namespace {

using testing::expect_round_trip;
using testing::map;
using testing::read_ok;
using testing::seq;
using testing::str;
using testing::write_ok;

// Within korvalen::yaml the name testing finds korvalen::yaml::testing first, so the base class is
// the project's own fixture and not a GoogleTest type.
class YamlWriter : public testing::WriterRoundTrip {};

TEST_F(YamlWriter, LaysOutBlocksWithTwoSpaces) {
  const Node root =
      map({{str("port"), Node::unsigned_integer(7890)},
           {str("name"), str("demo")},
           {str("proxies"), seq({map({{str("name"), str("a")}, {str("type"), str("ss")}}),
                                 seq({Node::integer(-1), Node::floating(2.5)}), seq({}), map({})})},
           {str("dns"),
            map({{str("enable"), Node::boolean(true)}, {str("servers"), seq({str("223.5.5.5")})}})},
           {str("empty-list"), seq({})},
           {str("empty-map"), map({})},
           {str("nothing"), Node::null()}});
  // An empty collection needs [] or {}: with nothing after the colon the key would read as null. A
  // collection inside a list starts on its parent's dash line, so "- - -1" opens a list whose
  // first item is -1. The dotted address is quoted although it has too many points to be a number.
  EXPECT_EQ(write_ok(root),
            "port: 7890\n"
            "name: demo\n"
            "proxies:\n"
            "  - name: a\n"
            "    type: ss\n"
            "  - - -1\n"
            "    - 2.5\n"
            "  - []\n"
            "  - {}\n"
            "dns:\n"
            "  enable: true\n"
            "  servers:\n"
            "    - '223.5.5.5'\n"
            "empty-list: []\n"
            "empty-map: {}\n"
            "nothing: null\n");
  expect_round_trip(root);
}

TEST_F(YamlWriter, WritesRootsOfEveryKind) {
  EXPECT_EQ(write_ok(Node::null()), "null\n");
  EXPECT_EQ(write_ok(str("text")), "text\n");
  // Without a literal style on the node, a line break leads to double quotes and an escape, not to
  // a block.
  EXPECT_EQ(write_ok(str("a\nb")), "\"a\\nb\"\n");
  EXPECT_EQ(write_ok(Node::sequence()), "[]\n");
  EXPECT_EQ(write_ok(Node::mapping()), "{}\n");
  EXPECT_EQ(write_ok(seq({str("a")})), "- a\n");
  // The tag stands on a line of its own because "!t a: b" on one line would tag the key a instead
  // of the whole mapping.
  EXPECT_EQ(write_ok(Node::tagged("!t", map({{str("a"), str("b")}}))), "!t\na: b\n");
  EXPECT_EQ(write_ok(Node::tagged("!t", str("x"))), "!t x\n");
  // At the start of a line these strings, written plain, would be a document start, a document end
  // and a comment.
  for (const Node& root : {Node::null(), str("---"), str("..."), str("# not a comment"),
                           Node::sequence(), Node::tagged("!t", Node::sequence())}) {
    expect_round_trip(root);
  }
}

TEST_F(YamlWriter, WritesFloatsThatReadBackAsTheSameFloat) {
  struct Case {
    double value;
    const char* text;
  };
  // Each text has to stay a float for the reader: 1.0 written as 1 would come back as an integer,
  // and the mantissa keeps its point before an exponent too, as the YAML 1.1 float form requires.
  // The exponent form appears where it is shorter: 1e16 becomes 1.0e+16, while
  // 123456789012345680.0 stays written out.
  const std::vector<Case> cases = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e300, "1.0e+300"},
      {1e-7, "1.0e-07"},
      {1e16, "1.0e+16"},
      {123456789012345680.0, "123456789012345680.0"},
      {5e-324, "5.0e-324"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), ".inf"},
      {-std::numeric_limits<double>::infinity(), "-.inf"},
      {std::nan(""), ".nan"},
  };
  for (const Case& c : cases) {
    // The exact text is compared as well because -0.0 == 0.0 holds for doubles, so a lost sign
    // would escape a comparison by value, and NaN is not even equal to itself.
    EXPECT_EQ(write_ok(Node::floating(c.value)), std::string(c.text) + "\n");
    expect_round_trip(seq({Node::floating(c.value)}));
  }
}

TEST_F(YamlWriter, WritesIntegersOfBothSigns) {
  // The first two values are the ends of the range: UINT64_MAX does not fit a signed 64-bit
  // integer and INT64_MIN does not fit an unsigned one. Zero is built both as signed and as
  // unsigned.
  expect_round_trip(seq({Node::unsigned_integer(UINT64_MAX), Node::integer(INT64_MIN),
                         Node::integer(0), Node::unsigned_integer(0), Node::integer(42)}));
}

// Strings that a reader could take for something else if written plain, and strings whose
// characters need escapes or care.
std::vector<std::string> tricky_strings() {
  std::vector<std::string> strings = {
      // null words of 1.1 and 1.2
      "",
      "~",
      "null",
      "Null",
      "NULL",
      "nULL",
      // booleans of 1.1 and 1.2
      "y",
      "Y",
      "yes",
      "Yes",
      "YES",
      "n",
      "N",
      "no",
      "No",
      "NO",
      "true",
      "True",
      "TRUE",
      "false",
      "False",
      "FALSE",
      "on",
      "On",
      "ON",
      "off",
      "Off",
      "OFF",
      // numbers of 1.1 and 1.2
      "0",
      "12",
      "-12",
      "+1",
      "0755",
      "0o17",
      "0x1F",
      "0b101",
      "1_000",
      "1:20",
      "-1:20:30",
      "190:20:30.15",
      "1.5",
      ".5",
      "1.",
      "1e3",
      "1E3",
      "1e+3",
      "1.0e-3",
      "6.8523015e+5",
      ".inf",
      "-.inf",
      "+.INF",
      ".nan",
      ".NaN",
      "1.2.3.4",
      ".",
      "..",
      "1..",
      "00",
      "+",
      "-",
      "-.",
      "+.5",
      // numbers yaml.v3 reads beyond 1.1 and 1.2
      "012",
      "08",
      "0O17",
      "0B101",
      "0b-101",
      "+0x1F",
      "1__0_",
      ".5_5",
      "1_000.5",
      "-0",
      // dates and timestamps
      "2024-01-01",
      "2001-12-14t21:59:43.10-05:00",
      "2001-12-14 21:59:43.10 -5",
      // merge and value keys
      "<<",
      "=",
      "<<x",
      // spaces at the ends
      " lead",
      "trail ",
      " ",
      "  ",
      "\t",
      // indicators in front
      "- item",
      "-item",
      "? q",
      "?q",
      ": c",
      ":c",
      ",a",
      "[a]",
      "]",
      "{a}",
      "}",
      "#hash",
      "&anchor",
      "*alias",
      "!tag",
      "|pipe",
      ">gt",
      "'single",
      "\"double",
      "%percent",
      "@at",
      "`tick",
      "--- doc",
      "---",
      "...",
      "... end",
      // inside
      "a: b",
      "a:b",
      "a:",
      "a #b",
      "a#b",
      "key: value # comment",
      "it's",
      "it''s",
      "''''",
      "a'''",
      "say \"hi\"",
      "back\\slash",
      "DOMAIN-SUFFIX,google.com,Proxy",
      "MATCH,节点选择",
      "ss://YWVzLTEyOC1nY206cGFzcw@1.2.3.4:8388#HK",
      // line breaks and controls
      "a\nb",
      "a\n",
      "\n",
      "\n\n",
      "line1\r\nline2",
      "tab\there",
      "nul\x00here",
      "bell\a",
      "esc\x1B",
      "del\x7F",
      "nel\xC2\x85",
      "ls\xE2\x80\xA8",
      "ps\xE2\x80\xA9",
      "bom\xEF\xBB\xBF",
      "\xEF\xBB\xBF"
      "lead-bom",
      "c1\xC2\x9B",
      "nbsp\xC2\xA0",
      "\xEF\xBF\xBE",
      // printable non-ASCII, as is
      "节点选择",
      "🇭🇰 香港 01",
      "Ελληνικά",
      "emoji 😀",
      "\xE3\x80\x80"
      "ideographic space",
  };
  // The length is given because construction from a bare char pointer would stop at the NUL, after
  // 3 of the 10 bytes.
  strings.push_back(std::string("nul\0inside", 10));
  // YAML limits an implicit key to 1024 characters, so this string and the two after it need the
  // explicit "? " form when they serve as keys. The 1500 ones also look like a number, and the
  // multi-line text comes to 3290 bytes.
  strings.push_back(std::string(2000, 'x'));
  strings.push_back(std::string(1500, '1'));
  std::string long_multiline;
  for (int i = 0; i < 200; ++i) long_multiline += "line " + std::to_string(i) + " of text\n";
  strings.push_back(long_multiline);
  return strings;
}

TEST_F(YamlWriter, StringsReadBackAsTheSameStringsAsValuesAndKeys) {
  for (const std::string& text : tricky_strings()) {
    SCOPED_TRACE("string: " + text);
    // The same text meets different rules by place: alone at the root it could pass for a document
    // marker, as a key it must not end early at a colon, and in the nested mapping it stands at a
    // deeper indentation.
    expect_round_trip(str(text));
    expect_round_trip(seq({str(text)}));
    // The second key is a fixed "k", so tricky_strings must not contain "k" itself, or this
    // mapping would hold two equal keys.
    expect_round_trip(map({{str(text), str(text)}, {str("k"), str(text)}}));
    expect_round_trip(map({{str("outer"), map({{str(text), seq({str(text)})}})}}));
  }
}

TEST_F(YamlWriter, QuotesOnlyWhatNeedsQuotes) {
  struct Case {
    std::string value;
    std::string written;
  };
  // The cases fall into three groups. Text stays plain when no reader could mistake it: the colon
  // in a:b has no space after it and so ends no key. Single quotes come next, with each inner
  // quote doubled, so 'quoted' becomes '''quoted'''. Double quotes are for characters that need an
  // escape, such as a tab or U+0085, written \N.
  const std::vector<Case> cases = {
      {"hello world", "hello world"},
      {"DOMAIN-SUFFIX,google.com,Proxy", "DOMAIN-SUFFIX,google.com,Proxy"},
      {"节点选择", "节点选择"},
      {"🇭🇰 香港 01", "🇭🇰 香港 01"},
      {"a:b", "a:b"},
      {"a#b", "a#b"},
      {"yes", "'yes'"},
      {"7890", "'7890'"},
      {"it's 1", "it's 1"},
      {"'quoted'", "'''quoted'''"},
      {"a: b", "'a: b'"},
      {"a #b", "'a #b'"},
      {"it's: x", "'it''s: x'"},
      {"a:", "'a:'"},
      {"x ", "'x '"},
      {"<<x", "'<<x'"},
      {"+.Ads.example.com", "'+.Ads.example.com'"},
      {"tab\t", "\"tab\\t\""},
      {"two\nlines", "\"two\\nlines\""},
      {"\x01\x7F\xC2\x85\xE2\x80\xA8\xEF\xBB\xBF", "\"\\x01\\x7F\\N\\L\\uFEFF\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_ok(map({{str("k"), str(c.value)}})), "k: " + c.written + "\n") << c.value;
  }
}

TEST_F(YamlWriter, KeepsTheQuotingAStringWasReadWith) {
  // By the rules for new strings both quoted words would be written plain, so this passes only if
  // the node remembers the style it was read with.
  const Node root = read_ok("a: 'single'\nb: \"double\"\nc: plain\n");
  EXPECT_EQ(write_ok(root), "a: 'single'\nb: \"double\"\nc: plain\n");
}

TEST_F(YamlWriter, WritesMultiLineBlockStringsAsLiteralBlocks) {
  const Node root = read_ok(
      "cert: |\n  -----BEGIN-----\n  abc\n  -----END-----\n"
      "script: |-\n  echo 1\n    indented\n");
  // The input has no indentation digit but the output does. The digit fixes the indentation at two
  // spaces, so a first line with leading spaces of its own, such as "  lead", keeps them as text.
  // The minus after the digit marks a string with no final line break.
  EXPECT_EQ(write_ok(root),
            "cert: |2\n  -----BEGIN-----\n  abc\n  -----END-----\n"
            "script: |2-\n  echo 1\n    indented\n");
  // The texts differ mostly at their edges, where blocks are delicate. A block that ends without a
  // line break needs the minus, one break needs no mark, and more than one needs a plus to be
  // kept. Others begin with spaces or an empty line, or hold lines that would be list items, keys
  // or comments outside a block.
  for (const char* text : {"a\nb", "a\nb\n", "a\n\n", "a\n\n\n", "\n", "\n\n", "\na", "  lead\nx",
                           "trailing  \nspaces \n", "tab\tinside\n\tfirst", "a\n\nb", " \n \n",
                           "- item\n- item\n", "key: v\n# not a comment\n"}) {
    SCOPED_TRACE(text);
    const Node literal = Node::string(text, ScalarStyle::Literal);
    expect_round_trip(map({{str("k"), literal}}));
    // The same literal stands at several depths here, since the indentation of a block is relative
    // to the collection around it.
    expect_round_trip(seq({literal, seq({literal}), map({{str("k"), literal}})}));
    expect_round_trip(map({{str("k"), Node::tagged("!t", literal)}}));
  }
}

TEST_F(YamlWriter, WritesTagsBackAsKept) {
  const Node root = map({
      {str("scalar"), Node::tagged("!env", str("HOME"))},
      {str("number"), Node::tagged("!n", str("5"))},
      {str("map"), Node::tagged("!m", map({{str("a"), str("b")}}))},
      {str("list"),
       seq({Node::tagged("!s", seq({str("x")})), Node::tagged("!!binary", str("aGk="))})},
      {Node::tagged("!k", str("key")), str("v")},
      {str("verbatim"), Node::tagged("!<tag:example.com,2000:x>", str("value"))},
      {str("empty"), Node::tagged("!e", seq({}))},
  });
  // A tagged block collection starts on the line below its tag, while scalars and empty
  // collections stay on the same line. The 5 under !n is a string node and keeps its quotes. In
  // "!k key: v" the tag belongs to the key alone.
  EXPECT_EQ(write_ok(root),
            "scalar: !env HOME\n"
            "number: !n '5'\n"
            "map: !m\n"
            "  a: b\n"
            "list:\n"
            "  - !s\n"
            "    - x\n"
            "  - !!binary aGk=\n"
            "!k key: v\n"
            "verbatim: !<tag:example.com,2000:x> value\n"
            "empty: !e []\n");
  expect_round_trip(root);
  // Escapes in a tag survive our own reader.
  for (const char* tag : {"!a%21b", "!%23", "!<a%23b>", "!<tag:yaml.org,2002:>"}) {
    // %21 is an escaped exclamation mark and %23 an escaped hash. The raw forms !a!b and !# are
    // refused by the writer, as RefusesWhatItCannotWrite checks, so the escapes must be written
    // back undecoded.
    const Node escaped = Node::tagged(tag, str("x"));
    EXPECT_EQ(read_ok(write_ok(escaped)), escaped) << tag;
  }
}

TEST_F(YamlWriter, WritesCollectionKeysInFlowStyle) {
  const Node root = map({
      {seq({str("a"), Node::unsigned_integer(1)}), str("list key")},
      {map({{str("k"), seq({str("v")})}, {seq({str("x")}), Node::null()}}), str("map key")},
      {Node::tagged("!t", seq({})), str("tagged key")},
      {Node::null(), str("null key")},
      {Node::unsigned_integer(1), str("int key")},
      {str("1"), str("string key")},
  });
  // Strings inside a flow key are double-quoted, while a string that is itself the key follows the
  // usual rules. A collection used as a key inside a flow mapping takes a question mark, as in ?
  // ["x"]. The quotes around '1' keep the string key apart from the integer key 1.
  EXPECT_EQ(write_ok(root),
            "[\"a\", 1]: list key\n"
            "{\"k\": [\"v\"], ? [\"x\"]: null}: map key\n"
            "!t []: tagged key\n"
            "null: null key\n"
            "1: int key\n"
            "'1': string key\n");
  expect_round_trip(root);
}

TEST_F(YamlWriter, NestsCollectionKeysInsideCollectionKeys) {
  // A key whose own first key is a collection: no explicit key inside an explicit key.
  const Node inner = map({{seq({Node::null(), str("ke")}), str("-----")}});
  // The first value is null and another key follows it, so the reader has to find where the
  // collection key and its empty-looking value end.
  expect_round_trip(map({{inner, Node::null()}, {str("after"), str("x")}}));
  // Here inner is at once a key, a key inside that key's value, and an item of a list, each at a
  // different depth.
  expect_round_trip(seq({map({{inner, map({{inner, seq({inner})}})}})}));
}

TEST_F(YamlWriter, WritesLongKeysExplicitly) {
  // 1200 characters exceed the 1024 that YAML allows an implicit key.
  const std::string long_text(1200, 'k');
  const Node root = map({{str(long_text), map({{str("inner"), Node::null()}})},
                         {seq({str(long_text)}), seq({str("x"), str("z")})},
                         {str("short"), str("v")}});
  const std::string text = write_ok(root);
  EXPECT_EQ(text.substr(0, 3), "? k");
  // The value's mapping begins directly after ": " on the same line. The second key is a list
  // holding the long string, so its flow text is over the limit as well and it also gets a
  // question mark.
  EXPECT_NE(text.find("\n: inner: null\n? [\"kkk"), std::string::npos) << text;
  // The marker ": " takes two columns, so the second list item is indented by two spaces to line
  // up with the first. The short key after it returns to the implicit form.
  EXPECT_NE(text.find("\n: - x\n  - z\nshort: v\n"), std::string::npos) << text;
  expect_round_trip(root);
}

// A long key inside a collection key is explicit too: a flow mapping's implicit keys have the
// same limit. The document is the one the YAML fuzzer reduced.
TEST_F(YamlWriter, WritesLongKeysInsideCollectionKeysExplicitly) {
  const std::string long_text(1100, 'x');
  const Node root = read_ok("? {? \"" + long_text + "\" : 1}\n: 2\n");
  // Both levels carry a question mark, the outer key because it contains the long text and the
  // inner one because it is the long text. The space read before the inner colon is not kept.
  EXPECT_EQ(write_ok(root), "? {? \"" + long_text + "\": 1}\n: 2\n");
  expect_round_trip(root);
  // This puts the long key one level further down, in a mapping inside a list that is itself the
  // key.
  expect_round_trip(map({{seq({map({{str(long_text), str("v")}})}), str("k")}}));
}

TEST_F(YamlWriter, RefusesWhatItCannotWrite) {
  // The byte C3 opens a two-byte UTF-8 sequence, and here the string ends before the second byte.
  EXPECT_EQ(write_yaml(str("caf\xC3")).error().message, "string is not valid UTF-8");
  EXPECT_EQ(write_yaml(map({{str("\xFF"), str("x")}})).error().message,
            "string is not valid UTF-8");
  // A YAML node can carry at most one tag, so a tagged node directly inside another has no written
  // form.
  EXPECT_EQ(write_yaml(Node::tagged("!a", Node::tagged("!b", str("x")))).error().message,
            "a value carries two tags");
  // Each tag breaks the syntax in its own way: nothing after the mark, no mark in front, a space,
  // a second mark, an unclosed or empty angle bracket, a percent escape cut short, or a raw hash.
  for (const char* tag : {"", "!", "no-bang", "!a b", "!a!b", "!<>", "!<a", "!a%2", "!#", "!<a#b>", "!!"}) {
    EXPECT_FALSE(write_yaml(Node::tagged(tag, str("x")))) << tag;
  }
  // 1001 and 1000 levels pin the limit from both sides. Only the sequences count; the leaf string
  // inside the innermost one does not.
  EXPECT_EQ(write_yaml(testing::nested_sequences(1001)).error().message,
            "nesting too deep to write (more than 1000 levels)");
  EXPECT_TRUE(write_yaml(testing::nested_sequences(1000)));
}

// Random trees from a fixed seed: strings are glued from pieces that provoke quoting.
class TreeMaker {
 public:
  // Each tree gets its own engine, so the seed alone decides the numbers drawn for it.
  explicit TreeMaker(std::uint32_t seed) : random_(seed) {}

  Node make(int depth) {
    // Choices 8 to 11 are the ones that recurse, and they can come up only while depth is above 0.
    // At depth 0 the eight scalar choices remain, three of them strings, so the recursion ends
    // there and depth - 1 is not negative in the calls below.
    const int choice = pick(depth > 0 ? 12 : 8);
    switch (choice) {
      case 0:
        return Node::null();
      case 1:
        return Node::boolean(pick(2) == 0);
      case 2:
        return Node::unsigned_integer(random_() % 100'000);
      case 3:
        // The cast comes before the minus because negating the unsigned remainder would wrap
        // around to a huge number. The result lies between -99999 and 0.
        return Node::integer(-static_cast<std::int64_t>(random_() % 100'000));
      case 4:
        // A 32-bit integer is scaled by a power of two from -100 to 99, which a double holds
        // exactly, so the value is finite and no infinity or NaN arises here.
        return Node::floating(std::ldexp(static_cast<double>(random_()), pick(200) - 100));
      case 5:
      case 6:
      case 7:
        return make_string();
      case 8:
      case 9: {
        std::vector<Node> items;
        // The count runs from 0 to 3, so empty collections turn up as well.
        for (int i = pick(4); i > 0; --i) items.push_back(make(depth - 1));
        return Node::sequence(std::move(items));
      }
      case 10: {
        Mapping members;
        for (int i = pick(4); i > 0; --i) {
          // The number i differs for each member and follows directly after "key", so two keys of
          // one mapping cannot be equal whatever random text comes after it.
          members.emplace_back(str("key" + std::to_string(i) + make_string().as_string()),
                               make(depth - 1));
        }
        return Node::mapping(std::move(members));
      }
      default: {
        // The value is made before the tag because its kind decides what happens: a node that is
        // already tagged is returned as it is, a collection gets the tag, and any other value is
        // replaced by a string first.
        Node value = make(depth - 1);
        if (value.kind() == NodeKind::Tagged) return value;  // one tag to a node
        // Under a tag of its own, a scalar is read as a string.
        if (!value.is_sequence() && !value.is_mapping()) value = make_string();
        return Node::tagged("!t" + std::to_string(pick(3)), std::move(value));
      }
    }
  }

 private:
  // Gives a number from 0 to bound - 1. The bound must be positive, since the remainder by zero is
  // undefined.
  int pick(int bound) { return static_cast<int>(random_() % static_cast<std::uint32_t>(bound)); }

  Node make_string() {
    static const std::vector<std::string> pieces = {
        "a",  "Z",        " ",  "0",    "1.5",        "-",   ":",    ": ", "#",   " #",
        "'",  "\"",       "\\", "\n",   "\t",         "yes", "null", "~",  "<<",  "节点",
        "🇭🇰", "\xC2\x85", "[",  "}",    ",",          "!",   "&",    "*",  "%",   "@",
        "`",  "0x",       "e3", ".inf", "2024-01-01", "---", "...",  "=",  "\x01"};
    std::string text;
    // Zero to four pieces are joined, so the empty string occurs too. Joining builds risky text
    // that no single piece contains: "1.5" and "e3" make the number 1.5e3, and "0x" and "0" make
    // 0x0.
    for (int i = pick(5); i > 0; --i)
      text += pieces[static_cast<std::size_t>(pick(static_cast<int>(pieces.size())))];
    // The style is drawn without a look at the text, so Plain can land on "null" and Literal on
    // text with a control character. The string must still read back the same, whatever style it
    // asks for.
    const ScalarStyle styles[] = {ScalarStyle::Any, ScalarStyle::Plain, ScalarStyle::Literal,
                                  ScalarStyle::SingleQuoted, ScalarStyle::DoubleQuoted};
    return Node::string(std::move(text), styles[pick(5)]);
  }

  std::mt19937 random_;
};

TEST_F(YamlWriter, RandomTreesRoundTrip) {
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Depth 5 allows at most five collections or tags around a scalar. The seed in the trace is
    // enough to rebuild a failing tree on its own.
    expect_round_trip(TreeMaker(seed).make(5));
  }
}

// A spliced list is written byte for byte as the sequence of its strings would be, wherever it
// stands, and a string the writer refuses fails the write with the same text.
TEST(YamlSplicedLists, WriteAsTheSequenceOfTheirStrings) {
  // Besides ordinary rules the cases hold strings that need single or double quotes, an empty
  // list, and a byte that is not valid UTF-8, which makes both writes fail.
  const std::vector<std::vector<std::string>> cases = {
      {"example.com", "+.example.org", "*.cdn.io", "10.0.0.0/8", "2001:db8::/32"},
      {"", " x", "x ", "yes", "null", "a: b", "a #b", "'", "节点", "🇭🇰 HK", "tab\there"},
      {"two\nlines", "\xC2\x85", "DOMAIN-SUFFIX,c1.org", "- x", "#"},
      {},
      {"bad \xFF byte"},
  };
  for (const std::vector<std::string>& texts : cases) {
    std::vector<Node> items;
    for (const std::string& text : texts) items.push_back(Node::string(text));
    // The list is placed under a key, directly in another list, and under a key inside that list,
    // so three different indentations are compared at once.
    const auto tree = [](Node list) {
      Node root = Node::mapping();
      root.set("payload", list);
      root.set("nested", seq({list, map({{str("k"), list}})}));
      return Node::tagged("!t", std::move(root));
    };
    SplicedLists lists;
    const auto spliced = write_yaml(tree(lists.add(texts)), lists);
    const auto built = write_yaml(tree(Node::sequence(items)));
    // A fatal assertion is needed here: the lines below look only at built and then read the value
    // or the error of both results, which is valid only if both succeeded or both failed.
    ASSERT_EQ(spliced.has_value(), built.has_value());
    if (built) {
      EXPECT_EQ(*spliced, *built);
    } else {
      EXPECT_EQ(spliced.error(), built.error());
    }
  }
}

}  // namespace
}  // namespace korvalen::yaml
