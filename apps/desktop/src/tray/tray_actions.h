#pragma once

// What a click on a tray menu item does. The handler runs on the main thread and never blocks
// it: "open" schedules window work, "quit" posts an exit request, every other item starts a
// thread of its own that reports through the notification centre.
//
// A check item (routing mode, profile) flips its own mark when clicked; an action that is
// refused rebuilds the menu, so the marks show the state again.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "app/command_dispatcher.h"

namespace korvalen::desktop {

// What the tray's items need of the exit flow, which sits above the tray: the exit flow registers
// one TrayActionHooks as managed state at setup. Without it "quit-light" does nothing.
struct TrayActionHooks {
  // Thread body: ends the program while the core and the system proxy keep running.
  std::function<void(std::shared_ptr<App>)> quit_lightly;
};

// Main thread.
void handle_tray_menu_event(App& app, const std::string& id);

// Any thread. The tray's Quit: the normal exit flow, which gives the proxy back and stops the
// core before the program ends.
void quit_through_exit_flow(App& app);

// Where no tray host shows the icon, the main window offers the same Quit:
// window_quit_offered (whether the window should offer it) and quit_app.
void register_window_quit_commands(CommandDispatcher& dispatcher);

// Thread bodies; everything they report goes into notices.
void tray_toggle_proxy(std::shared_ptr<App> app);
void tray_set_mode(std::shared_ptr<App> app, std::string mode);
void copy_terminal_proxy(std::shared_ptr<App> app);
void tray_switch_profile(std::shared_ptr<App> app, std::string profile_id);

}  // namespace korvalen::desktop
