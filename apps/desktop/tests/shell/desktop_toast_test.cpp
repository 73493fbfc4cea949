// System toasts against a real private session bus (dbus-daemon with a temporary
// configuration) and a small notification server of the test's own, registered as
// org.freedesktop.Notifications: the toast call carries the texts; a failing, missing or hung
// server, or a bus that never answers, is a toast not shown, which makes the notification pump
// fall back to the notification window; and none of them holds up the thread's main loop.

#include "shell/desktop_toast.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <thread>

#include "../support/notification_server.h"
#include "../support/shell_test_support.h"
#include "notifications/notification_pump.h"

namespace korvalen::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeNotificationServer;
using testing::PrivateBus;
using testing::ServerAnswer;

// Runs this thread's main context until `done` holds; the deadline only guards a hang. A short
// ticker wakes the loop so that conditions set by other threads are seen.
template <typename Done>
bool run_until(Done done) {
  bool expired = false;
  const guint guard = g_timeout_add_seconds(
      60,
      [](gpointer flag) -> gboolean { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; },
      &expired);
  const guint ticker = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(ticker);
  if (!expired) g_source_remove(guard);
  return done();
}

// Raises the toast and runs the main loop until its answer.
std::optional<bool> answer_of(DesktopToast& toast, const ToastRequest& request) {
  auto answer = std::make_shared<std::optional<bool>>();
  toast.show(request, [answer](bool shown) { *answer = shown; });
  run_until([&] { return answer->has_value(); });
  return *answer;
}

class DesktopToastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(testing::kDbusDaemon, X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    bus_ = std::make_unique<PrivateBus>();
    ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon did not start";
  }

  std::unique_ptr<PrivateBus> bus_;
};

TEST_F(DesktopToastTest, TheServerReceivesTheTextsAndTheAppName) {
  FakeNotificationServer server(bus_->address(), ServerAnswer::Shown);
  DesktopToast toast(bus_->address(), 60s);
  ASSERT_EQ(answer_of(toast, notification_toast("en", true)), true);
  EXPECT_EQ(answer_of(toast, notification_toast("zh", false)), true);

  const auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].app_name, "Korvalen");
  EXPECT_EQ(received[0].summary, "New Korvalen notifications");
  EXPECT_EQ(received[0].body, "Open Korvalen to view details");
  EXPECT_EQ(received[0].sound, std::string(kErrorToastSound));
  EXPECT_EQ(received[1].summary, "Korvalen 有新通知");
  EXPECT_EQ(received[1].body, "打开 Korvalen 查看详情");
  EXPECT_FALSE(received[1].sound);
}

TEST_F(DesktopToastTest, ARefusingOrMissingServerIsAToastNotShown) {
  DesktopToast toast(bus_->address(), 60s);
  EXPECT_EQ(answer_of(toast, notification_toast("en", false)), false);  // nobody owns the name
  {
    FakeNotificationServer server(bus_->address(), ServerAnswer::Refused);
    EXPECT_EQ(answer_of(toast, notification_toast("en", false)), false);
    EXPECT_EQ(server.received().size(), 1u);
  }
  FakeNotificationServer server(bus_->address(), ServerAnswer::Shown);
  EXPECT_EQ(answer_of(toast, notification_toast("en", false)), true);
}

TEST_F(DesktopToastTest, AServerThatNeverAnswersHoldsNothingUpAndTheToastCountsAsFailed) {
  FakeNotificationServer server(bus_->address(), ServerAnswer::Never);
  DesktopToast toast(bus_->address(), 3s);
  auto answer = std::make_shared<std::optional<bool>>();
  toast.show(notification_toast("en", false), [answer](bool shown) { *answer = shown; });
  EXPECT_FALSE(answer->has_value());  // show() returned without waiting

  // The loop goes on turning while the server sits on the call.
  ASSERT_TRUE(run_until([&] { return !server.received().empty() || answer->has_value(); }));
  EXPECT_FALSE(answer->has_value());
  ASSERT_TRUE(run_until([&] { return answer->has_value(); }));
  EXPECT_EQ(*answer, false);
  EXPECT_EQ(server.received().size(), 1u);
}

// A socket that takes connections and never says a word, like a bus daemon that hangs.
class SilentSocket {
 public:
  SilentSocket() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir_.path() / "bus").string();
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    address_ = "unix:path=" + path;
  }
  ~SilentSocket() { ::close(fd_); }
  const std::string& address() const { return address_; }

 private:
  testing::TempDir dir_;
  int fd_ = -1;
  std::string address_;
};

