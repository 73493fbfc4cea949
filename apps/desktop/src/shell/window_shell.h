#pragma once

// The window shell as the rest of the program sees it: native windows that show the embedded
// web UI, a job queue on the main thread, events to a window's page, and the run-event model.
//
// Threads: the main thread runs the shell's event loop and does window work only; other
// threads reach it through the ShellChannel only.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_dispatcher.h"
#include "config/application_config.h"
#include "korvalen/base/result.h"
#include "shell/dialogs.h"
#include "shell/main_thread_queue.h"

namespace korvalen::desktop {

// Windows are found by label ("main", "notifications").
struct RunEvent {
  enum class Kind {
    // An exit was asked for: with a code by the program or a signal, without one when the last
    // window went away. The handler may prevent it and ask again later.
    ExitRequested,
    // The event loop has ended; nothing can be posted any more.
    Exit,
  };
  Kind kind;
  std::optional<int> code;
};

struct ShellHandlers {
  // A UI command from a page. Must return at once (the dispatcher's submit does); the reply is
  // answered on the main thread whichever thread calls it.
  std::function<void(CommandCall)> invoke;
  // Main thread. For ExitRequested: true prevents the exit.
  std::function<bool(const RunEvent&)> on_run_event;
  // Main thread. SIGTERM, SIGHUP or SIGINT arrived (how a desktop session ends its programs),
  // before the exit request it raises.
  std::function<void()> on_session_end;
  // Main thread. A window's close button: true prevents the close.
  std::function<bool(std::string_view label)> on_close_requested;
  // Main thread. A window has gone (closed, or destroyed at exit).
  std::function<void(std::string_view label)> on_window_destroyed;
  // Main thread. The desktop's theme turned light or dark, as seen by the window `label`.
  std::function<void(std::string_view label, bool dark)> on_theme_changed;
  // Main thread. The window process ended without being told to (a crash, a kill); `how` says
  // how: "signal 11 (SIGSEGV)", "exit code 1". Its windows are gone.
  std::function<void(const std::string& how)> on_window_process_lost;
  // Main thread. A window was opened (built anew).
  std::function<void(std::string_view label)> on_window_opened;
  // Main thread. The connection to the display has ended (the X server or the compositor went,
  // or the session was torn down): no window or dialog can be shown any more, and the program
  // must end once it has given back what it took. Raises no exit request itself.
  std::function<void()> on_display_lost;
};

// The work area of a monitor (the monitor without panels), in physical pixels.
struct MonitorArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  double scale_factor = 1.0;
};

// The figures notification_resize works from: the window's inner size in physical pixels, its
// scale factor and the monitor it is on.
struct WindowMetrics {
  double inner_width = 0;
  double inner_height = 0;
  std::optional<double> scale_factor;
  std::optional<MonitorArea> monitor;
};

struct PrestartedWindowProcess;

struct ShellOptions {
  // korvalen-window, which hosts the windows and serves them the embedded UI.
  std::filesystem::path window_program;
  // A window process already started for the first window (prestart_window_process).
  std::shared_ptr<PrestartedWindowProcess> prestarted;
  std::string production_policy;
  std::string app_version;
  // Lets a WebDriver session drive the main window; only test runs ask for it.
  bool automation = false;
};

class WindowShell;

// The part of the shell that other threads keep: post(), emit() and request_exit() may be called
// from any thread, never wait for the main thread, and stay safe after the shell has gone (they
// then refuse). Registered as managed state, so commands and background threads find it.
class ShellChannel {
 public:
  ShellChannel(std::shared_ptr<MainThreadQueue> queue, WindowShell& shell)
      : queue_(std::move(queue)), shell_(&shell) {}

  // Queues `job` to run on the main thread after the jobs queued before it. False, and the job
  // is dropped, once the event loop has ended.
  bool post(std::function<void()> job) { return queue_->post(std::move(job)); }

  // Hands the event to the page of the window `label` (the JSON text of its payload, "null"
  // when it has none). False when the event loop has ended; a missing window drops it.
  bool emit(std::string label, std::string event, std::string payload_json);

  // Raises an exit request on the main thread.
  void request_exit(std::optional<int> code);

  // Queues window work that needs the shell itself; false, and the job is dropped, once the
  // event loop has ended.
  bool post_window_job(std::function<void(WindowShell&)> job);

