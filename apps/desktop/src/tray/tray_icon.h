#pragma once

// The tray icon: a StatusNotifierItem (libayatana-appindicator) whose menu is exported over
// D-Bus, with the program's icon and a menu built from the tray model. Menu items carry their
// id; a click reaches the handler on the main thread with that id.
//
// Threads: create() and set_menu() on the main thread only. host_available() from any thread.
// refresh_tray() from any thread: it reads the model where it is called and hands the finished
// model to the main thread, which applies it; nobody waits for that.
//
// A desktop without a StatusNotifierWatcher on the session bus (GNOME without an extension)
// shows no tray: host_available() then answers false, and the window close falls back to
// minimising or quitting.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "korvalen/base/result.h"
#include "tray/tray_model.h"

namespace korvalen::desktop {

using TrayMenuHandler = std::function<void(const std::string& id)>;

// The D-Bus name a tray host registers its items with.
inline constexpr std::string_view kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";
// The icon's name in the icon theme (installed into hicolor) and its file name.
inline constexpr std::string_view kIconName = "korvalen";

// Labels go to native menus with mnemonics: an underscore is doubled so that it shows as one.
std::string escape_menu_label(std::string_view label);

// The embedded 32 × 32 icon (PNG bytes).
std::string_view embedded_icon_png();

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Main thread. Replaces the whole menu.
  virtual void set_menu(const std::vector<TrayMenuEntry>& model) = 0;
  // Whether a tray host was seen on the session bus (false until one is seen).
  bool host_available() const { return host_available_.load(); }

 protected:
  std::atomic<bool> host_available_{false};
};

// Main thread. The icon with `model` as its menu; clicks go to `handler`. The icon file is
// written under `icon_dir` for tray hosts that cannot find the installed icon.
Result<std::shared_ptr<TrayIcon>, std::string> create_tray_icon(
    const std::vector<TrayMenuEntry>& model, TrayMenuHandler handler,
    const std::string& icon_dir);

// Any thread. Rebuilds the menu of the icon in AppState's tray slot from the current state;
// nothing before the icon exists. Returns before the menu is applied.
void refresh_tray(App& app);

// Whether closing the main window may hide it: the tray can bring it back.
bool tray_host_available(App& app);

}  // namespace korvalen::desktop