TEST(DesktopToast, ABusThatNeverAnswersTheConnectionHoldsNothingUp) {
  SilentSocket bus;
  DesktopToast toast(bus.address(), 500ms);
  for (int attempt = 0; attempt < 2; ++attempt) {  // the second one connects afresh
    auto answer = std::make_shared<std::optional<bool>>();
    bool ran_meanwhile = false;
    toast.show(notification_toast("en", false), [answer](bool shown) { *answer = shown; });
    // Queued after the toast at a higher priority than any time-out: it runs first, and only a
    // loop that is not held up runs it at all before the answer.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          auto& [ran, answered] =
              *static_cast<std::pair<bool*, std::shared_ptr<std::optional<bool>>>*>(data);
          *ran = !answered->has_value();
          return G_SOURCE_REMOVE;
        },
        new std::pair<bool*, std::shared_ptr<std::optional<bool>>>(&ran_meanwhile, answer),
        [](gpointer data) {
          delete static_cast<std::pair<bool*, std::shared_ptr<std::optional<bool>>>*>(data);
        });
    ASSERT_TRUE(run_until([&] { return answer->has_value(); }));
    EXPECT_TRUE(ran_meanwhile) << attempt;
    EXPECT_EQ(*answer, false) << attempt;
  }
}

TEST(DesktopToast, NoBusIsAToastNotShown) {
  testing::TempDir dir;
  DesktopToast toast("unix:path=" + (dir.path() / "no-bus").string());
  EXPECT_EQ(answer_of(toast, notification_toast("en", false)), false);
}

TEST(DesktopToast, AnAnswerOutstandingWhenTheToastGoesIsDropped) {
  SilentSocket bus;
  bool answered = false;
  {
    DesktopToast toast(bus.address(), 200ms);
    toast.show(notification_toast("en", false), [&](bool) { answered = true; });
  }
  bool waited = false;
  g_timeout_add(
      400,
      [](gpointer flag) -> gboolean { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; },
      &waited);
  run_until([&] { return waited; });
  EXPECT_FALSE(answered);
}

// A pass of the pump with the real toast: the notification window is built only when the
// desktop does not take the toast, and the pass never waits for the desktop's answer.
class ToastingDisplay final : public NotificationDisplay {
 public:
  explicit ToastingDisplay(DesktopToast& toast) : toast_(toast) {}
  int builds = 0;
  bool main_window_shown() override { return false; }
  bool notifications_window_exists() override { return false; }
  bool notifications_window_visible() override { return false; }
  void position_notifications_window() override {}
  void show_notifications_window() override {}
  void hide_notifications_window() override {}
  void build_notifications_window() override { ++builds; }
  bool emit(std::string_view, std::string_view, const std::string&) override { return true; }
  void show_toast(const ToastRequest& request, std::function<void(bool)> answered) override {
    toast_.show(request, std::move(answered));
  }
  std::optional<std::string> ui_language() override { return "en"; }

 private:
  DesktopToast& toast_;
};

TEST_F(DesktopToastTest, OnlyAToastTheDesktopDidNotShowBuildsTheNotificationWindow) {
  for (const ServerAnswer answer :
       {ServerAnswer::Shown, ServerAnswer::Refused, ServerAnswer::Never}) {
    FakeNotificationServer server(bus_->address(), answer);
    testing::ManualClock clock;
    Notifications notifications(clock);
    NotificationPump pump(notifications);
    insert_notice(*notifications.store.lock(),
                  make_notice(NoticeKind::Error, "core.crashed", "core"), clock.unix_millis());
    DesktopToast toast(bus_->address(), 2s);
    ToastingDisplay display(toast);
    pump.dispatch(display, 250);
    EXPECT_TRUE(pump.toast_pending());  // the pass did not wait for the answer
    ASSERT_TRUE(run_until([&] { return !pump.toast_pending(); }));
    pump.dispatch(display, 250);
    const bool shown = answer == ServerAnswer::Shown;
    EXPECT_EQ(display.builds, shown ? 0 : 1) << static_cast<int>(answer);
    EXPECT_EQ(pump.toast_signature().has_value(), shown);
    if (shown) {
      EXPECT_FALSE(pump.toast_pending());
      EXPECT_EQ(server.received().size(), 1u);
    } else {  // a failed toast is raised again
      EXPECT_TRUE(run_until([&] { return server.received().size() == 2; }));
    }
  }
}

}  // namespace
}  // namespace korvalen::desktop
