/*
 * Runs the pump pass by pass against a recording display and a manual clock, and checks where the
 * notices end up. A pass prefers the main window if it is shown and ready, raises a desktop toast
 * while it is away, and falls back to the notification window once a toast has failed. The store
 * remembers the displaying window from one pass to the next, and the countdown runs only while one
 * is set. What the desktop was last told is kept as a signature, so an unchanged set of notices
 * stays quiet. The loop that queues the passes is tested separately, with hooks for waiting and
 * queueing.
 */
#include "notifications/notification_pump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/shell_test_support.h"
#include "notifications/notification_commands.h"

namespace korvalen::desktop {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

// Records what a pass did to the windows and the desktop.
class RecordingDisplay final : public NotificationDisplay {
 public:
  bool main_shown = true;
  bool window_exists = false;
  bool window_visible = false;
  bool toast_works = true;
  // The desktop answers a toast when the test says so, not while it is raised.
  bool answer_later = false;
  // Kept in the order the toasts were raised: the front belongs to the oldest toast, the back to
  // the latest. A test answers by calling one with true or false.
  std::vector<std::function<void(bool)>> unanswered;
  std::optional<std::string> language = "en";

  std::vector<ToastRequest> toasts;  // every attempt
  int builds = 0;
  int positions = 0;
  std::vector<std::string> emitted_to;
  std::string last_payload;

  bool main_window_shown() override { return main_shown; }
  bool notifications_window_exists() override { return window_exists; }
  bool notifications_window_visible() override { return window_visible; }
  void position_notifications_window() override { ++positions; }
  // Showing and hiding change the flag that the next pass queries, so consecutive passes see the
  // effect of earlier ones.
  void show_notifications_window() override { window_visible = true; }
  void hide_notifications_window() override { window_visible = false; }
  // Only counts. As with a real build, the window does not exist yet when this returns: the test
  // sets window_exists and reports the end through finish_notifications_window_build().
  void build_notifications_window() override { ++builds; }
  bool emit(std::string_view label, std::string_view event, const std::string& json) override {
    EXPECT_EQ(event, "app://notifications");
    emitted_to.emplace_back(label);
    last_payload = json;
    return true;
  }
  // Unless answer_later is set, the answer arrives before this call returns, so the pump also has
  // to cope with a callback from inside its own request.
  void show_toast(const ToastRequest& toast, std::function<void(bool)> answered) override {
    toasts.push_back(toast);
    if (answer_later) {
      unanswered.push_back(std::move(answered));
    } else {
      answered(toast_works);
    }
  }
  std::optional<std::string> ui_language() override { return language; }
};

class NotificationPumpTest : public ::testing::Test {
 protected:
  std::string post(NoticeKind kind, std::string code, std::string source = "test") {
    Notice notice = make_notice(kind, std::move(code), std::move(source));
    return insert_notice(*notifications_.store.lock(), std::move(notice), clock_.unix_millis());
  }
  // Enters the window by hand, as a snapshot request from its page would.
  void make_ready(std::string_view label) {
    notifications_.store.lock()->ready_windows.insert(std::string(label));
  }
  std::string display_window() { return notifications_.store.lock()->display_window; }
  // Returns a copy taken under the lock. An unknown id fails the test, so the default Notice is
  // not mistaken for a real record.
  const Notice record(const std::string& id) {
    auto store = notifications_.store.lock();
    for (const Notice& notice : store->records) {
      if (notice.id == id) return notice;
    }
    ADD_FAILURE() << "no record " << id;
    return {};
  }

