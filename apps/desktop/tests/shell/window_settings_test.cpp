// The main thread's own copy of the UI settings, on a real GTK display (Xvfb) and a private
// session bus: window work (presenting the main window in the stored theme, a notification pass
// that raises a toast in the stored language) goes on while another thread holds the
// configuration mutex, and settings posted from another thread reach the main window.

#include "shell/window_settings.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "../support/gtk_child.h"
#include "../support/notification_server.h"
#include "app/app_state.h"
#include "notifications/notice_store.h"
#include "notifications/notification_window.h"
#include "shell/main_window.h"

namespace korvalen::desktop {
namespace {

using namespace std::chrono_literals;
using testing::iterate_until;

// The theme the shell has given the main window.
bool prefers_dark(const WindowShell& shell) {
  return shell.window_theme_is_dark(kMainWindowLabel).value_or(false);
}

// The program's managed states around a real shell, with a store that says Chinese and light.
struct Program {
  explicit Program(WindowShell& shell) {
    app.manage(shell.channel());
    WindowDefinition definition;
    definition.label = std::string(kMainWindowLabel);
    definition.title = "Korvalen";
    app.manage(std::make_shared<MainWindowDefinition>(MainWindowDefinition{definition}));
    app.manage(std::make_shared<Notifications>());
    AppStateParts parts;
    parts.store.handle.store = store::default_store();
    parts.store.handle.store.ui.lang = "zh";
    parts.store.handle.store.ui.theme = "light";
    state = std::make_shared<AppState>(app, std::move(parts));
    app.manage(state);
  }

  App app;
  std::shared_ptr<AppState> state;
};

int window_work_while_the_store_is_held() {
  testing::PrivateBus bus;
  if (bus.address().empty()) return 20;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  testing::FakeNotificationServer server(bus.address(), testing::ServerAnswer::Shown);
  const auto created = testing::test_shell();
  if (!created) return 10;
  WindowShell& shell = *created;
  Program program(shell);
  set_window_settings(program.app, shell, WindowSettings{"en", "dark"});

  // A render during crash recovery holds the configuration mutex for seconds.
  std::atomic<bool> held{false};
  std::atomic<bool> done{false};
  std::atomic<bool> released{false};
  std::thread holder([&] {
    auto store = program.state->store.lock();
    held = true;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    released = true;
  });
  // Every way out lets go of the mutex and joins the holder, so a failure reports its own code
  // instead of ending the child on a joinable thread (and leaving the private bus behind).
  struct Release {
    std::atomic<bool>& done;
    std::thread& holder;
    ~Release() {
      done = true;
      if (holder.joinable()) holder.join();
    }
  } release{done, holder};
  while (!held) std::this_thread::sleep_for(1ms);

  present_main_window(program.app);
  if (!iterate_until([&] { return shell.is_visible(kMainWindowLabel).value_or(false); })) return 1;
  if (!prefers_dark(shell)) return 2;

  // The main window goes away: the next pass tells the desktop, in English.
  (void)shell.hide_window(kMainWindowLabel);
  push_notice(program.app, make_notice(NoticeKind::Info, "profile.saved", "profile"));
  start_notification_pump(program.app, shell);
  if (!iterate_until([&] { return !server.received().empty(); })) return 3;
  if (server.received().front().summary != "New Korvalen notifications") return 4;

  return released ? 5 : 0;
}

TEST(WindowSettingsTest, WindowWorkGoesOnWhileAnotherThreadHoldsTheConfigurationMutex) {
  KV_EXPECT_IN_GTK_CHILD(&window_work_while_the_store_is_held);
}

int posted_settings_reach_the_main_window() {
  const auto created = testing::test_shell();
  if (!created) return 10;
  WindowShell& shell = *created;
  Program program(shell);
  if (window_settings(program.app)) return 1;  // none before the store is loaded
  set_window_settings(program.app, shell, WindowSettings{"en", "dark"});
  present_main_window(program.app);
  if (!iterate_until([&] { return shell.has_window(kMainWindowLabel); })) return 2;
  if (!prefers_dark(shell)) return 3;

  std::thread([&] { post_window_settings(program.app, WindowSettings{"zh", "light"}); }).join();
  if (!iterate_until([&] { return window_settings(program.app)->lang == "zh"; })) return 4;
  if (window_settings(program.app)->theme != "light" || prefers_dark(shell)) return 5;
  return 0;
}

TEST(WindowSettingsTest, SettingsPostedFromAnotherThreadReachTheMainWindow) {
  KV_EXPECT_IN_GTK_CHILD(&posted_settings_reach_the_main_window);
}

}  // namespace
}  // namespace korvalen::desktop
