/*
 * Checks which commands each window may call. The authority is built once from the permission
 * manifests and the grants; the first tests look at its tables, and the later ones pass single
 * calls through check_command. That function looks at the command, the origin and the window, and
 * answers with the matching entries or an error text. The fixed totals are there to reveal a grant
 * that was added or lost by accident.
 */
#include "config/command_permissions.h"

#include <gtest/gtest.h>

#include <string>

namespace korvalen::desktop {
namespace {

// Built on first use and then shared by the tests; it is const, so no test can disturb another.
const CommandAuthority& authority() {
  static const CommandAuthority built = build_command_authority();
  return built;
}

TEST(CommandPermissions, ManifestsHoldAnAllowAndADenyPermissionPerCommand) {
  const auto& manifests = authority().manifests;
  EXPECT_EQ(manifests.size(), 13u);
  std::size_t permissions = 0;
  for (const auto& [plugin, manifest] : manifests) {
    // A command contributes two permissions, allow and deny, so the 352 expected below stand for
    // 176 commands, and the 158 of core:window for 79.
    permissions += manifest.permissions.size();
    EXPECT_EQ(manifest.default_set.identifier, "default");
  }
  EXPECT_EQ(permissions, 352u);
  EXPECT_EQ(manifests.at("core:window").permissions.size(), 158u);
  const Permission& allow = manifests.at("core:menu").permissions.at("allow-set-as-app-menu");
  EXPECT_EQ(allow.allowed, std::vector<std::string>{"set_as_app_menu"});
  EXPECT_TRUE(allow.denied.empty());
  EXPECT_EQ(manifests.at("core:menu").permissions.at("deny-set-as-app-menu").denied,
            std::vector<std::string>{"set_as_app_menu"});
}

TEST(CommandPermissions, TheGrantsResolveTo97CommandsForMainAndTheEventsForBoth) {
  const auto& allowed = authority().allowed;
  EXPECT_EQ(allowed.size(), 97u);
  EXPECT_TRUE(authority().denied.empty());
  std::size_t per_plugin_window = 0;
  for (const auto& [key, entries] : allowed) {
    // Must be an ASSERT, because front() on an empty list is undefined.
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front().windows, std::vector<std::string>{"main"}) << key;
    if (key.starts_with("plugin:window|")) ++per_plugin_window;
    // Event commands are granted to both windows, with main's entry first; the other commands have
    // main's entry alone.
    if (key.starts_with("plugin:event|")) {
      ASSERT_EQ(entries.size(), 2u) << key;
      EXPECT_EQ(entries[1].windows, std::vector<std::string>{"notifications"});
    } else {
      EXPECT_EQ(entries.size(), 1u) << key;
    }
  }
  EXPECT_EQ(per_plugin_window, 29u);
  EXPECT_TRUE(allowed.contains("plugin:window|start_dragging"));
  EXPECT_TRUE(allowed.contains("plugin:window|internal_toggle_maximize"));
  EXPECT_TRUE(allowed.contains("plugin:updater|download_and_install"));
  // A plugin can be part of the program without its commands being open to the page.
  EXPECT_FALSE(allowed.contains("plugin:autostart|enable"));
}

// One call and its expected verdict; local tells whether the page is the application's own.
struct CheckCase {
  std::string command;
  std::string window;
  bool local;
  bool allowed;
};

class CommandCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CommandCheck, LetsThroughOnlyWhatTheWindowWasGranted) {
  const CheckCase& c = GetParam();
  // The same name serves as both of the last two arguments. The address plays no part in the
  // verdict when local is true.
  const auto result =
      check_command(authority(), c.command, {c.local, "https://evil.example/"}, c.window, c.window);
  EXPECT_EQ(result.has_value(), c.allowed);
  if (!result) {
    EXPECT_EQ(result.error(), "Command " + c.command + " not allowed by ACL");
  }
}

// Window commands are granted one by one, so dragging passes while closing does not. Names without
// a plugin prefix, such as core_status, pass from any local window listed here, even one with no
// grant of its own. A remote page is refused both kinds.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandCheck,
    ::testing::Values(CheckCase{"plugin:event|listen", "main", true, true},
                      CheckCase{"plugin:event|listen", "notifications", true, true},
                      CheckCase{"plugin:window|start_dragging", "main", true, true},
                      CheckCase{"plugin:window|start_dragging", "notifications", true, false},
                      CheckCase{"plugin:window|close", "main", true, false},
                      CheckCase{"plugin:window|minimize", "main", true, false},
                      CheckCase{"plugin:window|set_size", "main", true, false},
                      CheckCase{"plugin:autostart|enable", "main", true, false},
                      CheckCase{"plugin:deep-link|get_current", "main", true, false},
                      CheckCase{"plugin:updater|check", "main", true, true},
                      CheckCase{"plugin:updater|check", "notifications", true, false},
                      CheckCase{"plugin:event|listen", "settings", true, false},
                      CheckCase{"plugin:event|listen", "main", false, false},
                      CheckCase{"core_status", "notifications", true, true},
                      CheckCase{"notification_resize", "main", true, true},
                      CheckCase{"core_status", "main", false, false}));

TEST(CommandPermissions, AnAllowedCallKeepsOnlyTheCallingWindowsEntry) {
  // The default origin counts as local, and the empty last argument shows that the window name is
  // enough for a match.
  const auto kept = check_command(authority(), "plugin:event|listen", {}, "notifications", "");
  ASSERT_TRUE(kept);
  // The table holds two entries for this command; main's must be filtered out of what the call
  // receives.
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front().windows, std::vector<std::string>{"notifications"});
}

}  // namespace
}  // namespace korvalen::desktop
