/*
 * Connects the notification pump to the real windows. A detached thread wakes every period and
 * posts each pass to the main thread, where a short-lived display adaptor wraps the shell and
 * hands it to the pump. The pump, its toast and the notice store sit in one shared object that the
 * thread and the queued jobs keep alive between them. The window events work on the same store: a
 * close marks the shown notices dismissed and moves the revision, which the next pass picks up.
 * Sizes are reckoned in logical pixels and turned into physical ones only for placing.
 */
#include "notifications/notification_window.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include "app/panic_log.h"
#include "notifications/notification_commands.h"
#include "notifications/notification_pump.h"
#include "shell/main_window.h"
#include "shell/window_settings.h"

namespace korvalen::desktop {
namespace {

constexpr double kWindowWidth = 472;
constexpr double kWindowHeight = 480;
constexpr double kMinimumWidth = 240;
// Both sides together: a centred window keeps 16 logical pixels on each side. A work area 400 wide
// gives a window of 368, and from 504 on it has its full 472.
constexpr double kSideMargin = 32;
constexpr double kTopMargin = 16;

// The pump's state for the life of the process; the pump thread and the main-thread jobs share
// it.
struct NotificationCentre {
  App& app;
  // Declared before the pump, which is built from a reference to what this points to.
  std::shared_ptr<Notifications> notifications;
  NotificationPump pump;
  // Main thread; declared after the pump, so it goes first and no answer reaches a pump that has
  // gone.
  DesktopToast toast;

  NotificationCentre(App& owner, std::shared_ptr<Notifications> centre)
      : app(owner), notifications(std::move(centre)), pump(*notifications) {}
};

// Drops the fraction towards zero (724.8 becomes 724) and clamps before the cast, because
// converting a double outside the range of int is undefined.
int whole_pixels(double value) {
  constexpr double kLow = std::numeric_limits<int>::min();
  constexpr double kHigh = std::numeric_limits<int>::max();
  return static_cast<int>(std::clamp(std::trunc(value), kLow, kHigh));
}

class ShellNotificationDisplay final : public NotificationDisplay {
 public:
  ShellNotificationDisplay(WindowShell& shell, const std::shared_ptr<NotificationCentre>& centre)
      : shell_(shell), centre_(centre) {}

  bool main_window_shown() override { return desktop::main_window_shown(shell_); }
  bool notifications_window_exists() override { return shell_.has_window(kNotificationsWindow); }
  bool notifications_window_visible() override {
    return shell_.is_visible(kNotificationsWindow).value_or(false);
  }
  void position_notifications_window() override { desktop::position_notifications_window(shell_); }
  void show_notifications_window() override {
    (void)shell_.show_without_activation(kNotificationsWindow);
  }
  void hide_notifications_window() override { (void)shell_.hide_window(kNotificationsWindow); }

  void build_notifications_window() override {
    // Built by a job of its own, so that the pass that asked for it ends first.
    const bool queued = shell_.channel()->post_window_job([centre = centre_](WindowShell& shell) {
      // The job holds its own copy of `centre`, since the display that posted it is gone by the
      // time it runs. The outcome is reported either way; only a window that was built is then
      // placed, by a further job.
      const auto built = shell.open_window(notifications_window_definition());
      centre->pump.finish_notifications_window_build(built);
      if (built) {
        (void)shell.channel()->post_window_job(
            [](WindowShell& later) { desktop::position_notifications_window(later); });
      }
    });
    // A refused job never reports a result, so the opening mark is taken back here.
    if (!queued) centre_->notifications->window_opening = false;
  }

  bool emit(std::string_view label, std::string_view event, const std::string& json) override {
    return shell_.deliver_event(label, event, json);
  }
  // The toast belongs to the centre, not to this display, so an answer can still arrive after the
  // pass has ended.
  void show_toast(const ToastRequest& toast, std::function<void(bool)> answered) override {
    centre_->toast.show(toast, std::move(answered));
  }

  std::optional<std::string> ui_language() override {
    const auto settings = window_settings(centre_->app);
    if (!settings) return std::nullopt;
    return settings->lang;
  }

