/*
 * Holds the checking and rewriting of a core's YAML configuration to exact results: the refusal
 * texts, the keys removed or forced in an accepted mapping, the provider files collected from it,
 * and the text written back with a Unix socket as controller. Configurations come largely from
 * config_with, whose base is acceptable, so that a case can spoil one thing at a time. Refusals
 * are compared as whole strings, so rewording a message breaks these tests. The rewrite takes the
 * mapping that validation returns, which is why its test validates first.
 */
#include "broker/core_config.h"

#include <gtest/gtest.h>

#include <string>

namespace korvalen::service {
namespace {

// An empty secret or mixed_port drops the whole key, which is how the missing-key cases are made.
// The port is written without quotes, so "7890" becomes a YAML integer while "'7890'" stays a
// string. extra goes in verbatim after the base and must hold complete top-level lines.
std::string config_with(const std::string& controller, const std::string& secret,
                        const std::string& mixed_port, const std::string& extra = "") {
  std::string text = "external-controller: '" + controller + "'\n";
  if (!secret.empty()) text += "secret: '" + secret + "'\n";
  if (!mixed_port.empty()) text += "mixed-port: " + mixed_port + "\n";
  return text + extra;
}

// Sixteen characters, which is accepted; the refusal table drops the last one to show that fifteen
// is too short.
constexpr const char* kSecret = "abcdefghijklmnop";

struct ConfigCase {
  std::string text;
  std::string error;  // empty: accepted
};

class CoreConfigRefusal : public testing::TestWithParam<ConfigCase> {};

TEST_P(CoreConfigRefusal, GivesTheExactText) {
  auto result = validate_core_config(GetParam().text);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(result.has_value()) << result.error();
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoreConfigRefusal,
    testing::Values(
        ConfigCase{config_with("0.0.0.0:9090", kSecret, "7890"),
                   "controller must be loopback on port >= 1024"},
        ConfigCase{config_with("127.0.0.2:9090", kSecret, "7890"), ""},
        ConfigCase{config_with("[::1]:9090", kSecret, "7890"), ""},
        ConfigCase{config_with("localhost:9090", kSecret, "7890"), "invalid controller"},
        ConfigCase{config_with("127.0.0.1:80", kSecret, "7890"),
                   "controller must be loopback on port >= 1024"},
        ConfigCase{config_with("127.0.0.1:9090", kSecret, "9090"),
                   "controller port conflicts with mixed-port"},
        ConfigCase{config_with("127.0.0.1:9090", kSecret, ""), "invalid mixed port"},
        ConfigCase{config_with("127.0.0.1:9090", kSecret, "-1"), "invalid mixed port"},
        ConfigCase{config_with("127.0.0.1:9090", kSecret, "'7890'"), "invalid mixed port"},
        ConfigCase{config_with("127.0.0.1:9090", "abcdefghijklmno", "7890"),
                   "invalid controller secret"},
        ConfigCase{config_with("127.0.0.1:9090", "abcdefghijklmno!", "7890"),
                   "invalid controller secret"},
        ConfigCase{config_with("127.0.0.1:9090", "", "7890"), "controller secret missing"},
        ConfigCase{"mixed-port: 7890\n", "missing loopback controller"},
        ConfigCase{"- a\n", "config must be a mapping"},
        ConfigCase{"a: [\n", "invalid config YAML"},
        ConfigCase{config_with("127.0.0.1:9090", kSecret, "7890", "x: !custom 1\n"),
                   "YAML custom tags are not allowed"},
        ConfigCase{config_with("127.0.0.1:9090", kSecret, "7890", "dns: 1\n"),
                   "dns must be a mapping"},
        ConfigCase{config_with("127.0.0.1:9090", kSecret, "7890", "rule-providers: []\n"),
                   "providers section must be a mapping"},
        ConfigCase{config_with("127.0.0.1:9090", kSecret, "7890", "rule-providers: {a: 1}\n"),
                   "provider entry must be a mapping"},
        ConfigCase{
            config_with("127.0.0.1:9090", kSecret, "7890", "rule-providers: {a: {path: 1}}\n"),
            "invalid provider path"}));

TEST(CoreConfig, RemovesListenersAndPinsLoopback) {
  const std::string text = config_with("127.0.0.1:9090", kSecret, "7890",
                                       "port: 8080\nallow-lan: true\nexternal-ui: ui\n"
                                       "dns: {listen: '0.0.0.0:53', enable: true}\n"
                                       "tun: {enable: true}\n");
  auto config = validate_core_config(text);
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->mapping.find("port"), nullptr);
  EXPECT_EQ(config->mapping.find("external-ui"), nullptr);
  EXPECT_FALSE(config->mapping.find("allow-lan")->as_bool());
  // The input has no bind-address, so this key must have been added, whereas allow-lan was
  // overwritten.
  EXPECT_EQ(config->mapping.find("bind-address")->as_string(), "127.0.0.1");
  EXPECT_EQ(config->mapping.find("dns")->find("listen"), nullptr);
  EXPECT_NE(config->mapping.find("tun"), nullptr);
  EXPECT_EQ(config->controller.port, 9090);
  EXPECT_EQ(config->mixed_port, 7890);
}

TEST(CoreConfig, CollectsProviderPathsNormalisedSortedAndOnce) {
  const std::string text = config_with(
      "127.0.0.1:9090", kSecret, "7890",
      "proxy-providers: {b: {path: './providers/b.yaml'}, n: null, u: {url: x}}\n"
      "rule-providers: {a: {path: 'providers\\a.yaml'}, c: {path: providers/b.yaml}}\n");
  auto config = validate_core_config(text);
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->provider_files,
            (std::vector<std::string>{"providers/a.yaml", "providers/b.yaml"}));
}