 private:
  std::shared_ptr<MainThreadQueue> queue_;
  WindowShell* shell_;  // used only by jobs, which run while the shell and its queue are open
};

// The shell itself lives on the main thread: every member is for that thread alone.
class WindowShell {
 public:
  virtual ~WindowShell() = default;

  virtual const std::shared_ptr<ShellChannel>& channel() const = 0;

  // Builds and shows a window from its definition.
  virtual Result<void, std::string> open_window(const WindowDefinition& definition) = 0;
  virtual bool has_window(std::string_view label) const = 0;

  // Delivers an event to the page of `label`; false when there is no such window.
  virtual bool deliver_event(std::string_view label, std::string_view event,
                             std::string_view payload_json) = 0;

  // Window state; none when there is no such window or it cannot tell.
  virtual std::optional<bool> is_visible(std::string_view label) const = 0;
  virtual std::optional<bool> is_minimized(std::string_view label) const = 0;
  // The window has the keyboard focus. Under Wayland GTK never learns that a window was
  // minimised, but it does learn that it lost the focus, on X11 alike.
  virtual std::optional<bool> is_active(std::string_view label) const = 0;
  virtual std::optional<WindowMetrics> window_metrics(std::string_view label) const = 0;
  // Shows the window without giving it the focus; false when there is no such window.
  virtual bool show_without_activation(std::string_view label) = 0;
  virtual bool hide_window(std::string_view label) = 0;
  // Minimises the window (it stays in the task bar); false when there is no such window.
  virtual bool minimize_window(std::string_view) { return false; }
  // Destroys the window and its web view at once, without a close request; false when there is
  // no such window.
  virtual bool destroy_window(std::string_view) { return false; }
  // Sets the window's inner size in logical pixels.
  virtual bool set_inner_size_logical(std::string_view label, double width, double height) = 0;
  // Moves the window to `x`, `y` and sizes it, all in physical pixels. Under Wayland the
  // compositor alone places windows: the move is ignored there and only the size takes effect.
  virtual bool place_window(std::string_view label, int x, int y, int width, int height) = 0;
  // The monitor under the mouse pointer, else the primary one; none when neither is known.
  virtual std::optional<MonitorArea> monitor_under_pointer() const = 0;

  // Asks the run-event handler, and unless it prevents the exit, closes every window and ends
  // the event loop with `code` (0 when none).
  virtual void handle_exit_request(std::optional<int> code) = 0;

  // Runs the event loop until an exit request goes through; gives the exit code.
  virtual int run() = 0;

  // Restores the window from the minimised state, shows it and gives it the keyboard focus, in
  // this order; the first step that fails ends it with its error.
  virtual Result<void, std::string> present_window(std::string_view label) = 0;
  // The next presentation of the window raises it with `token`, the activation token a
  // launch brought from the desktop (Wayland compositors raise a window only with one).
  virtual void use_activation_token(std::string_view, const std::string&) {}

  // Puts `text` on the clipboard through a client that may own it; an error when no such client
  // can (nothing was copied then).
  virtual Result<void, std::string> copy_to_clipboard(const std::string&) {
    return unexpected(std::string("no clipboard"));
  }

  // The window's theme preference: dark, light, or none to follow the desktop. Failures are
  // ignored.
  virtual void set_window_theme(std::string_view label, std::optional<bool> dark) = 0;
  // Whether the window currently shows a dark theme; none when that cannot be told.
  virtual std::optional<bool> window_theme_is_dark(std::string_view label) const = 0;
  // The background of the window and its web view; false when the window's part failed (the
  // web view is then left alone).
  virtual bool set_window_background(std::string_view label,
                                     const std::array<std::uint8_t, 4>& rgba) = 0;

  // Dialogs without an owner window; `done` runs on the main thread with the answer, also when
  // the shell closes the dialog because the program ends (Cancel, no file).
  virtual void show_message_dialog(const MessageDialog& dialog, MessageCallback done) = 0;
  virtual void show_file_dialog(const FileDialog& dialog, FileCallback done) = 0;
};

// Emits `event` with the JSON text `payload` to the main and the notification window; dropped
// when no window shell is registered or its event loop has ended.
void emit_to_all_windows(App& app, std::string event, std::string payload);

// Asks the shell to end the program with `code` (the exit flow decides whether it may); without
// an event loop the process ends here.
void request_app_exit(App& app, int code);

}  // namespace korvalen::desktop
