// The main window on a real GTK display (Xvfb): presented from another thread it is built from
// its definition when missing and shown again when hidden; the stored theme sets the dark-theme
// preference and "system" gives the desktop's own back.

#include "shell/main_window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <thread>

#include "../support/gtk_child.h"

namespace korvalen::desktop {
namespace {

using testing::iterate_until;

GtkWindow* toplevel_titled(const char* title) {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    const char* shown = gtk_window_get_title(GTK_WINDOW(item->data));
    if (shown != nullptr && std::string_view(shown) == title) found = GTK_WINDOW(item->data);
  }
  g_list_free(windows);
  return found;
}

bool prefers_dark() {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark != FALSE;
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
  if (!iterate_until([] { return toplevel_titled("Korvalen") != nullptr; })) return 1;
  GtkWindow* main = toplevel_titled("Korvalen");
  if (!gtk_widget_get_visible(GTK_WIDGET(main))) return 2;

  gtk_widget_hide(GTK_WIDGET(main));
  std::thread([&app] { present_main_window(app); }).join();
  if (!iterate_until([&] { return gtk_widget_get_visible(GTK_WIDGET(main)) != FALSE; })) return 3;

  const bool desktop_dark = prefers_dark();
  apply_window_theme(shell, kMainWindowLabel, "dark");
  if (!prefers_dark()) return 4;
  apply_window_theme(shell, kMainWindowLabel, "light");
  if (prefers_dark()) return 5;
  apply_window_theme(shell, kMainWindowLabel, "system");
  if (prefers_dark() != desktop_dark) return 6;
  return 0;
}

TEST(MainWindowTest, IsBuiltOrShownFromAnyThreadAndTakesTheTheme) {
  KV_EXPECT_IN_GTK_CHILD(&presentation_and_theme);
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
