// Whole documents read as gopkg.in/yaml.v3 (mihomo's YAML library) reads them: every document
// here is read by both, and the values must be the same.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvalen/yaml/yaml.h"
#include "yaml_test_util.h"
#include "yaml_v3_reader.h"

namespace korvalen::yaml {
namespace {

// Reads every text with both readers; each must accept it and give the same values.
void expect_same_values_as_yaml_v3(const std::vector<std::string>& texts) {
  const std::vector<testing::YamlV3Result> expected = testing::read_with_yaml_v3(texts);
  ASSERT_EQ(expected.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE("document:\n" + texts[i]);
    auto ours = read_yaml(texts[i]);
    auto sorted = read_yaml_sorted(texts[i]);
    if (!expected[i].value || !ours || !sorted) {
      ADD_FAILURE() << "yaml.v3: " << (expected[i].value ? "read" : expected[i].error)
                    << "\nours: " << (ours ? "read" : ours.error().to_string());
      continue;
    }
    EXPECT_EQ(testing::typed_form(*ours).dump(), expected[i].value->dump());
    // The sorted tree holds the same document.
    EXPECT_EQ(*sorted, *to_sorted(*ours));
  }
}

TEST(YamlDocuments, ValidDocumentsReadAsYamlV3ReadsThem) {
  expect_same_values_as_yaml_v3({
      // folded block scalars: clipping, strip and keep chomping, indentation indicators,
      // more-indented and blank lines, tabs and trailing spaces inside
      "a: >\n  one\n  two\n\n  three\nb: 1\n",
      "a: >-\n  one\n  two\n\n\nb: 1\n",
      "a: >+\n  one\n\n\nb: 1\n",
      "a: >2\n    more indented first\n  then folded\n  lines\n",
      "a: >\n  folded\n    more indented\n  back\n\n  new paragraph\n",
      "a: >\n\n  after a blank line\n",
      "- >\n  trailing spaces   \n  tab\there\t\n  \tstarts with a tab\n",
      "- >-\n x\n\n  co\n",
      " - >1\n   x\n",
      // literal block scalars
      "cert: |\n  -----BEGIN-----\n  abc\n  -----END-----\n",
      "a: |-\n  x\n  y\n\n",
      "a: |+\n  x\n\n\nb: 2\n",
      "a: |2\n    four spaces kept\n  two\n",
      "a: |1-\n   x\n",
      "a: |-2\n   x\n",
      "a: | # a comment\n  x\n# a comment after\nb: 1\n",
      "a: |\n  first\n  \ttab after the indentation\n  trailing spaces  \n",
      "- |\n  \n  \n  after blank lines\n",
      "- |\n x\n  \n  co\n",
      "a: |\n  \n   \n",
      "a: |+\n  \n\n",
      "a: |2-\n   \n",
      "a: |\n  line\r\n  crlf\r\n",
      // flow collections
      "{a: [1, 2, {b: c}], 'd': \"e\", f: [], g: {}}\n",
      "a: [b, c,\n  d, {e: f,\n  g: h}]\n",
      "a: [1, 2, ]\nb: {x: 1, }\n",
      "a: {x, y: 1}\nb: [p: q]\n",
      "a: [\"quoted, with comma\", 'single', plain text]\n",
      // anchors, aliases and merge keys
      "base: &b {x: 1, y: 2}\nm:\n  <<: *b\n  y: 3\n",
      "a: &a {k: from-a, only-a: 1}\nb: &b {k: from-b, only-b: 2}\nm:\n  <<: [*a, *b]\n",
      "list: &l [1, [2, 3]]\ncopy: *l\nscalar: &s text\nagain: [*s, *s]\n",
      "defaults: &d\n  udp: true\nproxies:\n  - name: a\n    <<: *d\n  - name: b\n    <<: *d\n    "
      "udp: false\n",
      "k: &k key\n*k : value\n",
      // comments
      "# head\na: 1 # after a value\n# between\nb: # after a key\n  - x # after an item\n  # "
      "inside\n  - y\n# at the end",
      // byte-order mark, document markers, directives
      "\xEF\xBB\xBF"
      "port: 7890\n",
      "---\na: 1\n",
      "--- # a comment\n- x\n...\n",
      "%YAML 1.1\n---\na: 1\n",
      "--- &root\na: 1\n",
      // quoted and plain scalars
      "a: 'it''s'\nb: '  lead and trail  '\n",
      "a: \"tab\\there \\u00e9 \\x41 \\\\ \\\" \\N\"\n",
      "a: \"folded\n  over lines\\\n  joined\"\n",
      "a: 'folded\n\n  with a blank line'\n",
      "a: plain\n  continued\n\n  after a blank\n",
      "url: http://example.com/a?b=c#frag\nb: x:y\nc: -x\nd: a#b\ne: [x#y]\n",
      "a:\tb\nc: d\t# a comment after a tab\n",
      "a: trailing spaces   \nb: x  \n",
      "a:\nb: ~\nc: null\nd: ''\n",
      "? explicit key\n: value\n",
      "a: 1\r\nb:\r\n  - x\r\n",
      // JSON
      "{\"log\":{\"level\":\"warn\"},\"outbounds\":[{\"type\":\"direct\",\"tag\":\"d\","
      "\"port\":443,\"w\":-1.5e2,\"n\":null,\"name\":\"\\u8282\\u70b9\"}]}",
      "[\n  1,\n  \"two\",\n  {\"three\": [true, false]}\n]\n",
      "\xEF\xBB\xBF{\"a\": 1}",
      // a Clash profile as users write one
      "mixed-port: 7890\nallow-lan: false\nmode: rule\nproxies:\n  - name: \"🇭🇰 香港 01\"\n    "
      "type: ss\n    server: hk.example.com\n    port: 8388\n    cipher: aes-128-gcm\n    "
      "password: '012'\nproxy-groups:\n  - name: 节点选择\n    type: select\n    proxies: "
      "[\"🇭🇰 香港 01\", DIRECT]\nrules:\n  - DOMAIN-SUFFIX,google.com,节点选择\n  - "
      "MATCH,节点选择\n",
  });
}

// Shapes that strict YAML 1.2 refuses and yaml.v3 (so mihomo) accepts; users paste them.
TEST(YamlDocuments, ReadsTheShapesYamlV3Accepts) {
  const std::vector<std::string> shapes = {
      // a flow sequence whose closing bracket stands at column 0
      "rules: [\n  \"DOMAIN,a.com,DIRECT\",\n  \"MATCH,DIRECT\"\n]\nmode: rule\n",
      "proxies: [\n{name: a, type: ss, server: s, port: 1},\n]\n",
      // a comment right after a quoted scalar or a flow collection
      "a: \"x\"#c\nb: 'y'#c\nc: {k: v}#c\nd: [1]#c\n",
      // a continuation line of a quoted string indented less than its key
      "a:\n  b: \"hello\nworld\"\n  c: 1\n",
      "a:\n  b: 'hello\nworld'\n  c: 1\n",
      // all three in one profile holding share links
      "proxies:\n  - name: \"HK\n01\"\n    type: ss\n    server: hk.example.com\n    port: 443\n"
      "    plugin-opts: {host: \"a.com\"}#ss://fake\nrules: [\n\"MATCH,DIRECT\"\n]\n",
  };
  expect_same_values_as_yaml_v3(shapes);
  const Node root = testing::read_ok(shapes[3]);
  EXPECT_EQ(*root.find("a")->find("b"), testing::str("hello world"));
}

// Documents both readers refuse.
TEST(YamlDocuments, RefusesWhatYamlV3Refuses) {
  const std::vector<std::string> texts = {
      "a: [1, 2\nb: 3\n",     "a:\n\t- b\n", "a: b: c\n",     "a: |\n\t x\n",        "- a\n-\tb\n",
      "a: 1\na: 2\n",         "a: *nope\n",  "m:\n  <<: 1\n", "\"a\": 1\n\"b\":2\n", "? q:\t:",
      "m:\n {k}: |\n }: x\n",
  };
  const std::vector<testing::YamlV3Result> expected = testing::read_with_yaml_v3(texts);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_FALSE(expected[i].value) << "yaml.v3 reads:\n" << texts[i];
    const auto ours = read_yaml(texts[i]);
    ASSERT_FALSE(ours) << "we read:\n" << texts[i];
    EXPECT_GT(ours.error().line, 0u) << texts[i];
  }
}

}  // namespace
}  // namespace korvalen::yaml
