#include "korvalen/import/subscription_content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvalen/import/profile_content.h"
#include "korvalen/store/message_language.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::import {
namespace {

constexpr std::string_view kFrameEnd =
    " (supported: ss/vmess/trojan/vless/hy2/tuic; TCP/WS/gRPC per protocol; unsupported "
    "parameters are not ignored)";

std::string framed(std::string_view message) {
  return "network: Share subscription: " + std::string(message) + std::string(kFrameEnd);
}

std::string trojan(std::string_view name) {
  return "trojan://pw@h.example:443#" + std::string(name);
}

std::vector<std::string> names_of(const std::string& content) {
  auto names = list_profile_node_names(content);
  EXPECT_TRUE(names) << names.error().to_string();
  return names ? *names : std::vector<std::string>{};
}

class SubscriptionContent : public ::testing::Test {
 protected:
  void SetUp() override { store::set_message_language("en"); }
};

TEST_F(SubscriptionContent, KeepsConfigurationsByteForByte) {
  const std::vector<std::string> kept = {
      "\xEF\xBB\xBF\n\n# my profile\nproxies:\n  - {name: a, type: direct}\n",
      "proxies: []\n",
      R"({"outbounds":[{"type":"direct","tag":"direct"}]})",
      "  {\"outbounds\": [], \"route\": {}}\n\n",
  };
  for (const std::string& content : kept) {
    auto result = parse_subscription_content(content);
    ASSERT_TRUE(result) << content << ": " << result.error().to_string();
    EXPECT_EQ(*result, content);
  }
}

// Profiles that strict YAML refuses and mihomo runs: they are kept as configurations, not taken
// for a share-link list because they hold "://".
TEST_F(SubscriptionContent, KeepsProfilesInTheShapesMihomoAccepts) {
  const std::vector<std::string> kept = {
      "proxies: [\n  {name: a, type: ss, server: s, port: 1, plugin: \"v2ray://x\"}\n]\n",
      "proxies:\n  - {name: \"a\"#ss://comment\n     , type: direct}\n",
      "proxies:\n  - name: \"HK\n01\"\n    type: direct\nrules: [\"MATCH,DIRECT\"]#x://y\n",
  };
  for (const std::string& content : kept) {
    auto result = parse_subscription_content(content);
    ASSERT_TRUE(result) << content << ": " << result.error().to_string();
    EXPECT_EQ(*result, content);
  }
}

TEST_F(SubscriptionContent, RefusesWhatItCannotUse) {
  struct Case {
    std::string content;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"outbounds":[{"type":"direct"},{"protocol":"vmess"}]})",
       framed("Detected native V2Ray JSON, which is not supported; use a share-link list instead")},
      {"mixed-port: 7890\n", framed("unrecognized format; supported: Clash YAML, sing-box JSON, "
                                    "Base64, and share-link lists")},
      {"", framed("list contains no nodes")},
      {" \n\t\n", framed("list contains no nodes")},
      {"proxy-providers: {}\n",
       "network: Unknown config or Clash YAML missing `proxies` list; supports Clash YAML, "
       "sing-box "
       "JSON, Base64, and share-link lists"},
  };
  for (const Case& c : cases) {
    auto result = parse_subscription_content(c.content);
    ASSERT_FALSE(result) << c.content;
    EXPECT_EQ(result.error().to_string(), c.error) << c.content;
  }
}

// A configuration with a typo is told as YAML that does not read, with the reader's place and
// reason, whether or not it holds a "://" somewhere; a text that was never YAML keeps the
// share-link message.
TEST_F(SubscriptionContent, AYamlTypoIsToldAsYaml) {
  struct Case {
    std::string content;
    std::string english;
    std::string chinese;
  };
  const std::vector<Case> cases = {
      {"proxies:\n  - {name: a, type: ss\nrules: []\n",
       "yaml: not valid YAML: line 3 column 6: did not find expected ',' or '}' while parsing a "
       "flow mapping started at line 2 column 5",
       "yaml: 不是有效的 YAML：第 3 行第 6 列：did not find expected ',' or '}' while parsing a "
       "flow mapping started at line 2 column 5"},
      {"# my profile\nproxy-groups:\n  - name: auto\n    url: http://cp.example/204\n"
       "   type: url-test\n",
       "yaml: not valid YAML: line 5 column 4: did not find expected '-' indicator while "
       "parsing a block collection started at line 3 column 3",
       "yaml: 不是有效的 YAML：第 5 行第 4 列：did not find expected '-' indicator while "
       "parsing a block collection started at line 3 column 3"},
      {"a: 1\n---\n@bad\n",
       "yaml: not valid YAML: line 3 column 1: found character that cannot start any token while "
       "scanning for the next token started at line 3 column 1",
       "yaml: 不是有效的 YAML：第 3 行第 1 列：found character that cannot start any token while "
       "scanning for the next token started at line 3 column 1"},
      {"hello world\n: [\n",
       framed("unrecognized format; supported: Clash YAML, sing-box JSON, Base64, and share-link "
              "lists"),
       ""},
  };
  for (const Case& c : cases) {
    store::set_message_language("en");
    auto result = parse_subscription_content(c.content);
    ASSERT_FALSE(result) << c.content;
    EXPECT_EQ(result.error().to_string(), c.english) << c.content;
    if (c.chinese.empty()) continue;
    store::set_message_language("zh");
    result = parse_subscription_content(c.content);
    ASSERT_FALSE(result) << c.content;
    EXPECT_EQ(result.error().to_string(), c.chinese) << c.content;
  }
  // A list of links whose line breaks YAML is still a list of links.
  auto links = parse_subscription_content("ss://bad-link\n{\n");
  ASSERT_FALSE(links);
  EXPECT_NE(links.error().to_string().find("URI line 1 failed to parse"), std::string::npos)
      << links.error().to_string();
}

