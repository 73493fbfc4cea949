/*
 * Holds one copy of the UI settings in the app's managed state, created by the first write and
 * replaced in place afterwards. A change from another thread travels as a window job through the
 * shell channel, which is why the copy needs no lock.
 */
#include "shell/window_settings.h"

#include <memory>
#include <utility>

#include "shell/main_window.h"

namespace korvalen::desktop {
namespace {

// The managed holder; its value is read and written on the main thread only.
struct MainThreadWindowSettings {
  WindowSettings value;
};

}  // namespace

std::optional<WindowSettings> window_settings(App& app) {
  const auto held = app.state<MainThreadWindowSettings>();
  if (!held) return std::nullopt;
  return held->value;
}

void set_window_settings(App& app, WindowShell& shell, WindowSettings settings) {
  auto held = app.state<MainThreadWindowSettings>();
  // Compared before the old value is overwritten below. The first settings count as a change, so a
  // main window that is already open takes their theme.
  const bool theme_changed = !held || held->value.theme != settings.theme;
  if (held) {
    held->value = std::move(settings);
  } else {
    held =
        std::make_shared<MainThreadWindowSettings>(MainThreadWindowSettings{std::move(settings)});
    app.manage(held);
  }
  if (theme_changed && shell.has_window(kMainWindowLabel)) {
    apply_window_theme(shell, kMainWindowLabel, held->value.theme);
  }
}

bool post_window_settings(App& app, WindowSettings settings) {
  const auto channel = app.state<ShellChannel>();
  // A missing channel gives false as well.
  return channel && channel->post_window_job(
                        [&app, settings = std::move(settings)](WindowShell& shell) mutable {
                          set_window_settings(app, shell, std::move(settings));
                        });
}

}  // namespace korvalen::desktop
