// The main window on a real GTK display (Xvfb): presented from another thread it is built from
// its definition when missing and shown again when hidden; the stored theme sets the dark-theme
// preference and "system" gives the desktop's own back.

#include "shell/main_window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <thread>

#include "../support/gtk_child.h"
#include "app/app_state.h"
#include "engine/engine_manager.h"
// Xlib last: its macros trip the headers above.
#include <gdk/gdkx.h>

#include "../support/x_windows.h"

namespace korvalen::desktop {
namespace {

using testing::iterate_until;

// The windows this program shows: they live in its window process.
std::size_t mapped_windows() {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  return testing::mapped_windows_of(display, ::getpid()).size();
}

int presentation_and_theme() {
  const auto created = testing::test_shell();
  if (!created) return 10;
  WindowShell& shell = *created;
  App app;
  app.manage(shell.channel());
  WindowDefinition definition;
  definition.label = "main";
  definition.title = "Korvalen";
  app.manage(std::make_shared<MainWindowDefinition>(MainWindowDefinition{definition}));

  std::thread([&app] { present_main_window(app, "settings"); }).join();
  if (!iterate_until([] { return mapped_windows() == 1; })) return 1;
  if (!shell.is_visible(kMainWindowLabel).value_or(false)) return 2;

  (void)shell.hide_window(kMainWindowLabel);
  if (!iterate_until([] { return mapped_windows() == 0; })) return 7;
  std::thread([&app] { present_main_window(app); }).join();
  if (!iterate_until([] { return mapped_windows() == 1; })) return 3;

  const auto dark = [&] { return shell.window_theme_is_dark(kMainWindowLabel).value_or(false); };
  const bool desktop_dark = dark();
  apply_window_theme(shell, kMainWindowLabel, "dark");
  if (!dark()) return 4;
  apply_window_theme(shell, kMainWindowLabel, "light");
  if (dark()) return 5;
  apply_window_theme(shell, kMainWindowLabel, "system");
  if (dark() != desktop_dark) return 6;
  return 0;
}

TEST(MainWindowTest, IsBuiltOrShownFromAnyThreadAndTakesTheTheme) {
  KV_EXPECT_IN_GTK_CHILD(&presentation_and_theme);
}

// A lightweight close handed the running core over for a later start; presenting the main window
// takes the hand-over back through the engine's registered hook, as setup registers it.
int presentation_withdraws_the_handoff() {
  const auto created = testing::test_shell();
  if (!created) return 10;
  WindowShell& shell = *created;
  const auto app = std::make_shared<App>();
  app->manage(shell.channel());
  WindowDefinition definition;
  definition.label = "main";
  app->manage(std::make_shared<MainWindowDefinition>(MainWindowDefinition{definition}));
  const auto manager = new_engine_manager("/nonexistent/engine", "/nonexistent/runtime");
  {
    auto record = manager->state.lock();
    record->core_pid = 1;
    record->detached = true;
  }
  AppStateParts parts;
  parts.store.handle.store = store::default_store();
  parts.engine_manager = manager;
  app->manage(std::make_shared<AppState>(*app, std::move(parts)));
  register_engine_main_window_hooks(*app);

  std::thread([&app] { present_main_window(*app); }).join();
  const bool withdrawn = iterate_until([&] { return !manager->state.lock()->detached; });
  // No core of its own to stop when the manager goes.
  manager->state.lock()->core_pid.reset();
  return withdrawn ? 0 : 1;
}

TEST(MainWindowTest, PresentingItTakesBackTheCoresHandOver) {
  KV_EXPECT_IN_GTK_CHILD(&presentation_withdraws_the_handoff);
}

TEST(MainWindowTest, ThemeTextsAndPalettes) {
  EXPECT_EQ(parse_window_theme("dark"), WindowTheme::Dark);
  EXPECT_EQ(parse_window_theme("light"), WindowTheme::Light);
  for (const char* other : {"system", "Dark", "", "auto"}) {
    EXPECT_EQ(parse_window_theme(other), WindowTheme::System) << other;
  }
  EXPECT_EQ(theme_palette(true).background, (std::array<std::uint8_t, 4>{10, 12, 16, 255}));
  EXPECT_EQ(theme_palette(false).background, (std::array<std::uint8_t, 4>{246, 247, 249, 255}));
}

}  // namespace
}  // namespace korvalen::desktop