// A line's failure is the list's failure: one frame around it, in either language.
TEST_F(SubscriptionContent, ALineFailureIsFramedOnce) {
  struct Case {
    std::string content;
    std::string language;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"mixed-port: 7890\nexternal-ui: http://x\n", "en",
       framed("URI line 1 failed to parse: line is not a share link")},
      {trojan("a") + "\nwss://h.example\n", "en",
       framed("URI line 2 failed to parse: unsupported URI scheme")},
      {trojan("a") + "\nwss://h.example\n", "zh",
       "network: 分享订阅：URI 第 2 行解析失败：未支持的 URI 协议（支持 "
       "ss/vmess/trojan/vless/hy2/tuic；TCP/WS/gRPC 仅限对应协议；不支持的参数不会被忽略）"},
  };
  for (const Case& c : cases) {
    store::set_message_language(c.language);
    auto result = parse_subscription_content(c.content);
    ASSERT_FALSE(result) << c.content;
    EXPECT_EQ(result.error().to_string(), c.error) << c.content;
  }
  store::set_message_language("en");
}

TEST_F(SubscriptionContent, Base64ListsNumberLinesAfterDecoding) {
  // "trojan://p@h:1#a", a blank line, then "foo://x".
  auto result = parse_subscription_content("dHJvamFuOi8vcEBoOjEjYQoKZm9vOi8veAo=");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().to_string().find("Base64 line 3 failed to parse"), std::string::npos)
      << result.error().to_string();
}

TEST_F(SubscriptionContent, NamesAreMadeUniqueAndNeverReserved) {
  const std::string list = trojan("HK") + "\n" + trojan("HK") + "\r\n" + trojan("HK%20(2)") + "\n" +
                           trojan("DIRECT") + "\n" +
                           trojan("%E8%8A%82%E7%82%B9%E9%80%89%E6%8B%A9") + "\n" +
                           trojan("direct") + "\n" + trojan("") + "\n" + trojan("") + "\n";
  auto result = parse_subscription_content(list);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(names_of(*result),
            (std::vector<std::string>{"HK", "HK (2)", "HK (2) (2)", "DIRECT (2)", "节点选择 (2)",
                                      "direct", "Node", "Node (2)"}));
}

TEST_F(SubscriptionContent, GeneratedProfileShape) {
  auto result = parse_subscription_content(trojan("a") + "\n\n" + trojan("b"));
  ASSERT_TRUE(result) << result.error().to_string();
  const std::string& text = *result;
  EXPECT_LT(text.find("proxies:"), text.find("proxy-groups:"));
  EXPECT_LT(text.find("proxy-groups:"), text.find("rules:"));

  auto document = yaml::read_yaml(text);
  ASSERT_TRUE(document) << document.error().to_string();
  const yaml::Node& group = document->find("proxy-groups")->items().at(0);
  ASSERT_EQ(group.members().size(), 3u);
  EXPECT_EQ(group.members()[0].first.as_string(), "name");
  EXPECT_EQ(group.members()[1].first.as_string(), "proxies");
  EXPECT_EQ(group.members()[2].first.as_string(), "type");
  EXPECT_EQ(group.find("name")->as_string(), "节点选择");
  EXPECT_EQ(group.find("proxies")->items().size(), 2u);
  EXPECT_EQ(document->find("rules")->items().at(0).as_string(), "MATCH,节点选择");

  const yaml::Node& proxy = document->find("proxies")->items().at(0);
  std::vector<std::string> keys;
  for (const auto& [key, value] : proxy.members()) keys.push_back(key.as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "password", "port", "server", "type"}));
  EXPECT_EQ(proxy.find("port")->kind(), yaml::NodeKind::Int);
}

