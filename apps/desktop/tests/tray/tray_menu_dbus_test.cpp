// The tray menu as a tray host sees it: the icon registers with a StatusNotifierWatcher of the
// test's own on a private session bus, and the menu is read with dbusmenu GetLayout and clicked
// with Event, in English and in Chinese, on a private X server.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>

#include "../support/gtk_child.h"
#include "../support/private_bus.h"
#include "../support/recording_shell.h"
#include "../support/status_notifier_watcher.h"
#include "app/app_state.h"
#include "engine/core_status_callback.h"
#include "korvalen/store/message_language.h"
#include "notifications/notice_store.h"
#include "tray/tray_actions.h"
#include "tray/tray_icon.h"

namespace korvalen::desktop {
namespace {

using testing::MenuNode;

std::vector<std::string> labels(const MenuNode& node) {
  std::vector<std::string> out;
  for (const MenuNode& child : node.children) {
    out.push_back(child.type == "separator" ? "-" : child.label);
  }
  return out;
}

const MenuNode* find_label(const MenuNode& node, std::string_view label) {
  for (const MenuNode& child : node.children) {
    if (child.label == label) return &child;
    if (const MenuNode* found = find_label(child, label)) return found;
  }
  return nullptr;
}

// Runs `call` on a thread of its own while this thread's main context answers the bus.
template <typename Call>
auto on_client(Call call) {
  auto pending = std::async(std::launch::async, std::move(call));
  testing::iterate_until(
      [&] { return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return pending.get();
}

struct TrayChild {
  std::shared_ptr<App> app = std::make_shared<App>();
  testing::RecordingShell shell;
  testing::TempDir dir;

  TrayChild() {
    app->manage(shell.channel());
    app->manage(std::make_shared<Notifications>());
    // As the setup sequence does: every change that the menu shows rebuilds it through the hook.
    auto hooks = std::make_shared<CoreStatusHooks>();
    hooks->refresh_tray = &refresh_tray;
    app->manage(hooks);
    AppStateParts parts;
    parts.data_dir = dir.path();
    parts.store.handle.path = dir.path() / "store.json";
    parts.store.handle.store = store::default_store();
    parts.store.handle.store.ui.lang = "en";
    for (const auto& [id, name] : {std::pair{"a", "Home_net"}, std::pair{"b", "Work"}}) {
      store::Profile profile;
      profile.id = id;
      profile.name = name;
      parts.store.handle.store.profiles.push_back(profile);
    }
    parts.store.handle.store.active_profile = "a";
    app->manage(std::make_shared<AppState>(*app, std::move(parts)));
  }
  AppState& state() { return *app->state<AppState>(); }
  bool has_notice(std::string_view code, NoticeKind kind) {
    for (const Notice& n : app->state<Notifications>()->store.lock()->records) {
      if (n.code == code && n.kind == kind) return true;
    }
    return false;
  }
};

// The child's failures go to standard error, which the parent shows.
bool failed = false;
void expect(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "failed: %s\n", what);
  failed = true;
}
#define KV_CHILD_EXPECT(condition) expect(condition, #condition)

int read_and_click_the_menu(const std::string& bus) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  store::set_message_language("en");
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  testing::FakeStatusNotifierWatcher watcher(bus);
  TrayChild child;
  auto created = create_tray_icon(
      build_tray_model(*child.app),
      [app = child.app](const std::string& id) { handle_tray_menu_event(*app, id); },
      (child.dir.path() / "icons").string());
  if (!created) return 3;
  const std::shared_ptr<TrayIcon> icon = *created;
  *child.state().tray.lock() = icon;
  if (!testing::iterate_until([&] { return watcher.item() && icon->host_available(); })) return 4;
  if (!std::filesystem::exists(child.dir.path() / "icons" / "korvalen.png")) return 5;

  testing::DbusMenuClient client(bus, *watcher.item());
  const auto menu = on_client([&] { return client.menu_path(); });
  if (!menu) return 6;
  const auto read = [&] { return on_client([&] { return client.layout(*menu); }); };
  // Re-reads the layout until `done` holds for it; the last layout read.
  const auto read_until = [&](auto done) {
    std::optional<MenuNode> layout;
    testing::iterate_until([&] {
      layout = read();
      return layout && done(*layout);
    });
    return layout;
  };

  // The menu's own object may reach the bus after the item has registered.
  const auto english = read_until([](const MenuNode&) { return true; });
  if (!english) return 7;
  const std::vector<std::string> expected = {
      "System Proxy: Off", "Rule · Not taking over", "-", "-", "Mode：Rule", "Profiles", "-",
      "Copy terminal proxy command", "Open Window", "-", "Quit (restore proxy)",
      "Lightweight quit (keep core & proxy)"};
  KV_CHILD_EXPECT(labels(*english) == expected);
  KV_CHILD_EXPECT(!english->children.at(1).enabled);  // the status line cannot be clicked
  const MenuNode& profiles = english->children.at(5);
  KV_CHILD_EXPECT(labels(profiles) == (std::vector<std::string>{"Home__net", "Work"}));
  KV_CHILD_EXPECT(profiles.children.at(0).toggle_state == 1);
  KV_CHILD_EXPECT(profiles.children.at(1).toggle_state == 0);

  // A rebuild asked for from another thread returns at once and lands on the main thread.
  child.state().store.lock()->handle.store.ui.lang = "zh";
  std::thread([app = child.app] { refresh_tray(*app); }).join();
  const auto chinese = read_until(
      [](const MenuNode& layout) { return layout.children.at(0).label == "系统代理：已关闭"; });
  if (!chinese) return 8;
  KV_CHILD_EXPECT(chinese->children.at(1).label == "规则 · 未接管");
  KV_CHILD_EXPECT(chinese->children.at(10).label == "退出（还原系统代理）");

  // A click on a mode: without a core the mode is taken as it is and the menu rebuilt.
  const MenuNode* global = find_label(*chinese, "全局");
  if (global == nullptr) return 9;
  if (!on_client([&] { return client.click(*menu, global->id); })) return 10;
  const auto moded = read_until([](const MenuNode& layout) {
    return layout.children.size() > 4 && layout.children.at(4).label == "模式：全局" &&
           find_label(layout, "规则")->toggle_state == 0;
  });
  if (!moded) return 11;
  KV_CHILD_EXPECT(child.state().mode_cache->mode() == "global");
  KV_CHILD_EXPECT(find_label(*moded, "全局")->toggle_state == 1);
  KV_CHILD_EXPECT(find_label(*moded, "规则")->toggle_state == 0);

  // A refused profile switch leaves the marks as the store has them.
  child.state().exit_state = ExitState::Preparing;
  const MenuNode* work = find_label(*moded, "Work");
  if (!on_client([&] { return client.click(*menu, work->id); })) return 12;
  if (!testing::iterate_until([&] { return child.has_notice("tray.profile", NoticeKind::Error); }))
    return 13;
  const auto restored = read_until([](const MenuNode& layout) {
    return find_label(layout, "Work")->toggle_state == 0 &&
           find_label(layout, "Home__net")->toggle_state == 1;
  });
  if (!restored) return 14;
  KV_CHILD_EXPECT(child.state().store.lock()->handle.store.active_profile == "a");
  return failed ? 1 : 0;
}

// An icon that did not register is made again under another id, with the menu it was given:
// after the host refused its first registration (`refusals`), or when an item of the process
// already holds the object path of the icon's id (as an icon the indicator library never lets go
// of does).
int register_again(const std::string& bus, int refusals, bool path_taken) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  store::set_message_language("en");
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  testing::FakeStatusNotifierWatcher watcher(bus, refusals);
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (session == nullptr) return 7;
  GDBusNodeInfo* item = g_dbus_node_info_new_for_xml(
      "<node><interface name='org.kde.StatusNotifierItem'/></node>", nullptr);
  static const GDBusInterfaceVTable kNoCalls{};
  const guint holder = path_taken ? g_dbus_connection_register_object(
                                        session, "/org/ayatana/NotificationItem/korvalen",
                                        item->interfaces[0], &kNoCalls, nullptr, nullptr, nullptr)
                                  : 0;
  if (path_taken && holder == 0) return 8;
  TrayChild child;
  auto created = create_tray_icon(
      build_tray_model(*child.app), [](const std::string&) {},
      (child.dir.path() / "icons").string());
  if (!created) return 3;
  const std::shared_ptr<TrayIcon> icon = *created;
  if (!testing::iterate_until([&] { return watcher.item().has_value(); })) return 4;
  KV_CHILD_EXPECT(watcher.refused() == refusals);
  // Under another id: "korvalen-1", or a later one when that indicator too lost its bus race.
  KV_CHILD_EXPECT(
      watcher.item()->object_path.starts_with("/org/ayatana/NotificationItem/korvalen_"));
  testing::DbusMenuClient client(bus, *watcher.item());
  const auto menu = on_client([&] { return client.menu_path(); });
  if (!menu) return 5;
  // The menu's own object may reach the bus after the item has registered.
  std::optional<MenuNode> layout;
  testing::iterate_until([&] {
    layout = on_client([&] { return client.layout(*menu); });
    return layout.has_value();
  });
  if (!layout) return 6;
  KV_CHILD_EXPECT(find_label(*layout, "Work") != nullptr);
  if (holder != 0) g_dbus_connection_unregister_object(session, holder);
  g_dbus_node_info_unref(item);
  g_object_unref(session);
  return failed ? 1 : 0;
}

TEST(TrayMenuDbusTest, AnIconTheHostRefusedRegistersAgain) {
  testing::PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon did not start here";
  const std::string address = bus.address();
  KV_EXPECT_IN_GTK_CHILD([address] { return register_again(address, 1, false); });
}

TEST(TrayMenuDbusTest, AnIconWhosePathIsTakenRegistersUnderAnotherId) {
  testing::PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon did not start here";
  const std::string address = bus.address();
  KV_EXPECT_IN_GTK_CHILD([address] { return register_again(address, 0, true); });
}

TEST(TrayMenuDbusTest, AHostReadsTheMenuInBothLanguagesAndClicksReachTheActions) {
  testing::PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon did not start here";
  const std::string address = bus.address();
  KV_EXPECT_IN_GTK_CHILD([address] { return read_and_click_the_menu(address); });
}

}  // namespace
}  // namespace korvalen::desktop
