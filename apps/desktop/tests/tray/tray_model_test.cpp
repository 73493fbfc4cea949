// The tray menu model: labels in the tray's own language rule, check marks from the state, the
// status line, and the terminal proxy text.

#include "tray/tray_model.h"

#include <gtest/gtest.h>

#include "tray/tray_icon.h"

namespace korvalen::desktop {
namespace {

using Type = TrayMenuEntry::Type;

// at() throws on an index past the end, so a model that is too short shows up as a failed test
// instead of a read outside the vector.
const TrayMenuEntry& entry(const std::vector<TrayMenuEntry>& model, std::size_t index) {
  return model.at(index);
}

// Looks at the direct children alone and keeps their menu order. A child whose mark is unset
// counts the same as one set to false, so plain items inside a submenu are left out.
std::vector<std::string> checked_ids(const TrayMenuEntry& submenu) {
  std::vector<std::string> ids;
  for (const auto& child : submenu.children) {
    if (child.checked.value_or(false)) ids.push_back(child.id);
  }
  return ids;
}

// Only the exact text "en" gives English: "en-US", "EN" and an empty language all give the Chinese
// labels. The port is optional and its absence reads as proxy off; the flag after it adds TUN to
// the status line. An unknown mode such as "odd" is shown as Rule.
TEST(TrayModelTest, LabelsFollowTheExactLanguageAndTheTakeoverState) {
  const struct {
    TrayInputs in;
    std::string proxy;
    std::string status;
    std::string mode_title;
  } cases[] = {
      {{"en", 7897, false, "rule", {}, {}},
       "System Proxy: On :7897", "Rule · System proxy :7897", "Mode：Rule"},
      {{"en", 7897, true, "rule", {}, {}}, "System Proxy: On :7897", "Rule · System proxy + TUN",
       "Mode：Rule"},
      {{"en", {}, true, "global", {}, {}}, "System Proxy: Off", "Global · TUN", "Mode：Global"},
      {{"en", {}, false, "Rule", {}, {}}, "System Proxy: Off", "Rule · Not taking over",
       "Mode：Rule"},
      {{"zh", 7890, true, "rule", {}, {}}, "系统代理：已开启 :7890", "规则 · 系统代理 + TUN",
       "模式：规则"},
      {{"en-US", {}, true, "direct", {}, {}}, "系统代理：已关闭", "直连 · TUN", "模式：直连"},
      {{"EN", 1080, false, "rule", {}, {}}, "系统代理：已开启 :1080", "规则 · 系统代理 :1080",
       "模式：规则"},
      {{"", {}, false, "odd", {}, {}}, "系统代理：已关闭", "规则 · 未接管", "模式：规则"},
  };
  for (const auto& c : cases) {
    const auto model = build_tray_model(c.in);
    // Separators count towards the twelve. The assertion ends the test at once, because the checks
    // below use fixed positions.
    ASSERT_EQ(model.size(), 12u);
    EXPECT_EQ(entry(model, 0).label, c.proxy) << c.in.lang;
    EXPECT_FALSE(entry(model, 0).checked.has_value()) << "a plain item";
    EXPECT_EQ(entry(model, 1).label, c.status) << c.in.lang;
    EXPECT_FALSE(entry(model, 1).enabled) << "the status line cannot be clicked";
    // The title has the full-width colon in English as well, so an ASCII colon would fail here.
    EXPECT_EQ(entry(model, 4).label, c.mode_title) << c.in.lang;
  }
}

TEST(TrayModelTest, OrderIdsAndTheFixedEnglishItems) {
  const auto model = build_tray_model(TrayInputs{"en", {}, false, "rule", {}, {}});
  // Positions 2 and 3 are both separators, so the two submenus sit at 4 and 5. The other tests
  // rely on these positions.
  const std::vector<Type> types = {Type::Item,      Type::Item,    Type::Separator, Type::Separator,
                                   Type::Submenu,   Type::Submenu, Type::Separator, Type::Item,
                                   Type::Item,      Type::Separator, Type::Item,    Type::Item};
  const std::vector<std::pair<std::size_t, std::string>> items = {
      {0, "toggle-proxy"}, {1, "tray-status"}, {7, "tray-copy-terminal"},
      {8, "open"},         {10, "quit"},       {11, "quit-light"}};
  for (std::size_t i = 0; i < types.size(); ++i) EXPECT_EQ(model[i].type, types[i]) << i;
  for (const auto& [index, id] : items) EXPECT_EQ(model[index].id, id);
  EXPECT_EQ(model[5].label, "Profiles");
  EXPECT_TRUE(model[5].children.empty()) << "no profiles: an empty submenu";
  EXPECT_EQ(model[7].label, "Copy terminal proxy command");
  EXPECT_EQ(model[8].label, "Open Window");
  EXPECT_EQ(model[10].label, "Quit (restore proxy)");
  EXPECT_EQ(model[11].label, "Lightweight quit (keep core & proxy)");
  const auto chinese = build_tray_model(TrayInputs{"zh", {}, false, "rule", {}, {}});
  EXPECT_EQ(chinese[10].label, "退出（还原系统代理）");
  EXPECT_EQ(chinese[11].label, "轻量退出（保留内核与代理）");
}

TEST(TrayModelTest, ModeAndProfileMarksMatchExactly) {
  // The id "ab" contains both "a" and "b", so a prefix or substring comparison would mark a second
  // profile and fail the cases below.
  const std::vector<TrayProfile> profiles = {{"a", "Home_net"}, {"b", "Work"}, {"ab", "Both"}};
  const struct {
    std::string mode;
    std::optional<std::string> active;
    std::vector<std::string> modes;
    std::vector<std::string> marked_profiles;
  } cases[] = {
      {"global", "b", {"mode-global"}, {"profile-b"}},
      {"direct", "a", {"mode-direct"}, {"profile-a"}},
      {"Rule", "missing", {}, {}},
      {"rule", std::nullopt, {"mode-rule"}, {}},
  };
  for (const auto& c : cases) {
    // Marks are stricter than titles: the mode "Rule" is titled Rule in the first test, yet it
    // marks no mode here. An active id that names no profile, or none at all, leaves every profile
    // unmarked.
    const auto model = build_tray_model(TrayInputs{"en", {}, false, c.mode, profiles, c.active});
    EXPECT_EQ(checked_ids(model[4]), c.modes) << c.mode;
    EXPECT_EQ(checked_ids(model[5]), c.marked_profiles) << c.mode;
    ASSERT_EQ(model[5].children.size(), 3u);
    EXPECT_EQ(model[5].children[0].id, "profile-a");
    EXPECT_EQ(model[5].children[0].label, "Home_net") << "the name as stored";
  }
}

// A menu that reads one underscore as a mnemonic mark would swallow it, so each underscore is
// doubled on its own: two become four. Other text, multi-byte characters included, passes
// unchanged.
TEST(TrayModelTest, UnderscoresAreDoubledForNativeMenus) {
  EXPECT_EQ(escape_menu_label("Home_net"), "Home__net");
  EXPECT_EQ(escape_menu_label("__"), "____");
  EXPECT_EQ(escape_menu_label("规则 · TUN"), "规则 · TUN");
}

// One export sets all three variables on the same port; only all_proxy uses the socks5 scheme.
TEST(TrayModelTest, TerminalProxyTextIsOnePosixShellLine) {
  EXPECT_EQ(terminal_proxy_text(7890),
            "export https_proxy=http://127.0.0.1:7890 http_proxy=http://127.0.0.1:7890 "
            "all_proxy=socks5://127.0.0.1:7890");
}

}  // namespace
}  // namespace korvalen::desktop