  ManualClock clock_;
  Notifications notifications_{clock_};
  NotificationPump pump_{notifications_};
  RecordingDisplay display_;
};

// The pass in which a window takes over sends the notices but leaves the time at 5000. The next
// one subtracts its 250 and gives 4750. Nothing is sent then, because the countdown does not raise
// the revision.
TEST_F(NotificationPumpTest, TheShownReadyMainWindowShowsTheToastsAndCountsDown) {
  make_ready(kMainWindow);
  const std::string id = post(NoticeKind::Info, "profile.saved");
  notifications_.pump_pending = true;

  pump_.dispatch(display_, 250);  // the window takes over: no countdown in this pass
  EXPECT_EQ(display_window(), "main");
  EXPECT_EQ(record(id).remaining, 5000u);
  EXPECT_EQ(display_.emitted_to, std::vector<std::string>{"main"});
  EXPECT_NE(display_.last_payload.find(id), std::string::npos);
  // The pass clears the flag itself. While it is set, the loop queues no further pass.
  EXPECT_FALSE(notifications_.pump_pending);

  pump_.dispatch(display_, 250);
  EXPECT_EQ(record(id).remaining, 4750u);
  EXPECT_EQ(display_.emitted_to.size(), 1u);  // the revision did not move
  EXPECT_TRUE(display_.toasts.empty());
  EXPECT_EQ(display_.builds, 0);
}

// A main window that is shown but not ready is not replaced by a toast: the notices wait with
// their full time until its page has asked for a snapshot.
TEST_F(NotificationPumpTest, AMainWindowNotYetReadyShowsNothingAndCountsNothingDown) {
  const std::string id = post(NoticeKind::Info, "profile.saved");
  pump_.dispatch(display_, 250);
  pump_.dispatch(display_, 250);
  EXPECT_EQ(display_window(), "");
  EXPECT_EQ(record(id).remaining, 5000u);
  EXPECT_TRUE(display_.emitted_to.empty());
  EXPECT_TRUE(display_.toasts.empty());
}

// One toast stands for the whole shown set, so the second pass away from the main window is
// silent, and the added error raises the second toast, this time with a sound. The signature
// survives a visit to the main window, so leaving again with the same notices adds none.
TEST_F(NotificationPumpTest, WhileTheMainWindowIsAwayEachNewShownSetRaisesOneToast) {
  make_ready(kMainWindow);
  const std::string first = post(NoticeKind::Info, "profile.saved");
  pump_.dispatch(display_, 250);
  display_.main_shown = false;  // hidden or minimised

  pump_.dispatch(display_, 250);
  pump_.dispatch(display_, 250);
  ASSERT_EQ(display_.toasts.size(), 1u);
  EXPECT_EQ(display_.toasts[0].title, "New Korvalen notifications");
  EXPECT_EQ(display_.toasts[0].body, "Open Korvalen to view details");
  EXPECT_FALSE(display_.toasts[0].sound);
  EXPECT_EQ(display_window(), "");
  EXPECT_EQ(record(first).remaining, 5000u);  // waits for the main window to come back
  EXPECT_EQ(display_.builds, 0);
  EXPECT_FALSE(display_.window_visible);

  post(NoticeKind::Error, "core.crashed", "core");
  pump_.dispatch(display_, 250);
  ASSERT_EQ(display_.toasts.size(), 2u);
  EXPECT_EQ(display_.toasts[1].sound, std::string(kErrorToastSound));

  // Back in the main window and away again with the same notices: nothing new to tell.
  display_.main_shown = true;
  pump_.dispatch(display_, 250);
  display_.main_shown = false;
  pump_.dispatch(display_, 250);
  EXPECT_EQ(display_.toasts.size(), 2u);
}

// Progress is not part of the signature: going from 10 to 60 updates the notice but leaves the
// desktop quiet. Otherwise a download would raise a toast at each step.
TEST_F(NotificationPumpTest, AProgressUpdateWithTheSameContentRaisesNoNewToast) {
  display_.main_shown = false;
  Notice notice = make_notice(NoticeKind::Progress, "core.install", "core-download");
  notice.progress = 10;
  insert_notice(*notifications_.store.lock(), notice, clock_.unix_millis());
  pump_.dispatch(display_, 250);
  notice.progress = 60;
  insert_notice(*notifications_.store.lock(), notice, clock_.unix_millis());
  pump_.dispatch(display_, 250);
  EXPECT_EQ(display_.toasts.size(), 1u);
}

// An empty set clears the signature. When the same notice is shown again, it therefore counts as
// new and raises a second toast.
TEST_F(NotificationPumpTest, NothingLeftToShowForgetsTheLastToast) {
  display_.main_shown = false;
  const std::string id = post(NoticeKind::Info, "profile.saved");
  pump_.dispatch(display_, 250);
  EXPECT_TRUE(pump_.toast_signature());
  notifications_.store.lock()->records.front().dismissed = true;
  pump_.dispatch(display_, 250);
  EXPECT_FALSE(pump_.toast_signature());
  notifications_.store.lock()->records.front().dismissed = false;
  pump_.dispatch(display_, 250);
  EXPECT_EQ(display_.toasts.size(), 2u) << id;
}

// Covers the whole fallback: the failed toast starts a build, the built window waits until its
// page is ready, then it is placed, shown and given the notices. The toast is tried again on each
// pass meanwhile, which is how the pump finds out that the window can go.
TEST_F(NotificationPumpTest, AFailedToastFallsBackToTheNotificationWindow) {
  display_.main_shown = false;
  display_.toast_works = false;
  const std::string id = post(NoticeKind::Warning, "sysproxy.conflict");

  pump_.dispatch(display_, 250);
  pump_.dispatch(display_, 250);  // the build is still running: no second one
  EXPECT_EQ(display_.builds, 1);
  EXPECT_TRUE(notifications_.window_opening);
  EXPECT_EQ(display_.toasts.size(), 2u);  // tried again on every pass
  EXPECT_FALSE(pump_.toast_signature());

  // An empty result means success and only ends the opening state. It does not make the window
  // ready.
  pump_.finish_notifications_window_build({});
  EXPECT_FALSE(notifications_.window_opening);
  display_.window_exists = true;
  pump_.dispatch(display_, 250);  // built, but its page has not asked for a snapshot yet
  EXPECT_EQ(display_window(), "");
  EXPECT_FALSE(display_.window_visible);

  make_ready(kNotificationsWindow);
  pump_.dispatch(display_, 250);
  EXPECT_EQ(display_window(), "notifications");
  EXPECT_TRUE(display_.window_visible);
  EXPECT_EQ(display_.positions, 1);
  EXPECT_EQ(display_.emitted_to.back(), "notifications");
  // A warning starts at 8000, and the takeover pass does not count down here either. The next pass
  // brings it from 8000 to 7700.
  EXPECT_EQ(record(id).remaining, 8000u);

  pump_.dispatch(display_, 300);  // counts down in the notification window
  EXPECT_EQ(record(id).remaining, 7700u);
  EXPECT_EQ(display_.positions, 1);  // already visible

  // The toast works again: the window goes, and it hears that it no longer shows the toasts.
  display_.toast_works = true;
  pump_.dispatch(display_, 250);
  EXPECT_EQ(display_window(), "");
  EXPECT_FALSE(display_.window_visible);
  EXPECT_EQ(display_.emitted_to.back(), "notifications");
}

// An open request is neither success nor failure, so the pump waits without a second toast or a
// window. A failure is remembered while the retry is open, otherwise the window would vanish and
// return with each attempt.
TEST_F(NotificationPumpTest, AnOutstandingToastIsNotRaisedAgainAndItsFailureCountsLater) {
  display_.main_shown = false;
  display_.answer_later = true;
  make_ready(kNotificationsWindow);
  display_.window_exists = true;
  post(NoticeKind::Warning, "sysproxy.conflict");

  pump_.dispatch(display_, 250);
  pump_.dispatch(display_, 250);  // no answer yet: no second toast, and no stand-in either
  EXPECT_EQ(display_.toasts.size(), 1u);
  EXPECT_TRUE(pump_.toast_pending());
  EXPECT_EQ(display_window(), "");
  EXPECT_FALSE(display_.window_visible);

  // The answer arrives between two passes. It ends the pending state at once, but the window
  // appears only in the next pass.
  display_.unanswered.front()(false);  // timed out
  EXPECT_FALSE(pump_.toast_pending());
  pump_.dispatch(display_, 250);  // the window stands in, and the toast is raised again
  EXPECT_EQ(display_window(), "notifications");
  EXPECT_TRUE(display_.window_visible);
  ASSERT_EQ(display_.toasts.size(), 2u);

  pump_.dispatch(display_, 250);  // still failing while the retry is outstanding
  EXPECT_EQ(display_window(), "notifications");
  display_.unanswered.back()(true);
  // The signature is stored when the desktop confirms the toast, not when the toast is raised.
  EXPECT_TRUE(pump_.toast_signature());
  pump_.dispatch(display_, 250);  // shown: the desktop has told the user, the window goes
  EXPECT_EQ(display_window(), "");
  EXPECT_FALSE(display_.window_visible);
  EXPECT_EQ(display_.toasts.size(), 2u);
}

// The first toast tells of one notice, the second of two. The late answer to the first must not
// settle the second, nor may it cause a third toast while that one is outstanding.
TEST_F(NotificationPumpTest, AToastAnsweredAfterTheShownSetChangedCountsForItsOwnSet) {
  display_.main_shown = false;
  display_.answer_later = true;
  post(NoticeKind::Info, "profile.saved");
  pump_.dispatch(display_, 250);
  post(NoticeKind::Info, "profile.updated");
  pump_.dispatch(display_, 250);
  display_.unanswered.front()(true);
  pump_.dispatch(display_, 250);  // the set it told of is not the one shown now
  EXPECT_EQ(display_.toasts.size(), 2u);
  display_.unanswered.back()(true);
  pump_.dispatch(display_, 250);
  EXPECT_EQ(display_.toasts.size(), 2u);
}

// The wait runs on the store's clock from the reported failure: at 4999 ms nothing is built, at
// exactly 5000 ms the next build starts.
TEST_F(NotificationPumpTest, AFailedBuildHoldsTheNextOneOffForFiveSeconds) {
  display_.main_shown = false;
  display_.toast_works = false;
  post(NoticeKind::Error, "core.crashed", "core");
  pump_.dispatch(display_, 250);
  ASSERT_EQ(display_.builds, 1);
  ::testing::internal::CaptureStderr();
  // The error text goes to stderr as a single line, and the build no longer counts as running.
  pump_.finish_notifications_window_build(unexpected(std::string("no display")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "notification overlay: no display\n");

  clock_.advance(std::chrono::milliseconds(4999));
  pump_.dispatch(display_, 250);
  EXPECT_EQ(display_.builds, 1);
  clock_.advance(std::chrono::milliseconds(1));
  pump_.dispatch(display_, 250);
  EXPECT_EQ(display_.builds, 2);
}

// A pause belongs to the window that shows the toasts. Once that window is gone it can no longer
// end the pause, and a pause left behind would stop the countdown in the next window.
TEST_F(NotificationPumpTest, ANewDisplayingWindowClearsEveryPause) {
  make_ready(kMainWindow);
  const std::string id = post(NoticeKind::Info, "profile.saved");
  pump_.dispatch(display_, 250);
  notifications_.store.lock()->records.front().paused = true;
  pump_.dispatch(display_, 250);
  // Without the pause this second pass would have left 4750.
  EXPECT_EQ(record(id).remaining, 5000u);  // paused

  display_.main_shown = false;  // the main window goes away: no window shows the toasts
  pump_.dispatch(display_, 250);
  EXPECT_FALSE(record(id).paused);
}

// The comparison is exact and case-sensitive: "en-US", "EN" and an unknown language get the
// Chinese text.
TEST(NotificationToast, EnglishOnlyForExactlyEn) {
  const struct {
    std::optional<std::string> language;
    std::string title;
    std::string body;
  } cases[] = {
      {"en", "New Korvalen notifications", "Open Korvalen to view details"},
      {"en-US", "Korvalen 有新通知", "打开 Korvalen 查看详情"},
      {"EN", "Korvalen 有新通知", "打开 Korvalen 查看详情"},
      {"zh", "Korvalen 有新通知", "打开 Korvalen 查看详情"},
      {std::nullopt, "Korvalen 有新通知", "打开 Korvalen 查看详情"},
  };
  for (const auto& c : cases) {
    const ToastRequest toast = notification_toast(c.language, false);
    EXPECT_EQ(toast.title, c.title) << c.language.value_or("<none>");
    EXPECT_EQ(toast.body, c.body);
    EXPECT_FALSE(toast.sound);
  }
  EXPECT_EQ(notification_toast("en", true).sound, std::string(kErrorToastSound));
}

// The second period lasted 3000 ms, but its pass gets 1000 and the rest is dropped, so the third
// gets just its own 260. That third pass is still queued when the fourth period ends, so no pass
// is queued then and its time is kept for the fifth.
TEST(NotificationPumpLoop, HandsEachPassTheTimeSinceTheLastOneCappedAtASecond) {
  ManualClock clock;
  Notifications notifications(clock);
  const std::vector<std::chrono::milliseconds> waits = {250ms, 3000ms, 260ms, 250ms, 250ms};
  std::size_t wait = 0;
  std::vector<std::uint64_t> handed;
  PumpHooks hooks;
  // Advancing the clock takes the place of sleeping. In the fifth call the flag is cleared before
  // the loop looks at it, so a pass can be queued again.
  hooks.wait_period = [&] {
    clock.advance(waits[wait++]);
    if (wait == 5) notifications.pump_pending = false;  // the third pass has run by now
  };
  hooks.queue_pass = [&](std::uint64_t elapsed) {
    handed.push_back(elapsed);
    // Passes run at once, except the third, which is still queued when the next period ends.
    if (handed.size() != 3) notifications.pump_pending = false;
    // Returning false ends the loop with the fourth pass. This also keeps the wait hook from
    // reading past its five entries.
    return handed.size() < 4;
  };
  run_notification_pump(notifications, clock, std::move(hooks));
  // The skipped period's time goes to the pass after it: 250 + 250.
  EXPECT_EQ(handed, (std::vector<std::uint64_t>{250, 1000, 260, 500}));
  EXPECT_EQ(wait, 5u);
}

// The elapsed time is unsigned, so a negative difference must become 0 and not wrap to a huge
// value that would use up the countdowns. 999 ms is below the cap and passes unchanged.
TEST(NotificationPumpLoop, ABackwardClockHandsZero) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(pass_elapsed_ms(now, now - std::chrono::milliseconds(5)), 0u);
  EXPECT_EQ(pass_elapsed_ms(now, now + std::chrono::milliseconds(999)), 999u);
}

}  // namespace
}  // namespace korvalen::desktop
