/*
 * Decides on each pass where notices appear and sends the chosen window a snapshot when the store
 * has changed. run_notification_pump measures the time between passes and queues them; dispatch,
 * with the main window away, asks for a desktop toast through raise_toast, falls back to the
 * notification window when that fails, counts notices down and emits. The loop sets pump_pending
 * and dispatch clears it at its end, so no new pass is queued before the last one is done. The
 * store lock is released before the desktop or a window is called.
 */
#include "notifications/notification_pump.h"

#include <algorithm>
#include <cstdio>

#include "notifications/notification_commands.h"

namespace korvalen::desktop {
namespace {

// The sequence is part of the signature, so a shown notice whose sequence changes counts as news
// and can raise another toast.
ToastSignature signature_of(const std::vector<Notice>& shown) {
  ToastSignature signature;
  for (const Notice& notice : shown) signature.emplace(notice.id, notice.sequence);
  return signature;
}

bool has_error(const std::vector<Notice>& shown) {
  return std::any_of(shown.begin(), shown.end(),
                     [](const Notice& notice) { return notice.kind == NoticeKind::Error; });
}

}  // namespace

ToastRequest notification_toast(const std::optional<std::string>& ui_language, bool has_error) {
  ToastRequest toast;
  if (ui_language && *ui_language == "en") {
    toast.title = "New Korvalen notifications";
    toast.body = "Open Korvalen to view details";
  } else {
    toast.title = "Korvalen 有新通知";
    toast.body = "打开 Korvalen 查看详情";
  }
  if (has_error) toast.sound = std::string(kErrorToastSound);
  return toast;
}

void NotificationPump::dispatch(NotificationDisplay& display, std::uint64_t elapsed_ms) {
  const bool main_shown = display.main_window_shown();

  // While the main window is away the desktop is told about a new set of shown notices; when
  // it cannot be, the notification window shows them instead.
  bool counted_down = false;
  bool fell_back = false;
  bool found_shown = false;
  if (!main_shown) {
    std::vector<Notice> shown;
    {
      auto store = notifications_.store.lock();
      if (store->display_window == kNotificationsWindow) {
        expire_notices(*store, elapsed_ms);
        counted_down = true;
      }
      shown = active_notices(*store);
    }
    found_shown = !shown.empty();
    if (!found_shown) {
      // With nothing to show, the last announcement is forgotten, so the same set counts as new if
      // it comes back.
      toast_.lock()->signature = std::nullopt;
    } else {
      fell_back = raise_toast(display, shown);
    }
  }

  NotificationSnapshot snapshot;
  bool revision_moved = false;
  std::string old_display;
  std::string new_display;
  {
    auto store = notifications_.store.lock();
    const bool any_shown = !active_notices(*store).empty();
    // A window that has not asked for a snapshot yet is not chosen. On a first fallback the choice
    // therefore stays empty, the window is built below, and a later pass picks it once it is
    // ready.
    std::string choice;
    if (main_shown) {
      if (store->ready_windows.contains(std::string(kMainWindow))) choice = kMainWindow;
    } else if (fell_back && any_shown &&
               store->ready_windows.contains(std::string(kNotificationsWindow))) {
      choice = kNotificationsWindow;
    }
    old_display = store->display_window;
    if (choice != store->display_window) {
      // A new window starts the countdown afresh: nothing it has not shown stays paused.
      store->display_window = choice;
      for (Notice& record : store->records) record.paused = false;
      ++store->revision;
    } else if (!counted_down) {
      // The counted_down test keeps one pass from charging elapsed_ms twice when the first block
      // has already done so.
      expire_notices(*store, elapsed_ms);
    }
    snapshot = build_notification_snapshot(*store);
    revision_moved = store->revision != notifications_.emitted_revision;
    // The revision is marked as sent even if no window gets it: when one is chosen later, the
    // switch itself raises the revision and so brings that window a full snapshot.
    notifications_.emitted_revision = store->revision;
    new_display = store->display_window;
  }

  const bool window_exists = display.notifications_window_exists();
  // window_opening is exchanged last, so this pass claims it only when it goes on to start a
  // build; finish_notifications_window_build releases it.
  if (fell_back && !window_exists &&
      notifications_.clock().unix_millis() >= notifications_.window_retry_at.load() &&
      !notifications_.window_opening.exchange(true)) {
    display.build_notifications_window();
  }
  if (window_exists) {
    if (new_display == kNotificationsWindow && found_shown) {
      if (!display.notifications_window_visible()) {
        display.position_notifications_window();
        display.show_notifications_window();
      }
    } else if (display.notifications_window_visible()) {
      display.hide_notifications_window();
    }
  }

  if (revision_moved) {
    std::string_view target;
    if (new_display == kMainWindow) {
      target = kMainWindow;
    } else if (new_display == kNotificationsWindow ||
               (new_display.empty() && old_display == kNotificationsWindow)) {
      target = kNotificationsWindow;
    }
    if (!target.empty()) {
      // Texts are redacted and cut on the way in; a broken byte sequence is replaced rather
      // than failing the whole snapshot.
      const std::string json = serialize_notification_snapshot(snapshot).dump(
          -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      (void)display.emit(target, kNotificationsEvent, json);
    }
  }
  notifications_.pump_pending = false;
}

// Tells dispatch whether to fall back to the notification window. While a request is still
// pending, the last known answer decides and no second toast is asked for.
bool NotificationPump::raise_toast(NotificationDisplay& display, const std::vector<Notice>& shown) {
  ToastSignature signature = signature_of(shown);
  {
    auto toast = toast_.lock();
    if (toast->signature == signature) return false;  // the desktop already told the user
    if (toast->pending) return toast->failing;
    toast->pending = true;
  }
  // The toast lock is free here because the answer may arrive inside show_toast, and
  // toast_answered takes the same lock.
  display.show_toast(notification_toast(display.ui_language(), has_error(shown)),
                     [this, signature = std::move(signature)](bool shown_now) mutable {
                       toast_answered(std::move(signature), shown_now);
                     });
  // An answer that came at once already counts for this pass.
  return toast_.lock()->failing;
}

void NotificationPump::toast_answered(ToastSignature signature, bool shown) {
  auto toast = toast_.lock();
  toast->pending = false;
  toast->failing = !shown;
  // A failure keeps the old signature, so a later pass asks again. On success the signature is
  // that of the request, so notices added in the meantime can still raise a toast of their own.
  if (shown) toast->signature = std::move(signature);
}

void NotificationPump::finish_notifications_window_build(const Result<void, std::string>& built) {
  if (!built) {
    std::fprintf(stderr, "notification overlay: %s\n", built.error().c_str());
    // The retry time is set before window_opening is released below; the other way round there
    // would be a moment with neither holding back a new build.
    notifications_.window_retry_at = notifications_.clock().unix_millis() + kWindowRetryDelayMs;
  }
  notifications_.window_opening = false;
}

std::uint64_t pass_elapsed_ms(Clock::MonotonicTime last, Clock::MonotonicTime now) {
  // A negative gap cast to unsigned would become a huge value, hence the early 0. Fractions of a
  // millisecond are cut: 250.9 ms counts as 250.
  if (now <= last) return 0;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(elapsed), kMaxPassElapsedMs);
}

void run_notification_pump(Notifications& notifications, const Clock& clock, PumpHooks hooks) {
  Clock::MonotonicTime last = clock.monotonic();
  for (;;) {
    hooks.wait_period();
    // The previous pass has not run yet: the next one is handed the whole gap.
    if (notifications.pump_pending.exchange(true)) continue;
    const Clock::MonotonicTime now = clock.monotonic();
    const std::uint64_t elapsed = pass_elapsed_ms(last, now);
    last = now;
    if (!hooks.queue_pass(elapsed)) return;
  }
}

}  // namespace korvalen::desktop
