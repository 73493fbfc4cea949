// A profile switch started from the tray menu, seen in the real window under Xvfb with the test
// engine: while the core is busy loading the new profile the overview and the toolbar's switcher
// say that the switch runs (never the old profile's node), and once it ends they show the new
// profile's node. The switching state is pictured in both languages as profile-switch-*.png.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "../../../../libs/korvalen-platform/tests/support/temp_dir.h"
#include "../support/private_bus.h"
#include "../support/status_notifier_watcher.h"
#include "page_flows.h"
#include "window_engine.h"

namespace korvalen::desktop::testing {
namespace {

constexpr const char* kPrefix = "profile-switch-";

// Two profiles whose unmatched traffic goes to different nodes.
std::string profile_content(const std::string& first_choice) {
  return std::string(kFlagNodes) + "proxy-groups:\n  - {name: Proxy, type: select, proxies: [\"" +
         first_choice + "\", \"🇯🇵 Tokyo 02\"]}\nrules:\n  - MATCH,Proxy\n";
}

constexpr const char* kNodeTitle =
    "document.querySelector('.kv-path__node:nth-child(5) .kv-path__title')?.textContent";
constexpr const char* kNodeSub =
    "document.querySelector('.kv-path__node:nth-child(5) .kv-path__sub')?.textContent";
constexpr const char* kSwitcher = "document.querySelector('.kv-profile-trigger')?.textContent";

class ProfileSwitchWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = e2e_unavailable()) GTEST_SKIP() << *reason;
    if (!kWebUiEmbedded) GTEST_SKIP() << "the placeholder page has no pages";
    display_ = std::make_unique<VirtualDisplay>();
    if (display_->display().empty()) GTEST_SKIP() << "Xvfb did not start here";
    bus_ = std::make_unique<PrivateBus>();
    if (bus_->address().empty()) GTEST_SKIP() << "dbus-daemon did not start here";
    watcher_ = std::make_unique<FakeStatusNotifierWatcher>(bus_->address());
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove(loading_, ignored);
    if (session_ && HasFailure()) {
      report_failed_window(*session_, kPrefix,
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    session_.reset();
    watcher_.reset();
    bus_.reset();
    display_.reset();
  }

  // The program with two profiles, "Home" active; every reload of the engine is held while the
  // loading file exists, as a core busy with a big profile holds it.
  void start() {
    Json held = Json::array();
    for (int i = 0; i < 8; ++i) held.push_back({{"hold_while_exists", loading_.string()}});
    const auto prepare = [&](const std::filesystem::path& home) {
      install_engine_in_home(home, {{"reloads", held}});
      const Json store = {
          {"schema_version", 2},
          {"profiles",
           Json::array({{{"id", "home"},
                         {"name", "Home"},
                         {"kind", "local"},
                         {"content", profile_content("🇭🇰 Hong Kong 01")}},
                        {{"id", "big"},
                         {"name", "Big list"},
                         {"kind", "local"},
                         {"content", profile_content("🇺🇸 Seattle 03")}}})},
          {"overrides", Json::array()},
          {"active_profile", "home"},
          {"engine", {{"mixed_port", fresh_port()}}},
          {"ui", {{"lang", "en"}}}};
      std::ofstream(data_dir_in(home) / "store.json") << store.dump();
    };
    session_ = std::make_unique<DesktopSession>(
        display_->display(), KORVALEN_DESKTOP_EXECUTABLE, prepare,
        std::vector<std::string>{"GSETTINGS_BACKEND=keyfile", "XDG_CURRENT_DESKTOP=GNOME",
                                 "DBUS_SESSION_BUS_ADDRESS=" + bus_->address()});
    ASSERT_TRUE(session_->started()) << session_->output();
    ASSERT_TRUE(
        session_->wait_for("document.querySelector('.kv-primary-nav') && "
                           "!document.getElementById('kv-boot')"))
        << session_->output();
  }

  Json ok(const std::string& command, const Json& args = Json::object()) {
    const std::string answer = session_->invoke(command, args.dump());
    EXPECT_TRUE(answer.starts_with("ok:")) << command << ": " << answer;
    return answer.starts_with("ok:") ? Json::parse(answer.substr(3)) : Json();
  }

  // Clicks the tray's item `label`; the menu is read again first, as it is rebuilt at any time.
  bool click_tray_item(const std::string& label) {
    if (!eventually([&] { return watcher_->item().has_value(); })) return false;
    DbusMenuClient tray(bus_->address(), *watcher_->item());
    const auto menu = tray.menu_path();
    if (!menu) return false;
    const auto layout = tray.layout(*menu);
    const MenuNode* item = layout ? find_menu_item(*layout, label) : nullptr;
    return item != nullptr && tray.click(*menu, item->id);
  }

  // Open state-read problems of the overview.
  std::string failed_reads() {
    std::string text;
    for (const Json& notice : ok("notification_snapshot").value("history", Json::array())) {
      if (notice.value("source", "") == "home-state-read" && notice["resolvedAt"].is_null()) {
        text += notice.dump() + "\n";
      }
    }
    return text;
  }

  platform::testing::TempDir gate_;
  std::filesystem::path loading_ = gate_.path() / "loading";
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<FakeStatusNotifierWatcher> watcher_;
  std::unique_ptr<DesktopSession> session_;
};

TEST_F(ProfileSwitchWindowTest, ATraySwitchShowsTheSwitchThenTheNewProfile) {
  start();
  if (HasFatalFailure()) return;
  ok("core_start");
  ASSERT_TRUE(session_->wait_for(std::string(kNodeTitle) + "?.includes('Hong Kong 01')"))
      << session_->execute(std::string("return ") + kNodeTitle + ";")->dump();

  // The core is busy with the new profile until the loading file goes.
  std::ofstream(loading_).put('\n');
  ASSERT_TRUE(click_tray_item("Big list"));
  const std::string switching = std::string(kNodeTitle) + " === '—' && " + kNodeSub +
                                "?.includes('Big list') && " + kSwitcher +
                                "?.includes('Big list')";
  ASSERT_TRUE(session_->wait_for(switching + " && " + kNodeSub + " === 'Switching to Big list…'"))
      << session_->execute(std::string("return [") + kNodeTitle + ", " + kNodeSub + ", " +
                           kSwitcher + "];")
             ->dump();
  EXPECT_EQ(ok("active_profile_id"), "home");
  // Pages visited meanwhile say the same, and a read made now shows no old node either.
  ASSERT_TRUE(open_from_navigation(*session_, "Nodes"));
  ASSERT_TRUE(session_->wait_for(
      "document.querySelector('.kv-nodes__state h2')?.textContent === 'Switching to Big list…' "
      "&& !document.querySelector('.kv-node-card')"));
  ASSERT_TRUE(open_from_navigation(*session_, "Overview"));
  ASSERT_TRUE(session_->wait_for(switching));
  ASSERT_TRUE(picture_step(*session_, "switching", switching, kPrefix));

  std::filesystem::remove(loading_);
  ASSERT_TRUE(session_->wait_for(std::string(kNodeTitle) + "?.includes('Seattle 03') && !" +
                                 kNodeSub + "?.includes('Big list') && " + kSwitcher +
                                 ".trim() === 'Big list'"))
      << session_->execute(std::string("return [") + kNodeTitle + ", " + kNodeSub + ", " +
                           kSwitcher + "];")
             ->dump();
  EXPECT_EQ(ok("active_profile_id"), "big");
  EXPECT_EQ(failed_reads(), "");
}

}  // namespace
}  // namespace korvalen::desktop::testing
