/*
 * Presents the main window and applies its theme. present_main_window() may be called anywhere; it
 * posts one job through the ShellChannel in the app's state, and the rest runs on the main thread.
 * That job builds the window if it is absent, presents it, and only then withdraws a prepared
 * lightweight exit. Failures are written to stderr, not returned to the caller.
 */
#include "shell/main_window.h"

#include <cstdio>

#include "app/app_state.h"
#include "korvalen/json/json_text.h"
#include "shell/window_settings.h"

namespace korvalen::desktop {
namespace {

constexpr ThemePalette kDarkPalette{{10, 12, 16, 255}};
constexpr ThemePalette kLightPalette{{246, 247, 249, 255}};

// The view need not end in a null character, so its length goes in as the precision.
void report_failure(std::string_view error) {
  std::fprintf(stderr, "failed to present main window: %.*s\n", static_cast<int>(error.size()),
               error.data());
}

// The main thread's copy: the configuration mutex is never taken here.
std::string live_theme(App& app) {
  const auto settings = window_settings(app);
  return settings ? settings->theme : "system";
}

// False when the window could not be built (reported).
bool build_main_window(App& app, WindowShell& shell, const std::optional<std::string>& route) {
  const auto main = app.state<MainWindowDefinition>();
  if (!main) {
    report_failure("the main window has no definition");
    return false;
  }
  WindowDefinition definition = main->definition;
  // The route "settings" gives "index.html?goto=settings", so a new page learns its target from
  // its own URL.
  definition.url = route ? "index.html?goto=" + *route : "index.html";
  if (auto opened = shell.open_window(definition); !opened) {
    report_failure(opened.error());
    return false;
  }
  apply_window_theme(shell, kMainWindowLabel, live_theme(app));
  return true;
}

// A presented main window withdraws what a lightweight close or quit had set up.
void withdraw_lightweight_exit(App& app) {
  const auto state = app.state<AppState>();
  if (!state) return;
  // Cleared even when no hooks are registered; the core hand-over is a separate, optional step.
  state->ignore_next_exit_request.store(false);
  const auto hooks = app.state<MainWindowHooks>();
  if (hooks && hooks->withdraw_core_handoff) hooks->withdraw_core_handoff(app);
}

void present_on_main_thread(App& app, WindowShell& shell, const std::optional<std::string>& route,
                            const std::string& activation_token) {
  // Read before building, because afterwards the window exists either way and the route step below
  // could not tell the cases apart.
  const bool existed = shell.has_window(kMainWindowLabel);
  if (!existed && !build_main_window(app, shell, route)) return;
  // The token has to be in place before the window is presented, as presenting is what it is for.
  if (!activation_token.empty()) shell.use_activation_token(kMainWindowLabel, activation_token);
  if (auto presented = shell.present_window(kMainWindowLabel); !presented) {
    report_failure(presented.error());
    return;
  }
  withdraw_lightweight_exit(app);
  // A window built just now got the route in its URL; only one that already existed needs the
  // event.
  if (!route || !existed) return;
  // The payload is JSON text, so the route settings travels as "settings" with its quotes.
  const std::string payload = json::dump_text(nlohmann::json(*route));
  if (!shell.deliver_event(kMainWindowLabel, "ui://goto", payload)) {
    report_failure("ui://goto could not be delivered");
  }
}

}  // namespace

WindowTheme parse_window_theme(std::string_view text) {
  if (text == "light") return WindowTheme::Light;
  if (text == "dark") return WindowTheme::Dark;
  return WindowTheme::System;
}

const ThemePalette& theme_palette(bool dark) { return dark ? kDarkPalette : kLightPalette; }

void present_main_window(App& app, std::optional<std::string> route,
                         std::string activation_token) {
  const auto channel = app.state<ShellChannel>();
  // The job holds App by reference, so App must outlive it; route and token are moved in.
  const bool scheduled =
      channel && channel->post_window_job([&app, route = std::move(route),
                                           token = std::move(activation_token)](WindowShell& shell) {
        present_on_main_thread(app, shell, route, token);
      });
  if (!scheduled) {
    std::fputs("failed to schedule main window presentation: the event loop has ended\n", stderr);
  }
}

void apply_window_theme(WindowShell& shell, std::string_view label, std::string_view theme) {
  const WindowTheme mapped = parse_window_theme(theme);
  // Stays empty for System, which hands the choice back to the desktop.
  std::optional<bool> preference;
  if (mapped != WindowTheme::System) preference = mapped == WindowTheme::Dark;
  shell.set_window_theme(label, preference);
  // Asked after the preference is set. When the shell cannot tell, the light palette is used.
  const bool dark = preference ? *preference : shell.window_theme_is_dark(label).value_or(false);
  (void)shell.set_window_background(label, theme_palette(dark).background);
}

}  // namespace korvalen::desktop