TEST(CoreConfig, CountsDistinctProviderFiles) {
  std::string many = "rule-providers:\n";
  // 129 entries name 128 files, because r128 wraps round to 0.yaml; that passes, so the limit
  // counts files and not entries. providers/extra.yaml is then the 129th file.
  for (int i = 0; i < 129; ++i) {
    many +=
        "  r" + std::to_string(i) + ": {path: providers/" + std::to_string(i % 128) + ".yaml}\n";
  }
  EXPECT_TRUE(validate_core_config(config_with("127.0.0.1:9090", kSecret, "7890", many)));
  many += "  last: {path: providers/extra.yaml}\n";
  auto refused = validate_core_config(config_with("127.0.0.1:9090", kSecret, "7890", many));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "too many local provider files");
}

TEST(CoreConfig, SizeLimitIsInclusive) {
  std::string text = config_with("127.0.0.1:9090", kSecret, "7890");
  // The filler is a YAML comment, so only the size changes. With a base of 70 bytes and a limit of
  // 1000, '#' and 929 x's make exactly 1000, and one more x goes over.
  text += "#" + std::string(kConfigSizeLimit - text.size() - 1, 'x');
  EXPECT_TRUE(validate_core_config(text));
  EXPECT_EQ(validate_core_config(text + "x").error(), "config too large");
}

TEST(ProviderPath, Table) {
  const std::string outside = "provider paths must stay inside providers/ in service runtime";
  // The second column holds the normalised path or the refusal, whichever comes back. A.YAML shows
  // that the extension is matched in upper case too and that the name keeps its spelling.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"./providers/a.yaml", "providers/a.yaml"},
      {"providers\\a.yaml", "providers/a.yaml"},
      {"providers/A.YAML", "providers/A.YAML"},
      {"providers/../x.yaml", outside},
      {"providers/CON.yaml", outside},
      {"providers/a.yaml.", outside},
      {"rules/a.yaml", outside},
      {"C:/providers/a.yaml", outside},
      {"/providers/a.yaml", outside},
      {"providers", outside},
      {"providers/a", "provider files must use an allowed extension"},
      {"providers/a.exe", "provider file extension is not allowed"},
      {"providers/.yaml", "provider file extension is not allowed"},
  };
  for (const auto& [path, expected] : cases) {
    auto result = check_provider_path(path);
    EXPECT_EQ(result ? *result : result.error(), expected) << path;
  }
}

TEST(RuntimeConfig, MovesTheControllerInPlace) {
  auto config =
      validate_core_config(config_with("127.0.0.1:9090", kSecret, "7890", "mode: rule\n"));
  ASSERT_TRUE(config.has_value());
  const std::string internal_secret(64, 'a');
  const std::string socket = "/var/lib/korvalen/service-runtime/1000/controller.sock";
  // The base begins with the controller and the secret, so finding both at offset 0 below shows
  // that they were replaced where they stood and not appended.
  auto text = rewrite_runtime_config(config->mapping, socket, internal_secret);
  ASSERT_TRUE(text.has_value()) << text.error();
  // No TCP controller; the Unix socket instead.
  EXPECT_EQ(text->find("external-controller: ''\nsecret: " + internal_secret), 0u) << *text;
  EXPECT_NE(text->find("\nexternal-controller-unix: " + socket + "\n"), std::string::npos) << *text;
  EXPECT_EQ(rewrite_runtime_config(config->mapping, "controller.sock", internal_secret).error(),
            "internal controller socket must be an absolute path");
  EXPECT_EQ(rewrite_runtime_config(config->mapping, socket, "short").error(),
            "invalid controller secret");
}

}  // namespace
}  // namespace korvalen::service