 private:
  WindowShell& shell_;
  // A reference is enough because a display lives for one pass, inside the job whose closure owns
  // the pointer.
  const std::shared_ptr<NotificationCentre>& centre_;
};

}  // namespace

WindowDefinition notifications_window_definition() {
  WindowDefinition window;
  window.label = std::string(kNotificationsWindow);
  window.url = "index.html?notifications=1";
  window.title = "Korvalen Notifications";
  window.width = kWindowWidth;
  window.height = kWindowHeight;
  window.resizable = false;
  window.visible = false;
  window.decorations = false;
  window.transparent = true;
  window.always_on_top = true;
  // Taking the focus would make the main window inactive, and main_window_shown would then count
  // it as away.
  window.focus = false;
  window.skip_taskbar = true;
  window.shadow = false;
  return window;
}

// The position is physical while the size stays logical. A 1920 pixel wide area at (0, 0) with
// scale 1.25 is 1536 logical pixels wide, so the window gets 472, which is 590 physical: x is
// (1920 - 590) / 2 = 665 and y is 20.
WindowPlacement notifications_window_placement(const MonitorArea& area) {
  const double scale = area.scale_factor > 0 ? area.scale_factor : 1.0;
  WindowPlacement placement;
  placement.width = std::clamp(area.width / scale - kSideMargin, kMinimumWidth, kWindowWidth);
  placement.height = kWindowHeight;
  placement.x = whole_pixels(area.x + (area.width - placement.width * scale) / 2);
  placement.y = whole_pixels(area.y + kTopMargin * scale);
  return placement;
}

void position_notifications_window(WindowShell& shell) {
  const auto area = shell.monitor_under_pointer();
  if (!area) return;
  const WindowPlacement placement = notifications_window_placement(*area);
  // The same fallback as in notifications_window_placement; the two must agree, or the size would
  // not fit the position reckoned there.
  const double scale = area->scale_factor > 0 ? area->scale_factor : 1.0;
  (void)shell.place_window(kNotificationsWindow, placement.x, placement.y,
                           whole_pixels(placement.width * scale),
                           whole_pixels(placement.height * scale));
}

// An unknown visibility or focus counts as not shown, an unknown minimised state as not minimised.
bool main_window_shown(const WindowShell& shell) {
  // Visible alone is not enough: a minimised window stays visible under Wayland.
  return shell.is_visible(kMainWindow).value_or(false) &&
         shell.is_active(kMainWindow).value_or(false) &&
         !shell.is_minimized(kMainWindow).value_or(false);
}

void start_notification_pump(App& app, WindowShell& shell) {
  auto notifications = app.state<Notifications>();
  if (!notifications) return;
  auto centre = std::make_shared<NotificationCentre>(app, std::move(notifications));
  std::shared_ptr<ShellChannel> channel = shell.channel();
  try {
    spawn_thread("notification-pump", [centre, channel] {
      PumpHooks hooks;
      hooks.wait_period = [] { std::this_thread::sleep_for(kPumpPeriod); };
      hooks.queue_pass = [&](std::uint64_t elapsed) {
        // Each job takes its own share of the centre, because the detached thread may have ended
        // before the main thread runs it.
        return channel->post_window_job([centre, elapsed](WindowShell& on_main) {
          ShellNotificationDisplay display(on_main, centre);
          centre->pump.dispatch(display, elapsed);
        });
      };
      run_notification_pump(*centre->notifications, centre->notifications->clock(),
                            std::move(hooks));
    }).detach();
  } catch (const std::system_error& error) {
    panic(std::string("failed to spawn thread: ") + error.what());
  }
}

bool handle_window_close(App& app, std::string_view label) {
  if (label != kNotificationsWindow) return false;
  if (const auto notifications = app.state<Notifications>()) {
    auto store = notifications->store.lock();
    // While the toasts are shown elsewhere, closing this window dismisses nothing.
    if (store->display_window == kNotificationsWindow) {
      const std::vector<Notice> shown = active_notices(*store);
      for (Notice& record : store->records) {
        // Id and sequence must both match: a record with the same id but another sequence is not
        // the notice that was on show, and stays.
        const bool was_shown = std::any_of(shown.begin(), shown.end(), [&](const Notice& n) {
          return n.id == record.id && n.sequence == record.sequence;
        });
        if (was_shown) record.dismissed = true;
      }
      // The raised revision makes the next pass send the new snapshot; with nothing dismissed
      // there is nothing to send.
      if (!shown.empty()) ++store->revision;
    }
  }
  // The store lock is released by now, so it is not held while a window is changed.
  if (const auto channel = app.state<ShellChannel>()) {
    (void)channel->post_window_job(
        [](WindowShell& shell) { shell.hide_window(kNotificationsWindow); });
  }
  return true;
}

void handle_window_destroyed(App& app, std::string_view label) {
  if (const auto notifications = app.state<Notifications>()) {
    // Erasing a label that was never ready does nothing, so every window's end can be passed in.
    notifications->store.lock()->ready_windows.erase(std::string(label));
  }
}

void handle_theme_changed(App& app, WindowShell& shell, std::string_view label, bool) {
  if (label != kMainWindow) return;
  const auto settings = window_settings(app);
  if (!settings) return;
  const std::string theme = settings->theme;
  if (theme != "system") return;
  // The desktop's own preference, now changed, is what "system" follows.
  apply_window_theme(shell, kMainWindow, theme);
}

}  // namespace korvalen::desktop
