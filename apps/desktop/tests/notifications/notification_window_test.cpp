/*
 * Checks the notification window from its fixed definition and its placement on a monitor to what
 * closing or destroying it does to the notice store. The definition and placement tests compare
 * plain return values, while the focus test needs a real GTK display and runs in a child process.
 * The event tests share one store between the fixture and the handlers: notices are posted, a
 * window event is handled, then the records and the revision are read back.
 */
#include "notifications/notification_window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "../support/gtk_child.h"
#include "notifications/notice_store.h"
#include "notifications/notification_commands.h"

namespace korvalen::desktop {
namespace {

TEST(NotificationWindow, IsAnUndecoratedToastWindowThatNeverTakesTheFocus) {
  const WindowDefinition window = notifications_window_definition();
  EXPECT_EQ(window.label, "notifications");
  EXPECT_EQ(window.url, "index.html?notifications=1");
  EXPECT_EQ(window.title, "Korvalen Notifications");
  EXPECT_EQ(window.width, 472);
  EXPECT_EQ(window.height, 480);
  EXPECT_FALSE(window.resizable);
  EXPECT_FALSE(window.visible);
  EXPECT_FALSE(window.decorations);
  EXPECT_TRUE(window.transparent);
  EXPECT_TRUE(window.always_on_top);
  EXPECT_FALSE(window.focus);
  EXPECT_TRUE(window.skip_taskbar);
  EXPECT_FALSE(window.shadow);
}

// The origin is in physical pixels and the size in logical ones. For 1280 pixels at scale 2 the
// logical width is 640, less 32 gives 608, capped at 472; x is (1280 - 472 * 2) / 2 = 168 and y is
// 16 * 2 = 32. On the monitor 200 wide, 168 is raised to 240, so x is 1920 + (200 - 240) / 2 =
// 1900, left of the monitor's own edge.
TEST(NotificationWindow, SitsCentredAtTheTopOfTheWorkArea) {
  const struct {
    MonitorArea area;
    WindowPlacement expected;
  } cases[] = {
      // 640 physical pixels at scale 2: 320 - 32 logical pixels wide.
      {{0, 0, 640, 800, 2.0}, {32, 32, 288, 480}},
      {{0, 0, 1280, 800, 2.0}, {168, 32, 472, 480}},
      {{0, 0, 1280, 800, 1.0}, {404, 16, 472, 480}},
      // A narrow monitor gives the smallest width; a second monitor keeps its origin.
      {{1920, 30, 200, 600, 1.0}, {1900, 46, 240, 480}},
      {{0, 0, 1000, 700, 1.5}, {146, 24, 472, 480}},
  };
  for (const auto& c : cases) {
    const WindowPlacement placement = notifications_window_placement(c.area);
    EXPECT_EQ(placement.x, c.expected.x) << c.area.width << "@" << c.area.scale_factor;
    EXPECT_EQ(placement.y, c.expected.y);
    EXPECT_DOUBLE_EQ(placement.width, c.expected.width);
    EXPECT_DOUBLE_EQ(placement.height, c.expected.height);
  }
}

// On a real display: visible is not enough, the main window must have the focus to count as
// shown; a window that lost it to another one is away although it stays visible.
int shown_follows_the_focus() {
  using testing::iterate_until;
  const auto created = testing::test_shell();
  if (!created) return 10;
  WindowShell& shell = *created;
  WindowDefinition main;
  main.label = std::string(kMainWindow);
  main.title = "Korvalen";
  if (!shell.open_window(main)) return 11;
  if (!iterate_until([&] { return main_window_shown(shell); })) return 1;

  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(other);
  gtk_window_present(GTK_WINDOW(other));
  // Focus moves through the event loop some time after the present call, so the change is waited
  // for rather than read at once.
  if (!iterate_until([&] { return !main_window_shown(shell); })) return 2;
  if (!shell.is_visible(kMainWindow).value_or(false)) return 3;

  if (!shell.present_window(kMainWindow)) return 12;
  if (!iterate_until([&] { return main_window_shown(shell); })) return 4;
  if (!shell.hide_window(kMainWindow)) return 13;
  // Read without waiting: a hidden window must stop counting as shown as soon as the hide call
  // returns.
  if (main_window_shown(shell)) return 5;
  gtk_widget_destroy(other);
  return 0;
}

TEST(NotificationWindow, TheMainWindowIsShownOnlyWhileVisibleAndFocused) {
  KV_EXPECT_IN_GTK_CHILD(&shown_follows_the_focus);
}

class NotificationWindowEvents : public ::testing::Test {
 protected:
  // The app gets the same shared object the fixture holds, so a test sees what the handlers
  // change.
  void SetUp() override { app_.manage(notifications_); }

  std::string post(NoticeKind kind, std::string code) {
    // The copy must be taken first, since the code is moved away in the call below.
    const std::string source = code;
    return insert_notice(*notifications_->store.lock(), make_notice(kind, std::move(code), source),
                         1'700'000'000'000);
  }

  App app_;
  std::shared_ptr<Notifications> notifications_ = std::make_shared<Notifications>();
};

TEST_F(NotificationWindowEvents, ClosingTheNotificationWindowDismissesWhatItShowedAndHidesIt) {
  post(NoticeKind::Info, "a.one");
  post(NoticeKind::Info, "a.two");
  post(NoticeKind::Info, "a.three");  // the two newest are shown
  std::uint64_t revision = 0;
  {
    // The guard ends with this block, because the handler has to reach the same store.
    auto store = notifications_->store.lock();
    store->display_window = kNotificationsWindow;
    revision = store->revision;
  }
  EXPECT_TRUE(handle_window_close(app_, kNotificationsWindow));
  auto store = notifications_->store.lock();
  EXPECT_TRUE(store->records[0].dismissed);
  EXPECT_TRUE(store->records[1].dismissed);
  EXPECT_FALSE(store->records[2].dismissed);  // it was waiting, not shown
  // Two records were dismissed, yet the revision rises by one for the whole close.
  EXPECT_EQ(store->revision, revision + 1);
}

TEST_F(NotificationWindowEvents, ClosingItWhileItShowsNothingChangesNothing) {
  post(NoticeKind::Info, "a.one");
  const std::uint64_t revision = notifications_->store.lock()->revision;
  // The close still counts as handled, which is what true means here, although no notice changes.
  EXPECT_TRUE(handle_window_close(app_, kNotificationsWindow));  // display_window is empty
  EXPECT_FALSE(notifications_->store.lock()->records[0].dismissed);
  EXPECT_EQ(notifications_->store.lock()->revision, revision);
  // The main window is left to the shell.
  EXPECT_FALSE(handle_window_close(app_, kMainWindow));
}

TEST_F(NotificationWindowEvents, ADestroyedWindowIsNoLongerReady) {
  notifications_->store.lock()->ready_windows = {"main", "notifications"};
  handle_window_destroyed(app_, kMainWindow);
  EXPECT_EQ(notifications_->store.lock()->ready_windows, std::set<std::string>{"notifications"});
}

}  // namespace
}  // namespace korvalen::desktop
