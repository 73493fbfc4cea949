/*
 * Checks which node names list_source_nodes takes from a parsed source and which sources it
 * refuses, and how is_native_singbox_source tells a sing-box text from a Clash one. The listing
 * tests parse their text with test::document first, while the sing-box test passes raw text, so it
 * also covers text that cannot be parsed. Refusals are compared in each message language.
 */
#include "korvalen/groups/source_nodes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "custom_group_fixtures.h"

namespace korvalen::groups {
namespace {

using test::Texts;

// Covers a missing proxies key, a proxies value that is not a sequence, and a root that is not a
// map.
const Texts kInlineOnly{"Only Clash-format inline proxies are supported",
                        "首版仅支持 Clash 格式内联节点"};
const Texts kNoName{"Node has no name", "节点缺少名称"};
const Texts kDuplicate{"Duplicate node names", "来源节点名称重复"};

// An empty proxies sequence is a success with no names, unlike a missing or null one. Both the
// name and the type are matched by exact case, so type DIRECT still counts as a server, and so
// does a node without a type.
TEST(ListSourceNodes, KeepsServersInDocumentOrder) {
  struct Case {
    std::string source;
    std::vector<std::string> nodes;
  };
  const std::vector<Case> cases = {
      {"proxies: []\n", {}},
      {"proxies: [{name: b, type: ss}, {name: a, type: ss}]\n", {"b", "a"}},
      // Built-in policy names and policy-type proxies are no servers; lookalikes are.
      {"proxies:\n"
       "  - {name: DIRECT, type: ss}\n"
       "  - {name: home, type: direct}\n"
       "  - {name: d, type: dns}\n"
       "  - {name: c, type: compatible}\n"
       "  - {name: r, type: reject}\n"
       "  - {name: GLOBAL, type: ss}\n"
       "  - {name: Direct, type: ss}\n"
       "  - {name: bare}\n"
       "  - {name: upper, type: DIRECT}\n",
       {"Direct", "bare", "upper"}},
      {R"({"proxies":[{"name":"j","type":"vmess"}],"outbounds":[]})", {"j"}},
  };
  for (const Case& c : cases) {
    auto nodes = list_source_nodes(test::document(c.source));
    // Stops the test before the dereference below, which needs a value.
    ASSERT_TRUE(nodes) << c.source << ": " << nodes.error();
    EXPECT_EQ(*nodes, c.nodes) << c.source;
  }
}

TEST(ListSourceNodes, RefusesWhatHasNoUsableNodeList) {
  struct Case {
    std::string source;
    const Texts* message;
  };
  // A name must be a string: the number 7 counts as no name at all.
  const std::vector<Case> cases = {
      {"proxy-providers: {p: {type: http}}\n", &kInlineOnly},
      {"proxies: null\n", &kInlineOnly},
      {"proxies: {a: 1}\n", &kInlineOnly},
      {"proxies: text\n", &kInlineOnly},
      {R"({"outbounds":[{"type":"direct","tag":"d"}]})", &kInlineOnly},
      {"- proxies: []\n", &kInlineOnly},
      {"proxies: [{name: 7, type: ss}]\n", &kNoName},
      {"proxies: [{type: ss}]\n", &kNoName},
      {"proxies: [plain text]\n", &kNoName},
      // An empty name is a clash, not a missing name.
      {"proxies: [{name: '', type: ss}]\n", &kDuplicate},
      {"proxies: [{name: a}, {name: b}, {name: a}]\n", &kDuplicate},
      // The repeat test runs before built-ins are left out.
      {"proxies: [{name: DIRECT}, {name: DIRECT}]\n", &kDuplicate},
      {"proxies: [{name: h, type: direct}, {name: h, type: direct}]\n", &kDuplicate},
      // The first failure wins.
      {"proxies: [{name: a}, {name: a}, {name: 3}]\n", &kDuplicate},
  };
  for (std::string_view lang : test::kLanguages) {
    store::set_message_language(lang);
    for (const Case& c : cases) {
      auto nodes = list_source_nodes(test::document(c.source));
      ASSERT_FALSE(nodes) << c.source;
      EXPECT_EQ(nodes.error(), c.message->in(lang)) << lang << ": " << c.source;
    }
  }
}

// A proxies key rules the text out even when its value is null, so its presence counts and not its
// content. Broken or empty text gives false instead of an error.
TEST(IsNativeSingBoxSource, NeedsOutboundsSequenceWithoutProxies) {
  struct Case {
    std::string text;
    bool native;
  };
  const std::vector<Case> cases = {
      {R"({"outbounds":[]})", true},
      {"outbounds:\n  - {type: direct, tag: d}\nroute: {}\n", true},
      {R"({"outbounds":[],"proxies":[]})", false},
      {R"({"outbounds":[],"proxies":null})", false},
      {R"({"outbounds":{}})", false},
      {R"({"route":{}})", false},
      {R"([{"outbounds":[]}])", false},
      {"outbounds: [\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_native_singbox_source(c.text), c.native) << c.text;
}

}  // namespace
}  // namespace korvalen::groups