TEST_F(SubscriptionContent, PasswordsOfDigitsStayTexts) {
  auto result = parse_subscription_content("trojan://0123@h.example:443#yes\n");
  ASSERT_TRUE(result) << result.error().to_string();
  auto document = yaml::read_yaml(*result);
  ASSERT_TRUE(document);
  const yaml::Node& proxy = document->find("proxies")->items().at(0);
  EXPECT_EQ(proxy.find("password")->kind(), yaml::NodeKind::String);
  EXPECT_EQ(proxy.find("password")->as_string(), "0123");
  EXPECT_EQ(proxy.find("name")->as_string(), "yes");
}

TEST_F(SubscriptionContent, NodeLimit) {
  std::string list;
  for (int i = 0; i < 4096; ++i) list += trojan("n") + "\n";
  auto full = parse_subscription_content(list);
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(names_of(*full).size(), 4096u);

  auto over = parse_subscription_content(list + "garbage\n");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), framed("node count exceeds 4096"));
}

TEST_F(SubscriptionContent, SizeLimit) {
  std::string at_limit(kMaxContentBytes, ' ');
  EXPECT_EQ(parse_subscription_content(at_limit).error().to_string(),
            framed("list contains no nodes"));
  at_limit.push_back(' ');
  EXPECT_EQ(parse_subscription_content(at_limit).error().to_string(),
            framed("content exceeds 8 MiB"));
}

TEST_F(SubscriptionContent, MessagesInChinese) {
  store::set_message_language("zh");
  EXPECT_EQ(parse_subscription_content("").error().to_string(),
            "network: 分享订阅：列表没有节点（支持 ss/vmess/trojan/vless/hy2/tuic；TCP/WS/gRPC "
            "仅限对应协议；不支持的参数不会被忽略）");
}

TEST(ProfileContent, NodeNames) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"proxies: []", {}},
      {R"({"outbounds": []})", {}},
      {"outbounds: {}\nproxies:\n- name: a\n- name: b\n", {"a", "b"}},
      {R"({"outbounds":[{"tag":"direct"},{"tag":"a"},{"tag":"a"},{"type":"x"}],"proxies":[{"name":"p"}]})",
       {"direct", "a", "a"}},
      {"proxies:\n- name: 1\n- name: ' HK '\n- 7\n", {" HK "}},
  };
  for (const Case& c : cases) {
    auto names = list_profile_node_names(c.text);
    ASSERT_TRUE(names) << c.text << ": " << names.error().to_string();
    EXPECT_EQ(*names, c.names) << c.text;
  }
}

TEST(ProfileContent, Refusals) {
  store::set_message_language("en");
  const std::string missing =
      "network: Unknown config or Clash YAML missing `proxies` list; supports Clash YAML, sing-box "
      "JSON, Base64, and share-link lists";
  const std::string syntax =
      "network: Invalid Clash YAML/JSON syntax; supports Clash YAML, sing-box JSON, Base64, and "
      "share-link lists";
  EXPECT_EQ(validate_profile_content("proxy-providers: {}").error().to_string(), missing);
  EXPECT_EQ(validate_profile_content("trojan://pw@h:1").error().to_string(), missing);
  EXPECT_EQ(validate_profile_content("proxies: {}").error().to_string(), missing);
  EXPECT_EQ(validate_profile_content("{[}").error().to_string(), syntax);
}

TEST(ProfileContent, MappingsAndBindings) {
  EXPECT_TRUE(is_yaml_mapping(yaml::read_yaml("{}")));
  EXPECT_TRUE(is_yaml_mapping(yaml::read_yaml("!custom {a: 1}")));
  EXPECT_FALSE(is_yaml_mapping(yaml::read_yaml("[1]")));
  EXPECT_FALSE(is_yaml_mapping(yaml::read_yaml("text")));
  EXPECT_FALSE(is_yaml_mapping(yaml::read_yaml("")));
  EXPECT_FALSE(is_yaml_mapping(yaml::read_yaml("{[}")));

  const std::set<std::string, std::less<>> known = {"a", "b"};
  std::set<std::string, std::less<>> seen;
  EXPECT_FALSE(has_bad_override_binding({"a", "b"}, known, seen));
  seen.clear();
  EXPECT_TRUE(has_bad_override_binding({"a", "a"}, known, seen));
  seen.clear();
  EXPECT_TRUE(has_bad_override_binding({"c"}, known, seen));
  EXPECT_FALSE(has_bad_override_binding({}, known, seen));
  seen.clear();
  EXPECT_TRUE(has_bad_override_binding({"a"}, {}, seen));
}

}  // namespace
}  // namespace korvalen::import
