#pragma once

// The main window brought to the front from any thread, built anew when it does not exist, and
// the stored theme applied to a window.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "config/application_config.h"
#include "shell/window_shell.h"

namespace korvalen::desktop {

inline constexpr std::string_view kMainWindowLabel = "main";

// The definition the main window is built from, registered as managed state at start so that a
// main window that went away can be built again the same way.
struct MainWindowDefinition {
  WindowDefinition definition;
};

// What presenting the main window asks of the engine side, registered as managed state at
// setup; without it the engine is left alone.
struct MainWindowHooks {
  // Takes back the hand-over of a running core that a lightweight close or quit had set up.
  std::function<void(App&)> withdraw_core_handoff;
};

enum class WindowTheme { Light, Dark, System };

struct ThemePalette {
  std::array<std::uint8_t, 4> background;
};

// "light" and "dark"; every other text follows the desktop.
WindowTheme parse_window_theme(std::string_view text);
const ThemePalette& theme_palette(bool dark);

// Returns at once; the work runs on the main thread. `route` is a page id ("settings");
// `activation_token` is the one a launch brought from the desktop (empty when none): a
// compositor raises a window only for the token of the user's own action.
void present_main_window(App& app, std::optional<std::string> route = std::nullopt,
                         std::string activation_token = {});

// Main thread. Sets the window's theme preference (GTK draws the frame in that variant, which
// stands for caption colours here) and its background, then its web view's, from the palette;
// failures are ignored.
void apply_window_theme(WindowShell& shell, std::string_view label, std::string_view theme);

}  // namespace korvalen::desktop
