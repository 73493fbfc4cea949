#pragma once

// The way out of the program. Every exit request reaches on_run_event on the main thread, which
// holds it back and starts the exit preparation once, on a thread of its own: the system proxy
// (and the proxy TUN capture suspended) is given back from its journals before the core is
// stopped and confirmed gone; the stream workers are told to stop and app.pid is deleted. Only
// then is the exit requested again and let through. A journal that cannot be restored or a core
// that will not stop cancels the exit: the main window comes forward with the notice
// "app.exitBlocked"; at the end of the session, or with the display gone, the program ends all
// the same. While the exit flow runs, a core that ends is not started again.
//
// Two lighter ways keep the core and the system proxy running for the next start to adopt:
// quit_lightly ends the process, release_main_webview destroys only the main window and its web
// view. Both save the core's handoff record first.
//
// Lock order: the exit mutex first, then one at a time the configuration mutex, the system-proxy
// operation lock, the engine-manager slot, the manager's operation lock (state lock inside) and
// the stream-worker registry.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "korvalen/base/result.h"
#include "shell/window_shell.h"

namespace korvalen::desktop {

class EngineManager;

// Registers what the tray and the update installation call of the exit flow (TrayActionHooks,
// UpdateExitHooks); the setup does it before the tray is built.
void register_exit_flow_hooks(App& app);

// Main thread. True prevents the exit.
bool on_run_event(App& app, const RunEvent& event);

// Starts the preparation thread unless an exit flow already runs; false when none started.
bool begin_exit_preparation(std::shared_ptr<App> app, std::optional<int> code);

// Safe to call again after it succeeded: it then succeeds at once.
Result<void, std::string> prepare_exit_cleanup(App& app, bool keep_core);

// Main thread.
void finish_exit_preparation(App& app, const Result<void, std::string>& result,
                             std::optional<int> code);

// Thread body (the tray's "quit-light").
void quit_lightly(std::shared_ptr<App> app);

// The pid of the running core whose handoff record was written (none when no core runs), or
// why the core cannot be handed over.
Result<std::optional<std::uint32_t>, std::string> save_core_handoff(EngineManager& manager);

// Main thread. The lightweight close: the main window and its web view are destroyed while the
// core keeps running; a core that cannot be handed over only hides the window.
void release_main_webview(App& app, WindowShell& shell);

// Main thread. The display has gone (ShellHandlers::on_display_lost): the system proxy is given
// back at once, as at the end of the session, then the program ends through the exit flow, or
// with lightweight close on through the light quit, which leaves the core running. Should the
// clean-up fail, the program still ends (nothing could show why), with a non-zero exit code,
// and the journals it kept are given back by the next start.
void handle_display_lost(App& app);

// Main thread. The desktop session is ending (SIGTERM, SIGHUP or SIGINT; GLib raises SIGTERM
// when the session bus goes away): the system proxy is given back at once, once per process, and
// the exit that follows ends the program even when its clean-up fails, with a non-zero exit
// code (nobody is left to be shown why; the next start gives back what the journals kept).
void handle_session_end(App& app);

// Main thread. What the close button of the main window does: with a tray host it hides the
// window, or releases it with lightweight close; without one (GNOME without an extension) the
// program must stay reachable, so the window is minimised, or with lightweight close the program
// quits lightly. Always prevents the shell's own close (true).
bool handle_main_window_close(App& app);

}  // namespace korvalen::desktop
