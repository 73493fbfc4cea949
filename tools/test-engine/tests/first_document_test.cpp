// Subscriptions of more than one YAML document, read by the client and by gopkg.in/yaml.v3 (the
// reader mihomo takes its configuration with, through the test engine's helper): both take the
// first document and nothing after it, and a first document that is no configuration is refused
// by the client where yaml.v3 finds no nodes in it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../src/yaml_json.h"
#include "korvalen/import/profile_content.h"
#include "korvalen/import/subscription_content.h"
#include "korvalen/store/message_language.h"

namespace korvalen::test_engine::testing {
namespace {

struct DocumentCase {
  const char* name;
  std::string text;
  std::vector<std::string> nodes;  // of the first document; none: the client refuses the text
};

constexpr const char* kNodes =
    "proxies:\n"
    "  - {name: HK-01, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: "
    "pw}\n"
    "  - {name: JP-02, type: ss, server: 127.0.0.1, port: 8389, cipher: aes-128-gcm, password: "
    "pw}\n";
constexpr const char* kOther =
    "proxies:\n"
    "  - {name: US-09, type: ss, server: 127.0.0.1, port: 8390, cipher: aes-128-gcm, password: "
    "pw}\n";

// The node names yaml.v3 reads from `text` as a proxy provider's file: the "proxies" of the
// document it decodes; or its error.
Result<std::vector<std::string>, std::string> engine_nodes(const std::string& text) {
  const nlohmann::json read = KV_TRY(read_mihomo_yaml(text, YamlDocument::Provider, ""));
  std::vector<std::string> names;
  const nlohmann::json& proxies = read["proxies"];
  if (!proxies.is_array()) return names;
  for (const nlohmann::json& proxy : proxies) names.push_back(proxy.value("name", ""));
  return names;
}

class FirstDocument : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(FirstDocument, TheClientTakesWhatYamlV3Takes) {
  const DocumentCase& c = GetParam();
  store::set_message_language("en");
  const auto engine = engine_nodes(c.text);
  const auto content = import::parse_subscription_content(c.text);
  if (c.nodes.empty()) {
    EXPECT_TRUE(!engine.has_value() || engine->empty()) << (engine ? ::testing::PrintToString(*engine) : engine.error());
    ASSERT_FALSE(content.has_value()) << *content;
    EXPECT_NE(content.error().to_string().find(
                  "unrecognized format; supported: Clash YAML, sing-box JSON, Base64, and "
                  "share-link lists"),
              std::string::npos)
        << content.error().to_string();
    return;
  }
  ASSERT_TRUE(engine.has_value()) << engine.error();
  EXPECT_EQ(*engine, c.nodes);
  ASSERT_TRUE(content.has_value()) << content.error().to_string();
  const auto names = import::list_profile_node_names(*content);
  ASSERT_TRUE(names.has_value()) << names.error().to_string();
  EXPECT_EQ(*names, c.nodes);
}

const std::vector<std::string> kFirst = {"HK-01", "JP-02"};

INSTANTIATE_TEST_SUITE_P(
    Table, FirstDocument,
    ::testing::Values(
        DocumentCase{"TrailingMarker", std::string(kNodes) + "---\n", kFirst},
        DocumentCase{"TrailingMarkerWithoutLineBreak", std::string(kNodes) + "---", kFirst},
        DocumentCase{"SecondDocument", std::string(kNodes) + "---\n" + kOther, kFirst},
        DocumentCase{"SecondDocumentThatDoesNotParse", std::string(kNodes) + "---\n{[: x\n",
                     kFirst},
        DocumentCase{"LeadingMarker", std::string("---\n") + kNodes, kFirst},
        DocumentCase{"LeadingMarkerAndSecond", std::string("---\n") + kNodes + "---\n" + kOther,
                     kFirst},
        DocumentCase{"DocumentEndMarker", std::string(kNodes) + "...\n", kFirst},
        DocumentCase{"DocumentEndThenAnother", std::string(kNodes) + "...\n---\n" + kOther, kFirst},
        DocumentCase{"DocumentEndThenBareText", std::string(kNodes) + "...\nmore: [1\n", kFirst},
        DocumentCase{"EmptyFirstDocument", std::string("---\n---\n") + kNodes, {}},
        DocumentCase{"ScalarFirstDocument", std::string("--- hello\n---\n") + kNodes, {}},
        DocumentCase{"SequenceFirstDocument", std::string("- a\n---\n") + kNodes, {}}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace korvalen::test_engine::testing
