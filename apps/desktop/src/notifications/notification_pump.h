#pragma once

// The notification pump: a background thread that queues one display pass on the main thread
// every 250 ms, and the pass itself. A pass chooses the window that shows the toasts (the main
// window while it is shown and ready, the notification window while the main window is away and
// the system toast could not be shown), counts the shown notices down, raises a system toast for
// a new set of shown notices while the main window is away, and sends the snapshot as
// "app://notifications" whenever the store's revision moved.
//
// The system toast is asynchronous: a pass raises it and goes on, and its answer comes back on
// the main thread later. While it is outstanding no second toast is raised; a toast that failed
// (refused, no bus, no answer in time) lets the notification window stand in from the next pass
// on, and the toast is raised again until one is shown.
//
// Locks: a pass takes the store lock twice and never holds it while it raises a toast, asks or
// changes a window, or emits; the toast state has a lock of its own, never held together with
// the store lock. The pump thread only sets pump_pending and queues jobs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "app/clock.h"
#include "app/guarded.h"
#include "notifications/notice_store.h"
#include "shell/desktop_toast.h"

namespace korvalen::desktop {

inline constexpr std::chrono::milliseconds kPumpPeriod{250};
inline constexpr std::uint64_t kMaxPassElapsedMs = 1000;
inline constexpr std::uint64_t kWindowRetryDelayMs = 5000;
inline constexpr std::string_view kNotificationsEvent = "app://notifications";
// The freedesktop sound a toast plays when one of its notices is an error.
inline constexpr std::string_view kErrorToastSound = "dialog-error";

// What a pass needs of the windows and the desktop. Main thread.
class NotificationDisplay {
 public:
  virtual ~NotificationDisplay() = default;
  // A window "main" exists, is visible and has the focus (so neither minimised nor left behind
  // another program's window).
  virtual bool main_window_shown() = 0;
  virtual bool notifications_window_exists() = 0;
  virtual bool notifications_window_visible() = 0;
  virtual void position_notifications_window() = 0;
  virtual void show_notifications_window() = 0;  // without taking the focus
  virtual void hide_notifications_window() = 0;
  // Starts building the notification window; the build reports through
  // finish_notifications_window_build.
  virtual void build_notifications_window() = 0;
  virtual bool emit(std::string_view label, std::string_view event, const std::string& json) = 0;
  // Raises a system toast and returns at once; `answered` runs once on the main thread, now or
  // later, with true when the desktop showed it.
  virtual void show_toast(const ToastRequest& toast, std::function<void(bool shown)> answered) = 0;
  // The live UI language, none when the settings are not there yet.
  virtual std::optional<std::string> ui_language() = 0;
};

// The (id, sequence) pairs of the shown notices for which a system toast was last raised.
using ToastSignature = std::set<std::pair<std::string, std::uint64_t>>;

// The system toast's texts: English exactly when `ui_language` is "en", Chinese otherwise.
ToastRequest notification_toast(const std::optional<std::string>& ui_language, bool has_error);

class NotificationPump {
 public:
  explicit NotificationPump(Notifications& notifications) : notifications_(notifications) {}

  // One display pass with the time since the previous one.
  void dispatch(NotificationDisplay& display, std::uint64_t elapsed_ms);

  // What a finished build of the notification window leaves behind: a failure is written to
  // standard error and holds the next build off for 5 s.
  void finish_notifications_window_build(const Result<void, std::string>& built);

  std::optional<ToastSignature> toast_signature() { return toast_.lock()->signature; }
  // A toast is outstanding: raised, and not yet answered.
  bool toast_pending() { return toast_.lock()->pending; }

 private:
  struct ToastState {
    // The shown set of the last toast the desktop showed, or none.
    std::optional<ToastSignature> signature;
    bool pending = false;
    // The last answer was a failure: the notification window stands in until a toast works.
    bool failing = false;
  };

  // Raises the toast for a new shown set unless one is outstanding; true when the notification
  // window stands in for it in this pass.
  bool raise_toast(NotificationDisplay& display, const std::vector<Notice>& shown);
  // Main thread: the answer to the toast raised for `signature`.
  void toast_answered(ToastSignature signature, bool shown);

  Notifications& notifications_;
  Guarded<ToastState> toast_;
};

// The time a pass is handed: whole ms since `last` (0 when the clock went backwards), at most
// 1000.
std::uint64_t pass_elapsed_ms(Clock::MonotonicTime last, Clock::MonotonicTime now);

// The pump loop: waits a period, and unless the previous pass is still queued, queues the next
// with the time since the last one. Ends when `queue_pass` is refused.
struct PumpHooks {
  std::function<void()> wait_period;
  std::function<bool(std::uint64_t elapsed_ms)> queue_pass;
};
void run_notification_pump(Notifications& notifications, const Clock& clock, PumpHooks hooks);

}  // namespace korvalen::desktop
