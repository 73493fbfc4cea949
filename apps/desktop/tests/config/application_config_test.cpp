/*
 * Checks the application configuration that is built into the program: its window, content
 * policies, plugin settings and version. The tests build a fresh configuration each and compare it
 * with literal values, so an intended change has to be made in both places. They share no state
 * and can run in any order.
 */
#include "config/application_config.h"

#include <gtest/gtest.h>

#include <string>

#include "korvalen/text/base64.h"

namespace korvalen::desktop {
namespace {

TEST(ApplicationConfig, DefinesOnlyTheMainWindow) {
  const ApplicationConfig config = build_application_config();
  ASSERT_EQ(config.windows.size(), 1u);
  const WindowDefinition* main = config.find_window("main");
  ASSERT_NE(main, nullptr);
  // An unknown label gives a null pointer, not an error; the notifications window is not defined
  // in this configuration.
  EXPECT_EQ(config.find_window("notifications"), nullptr);
  EXPECT_EQ(main->title, "Korvalen");
  EXPECT_EQ(main->width, 1120);
  EXPECT_EQ(main->min_height, 560);
  EXPECT_TRUE(main->center);
  EXPECT_EQ(main->background_color, (std::array<std::uint8_t, 4>{10, 12, 16, 255}));
  EXPECT_EQ(config.identifier, "com.tamsell.korvalen");
}

TEST(ApplicationConfig, ThePoliciesListTheDirectivesInOrder) {
  const ApplicationConfig config = build_application_config();
  // The whole text is compared, so a reordered directive fails as well as a changed one.
  EXPECT_EQ(config.production_policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "style-src-attr 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
            "connect-src 'self' ipc:");
  EXPECT_NE(config.development_policy.find("script-src 'self' 'unsafe-inline';"),
            std::string::npos);
  // Only the tail is checked: the development policy adds the local dev server's sockets to the
  // production sources.
  EXPECT_TRUE(config.development_policy.ends_with(
      "connect-src 'self' ipc: ws://localhost:5173 ws://127.0.0.1:5173"));
  for (const std::string& policy : {config.production_policy, config.development_policy}) {
    EXPECT_EQ(policy.find("command.localhost"), std::string::npos) << policy;
  }
}

TEST(ApplicationConfig, PluginSettingsHoldTheDeepLinkSchemeAndTheUpdater) {
  const ApplicationConfig config = build_application_config();
  ASSERT_EQ(config.plugins.size(), 2u);
  EXPECT_EQ(config.plugins["deep-link"]["desktop"]["schemes"],
            nlohmann::ordered_json({"korvalen"}));
  const std::string key = config.plugins["updater"]["pubkey"];
  // 152 characters are 38 groups of four, and 38 times 3 gives the 114 bytes expected below, so
  // the key has no padding.
  EXPECT_EQ(key.size(), 152u);
  const auto decoded = text::decode_base64(key, text::Base64Variant::Standard);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 114u);
  EXPECT_EQ(config.plugins["updater"]["endpoints"].size(), 1u);
}

TEST(ApplicationConfig, TheVersionIsASemanticVersion) {
  EXPECT_EQ(package_info(build_application_config()).version, (SemanticVersion{0, 15, 8}));
  // Exactly three numbers are needed, and a leading zero is refused, as semantic versioning
  // demands.
  EXPECT_FALSE(parse_semantic_version("0.15"));
  EXPECT_FALSE(parse_semantic_version("01.2.3"));
  EXPECT_FALSE(parse_semantic_version("1.2.3.4"));
}

}  // namespace
}  // namespace korvalen::desktop
