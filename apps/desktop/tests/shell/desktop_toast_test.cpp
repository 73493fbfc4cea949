// System toasts against a real private session bus (dbus-daemon with a temporary
// configuration) and a small notification server of the test's own, registered as
// org.freedesktop.Notifications: the toast call carries the texts, and a failing or missing
// server makes the notification pump fall back to the notification window.

#include "shell/desktop_toast.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <thread>

#include "../support/private_bus.h"
#include "../support/shell_test_support.h"
#include "notifications/notification_pump.h"

namespace korvalen::desktop {
namespace {

using namespace std::chrono_literals;

using testing::PrivateBus;

struct ReceivedToast {
  std::string app_name;
  std::string summary;
  std::string body;
  std::optional<std::string> sound;
};

// org.freedesktop.Notifications on its own connection and main context, served by a thread.
class FakeNotificationServer {
 public:
  FakeNotificationServer(const std::string& address, bool fail) : fail_(fail) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    context_ = g_main_context_new();
    info_ = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable = {
        &FakeNotificationServer::on_call, nullptr, nullptr, {}};
    g_main_context_push_thread_default(context_);
    registration_ =
        g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                          info_->interfaces[0], &vtable, this, nullptr, nullptr);
    g_main_context_pop_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
    if (owned == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    guint32 outcome = 0;
    g_variant_get(owned, "(u)", &outcome);
    EXPECT_EQ(outcome, 1u);  // primary owner
    g_variant_unref(owned);
  }

  ~FakeNotificationServer() {
    if (connection_ == nullptr) return;
    g_dbus_connection_unregister_object(connection_, registration_);
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_dbus_node_info_unref(info_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_main_context_unref(context_);
  }

  std::vector<ReceivedToast> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  static constexpr const char* kInterface =
      "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
      "<arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
      "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method></interface></node>";

  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeNotificationServer*>(data);
    ReceivedToast toast;
    const char* app_name = nullptr;
    const char* summary = nullptr;
    const char* body = nullptr;
    GVariant* hints = nullptr;
    g_variant_get(parameters, "(&su&s&s&s^a&s@a{sv}i)", &app_name, nullptr, nullptr, &summary,
                  &body, nullptr, &hints, nullptr);
    toast.app_name = app_name;
    toast.summary = summary;
    toast.body = body;
    const char* sound = nullptr;
    if (g_variant_lookup(hints, "sound-name", "&s", &sound)) toast.sound = sound;
    g_variant_unref(hints);
    {
      std::lock_guard lock(self->mutex_);
      self->received_.push_back(toast);
    }
    if (self->fail_ || std::string_view(method) != "Notify") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "refused");
    } else {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
    }
  }

  bool fail_;
  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<ReceivedToast> received_;
};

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
  FakeNotificationServer server(bus_->address(), false);
  DesktopToast toast(bus_->address(), 60s);
  ASSERT_TRUE(toast.show(notification_toast("en", true)));
  EXPECT_TRUE(toast.show(notification_toast("zh", false)));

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
  EXPECT_FALSE(toast.show(notification_toast("en", false)));  // nobody owns the name
  {
    FakeNotificationServer server(bus_->address(), true);
    EXPECT_FALSE(toast.show(notification_toast("en", false)));
    EXPECT_EQ(server.received().size(), 1u);
  }
  FakeNotificationServer server(bus_->address(), false);
  EXPECT_TRUE(toast.show(notification_toast("en", false)));
}

TEST(DesktopToast, NoBusIsAToastNotShown) {
  testing::TempDir dir;
  DesktopToast toast("unix:path=" + (dir.path() / "no-bus").string());
  EXPECT_FALSE(toast.show(notification_toast("en", false)));
}

// A pass of the pump with the real toast: the notification window is built only when the
// desktop does not take the toast.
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
  bool show_toast(const ToastRequest& request) override { return toast_.show(request); }
  std::optional<std::string> ui_language() override { return "en"; }

 private:
  DesktopToast& toast_;
};

TEST_F(DesktopToastTest, OnlyAToastTheDesktopRefusedBuildsTheNotificationWindow) {
  for (const bool server_fails : {false, true}) {
    FakeNotificationServer server(bus_->address(), server_fails);
    testing::ManualClock clock;
    Notifications notifications(clock);
    NotificationPump pump(notifications);
    insert_notice(*notifications.store.lock(),
                  make_notice(NoticeKind::Error, "core.crashed", "core"), clock.unix_millis());
    DesktopToast toast(bus_->address(), 60s);
    ToastingDisplay display(toast);
    pump.dispatch(display, 250);
    EXPECT_EQ(display.builds, server_fails ? 1 : 0) << server_fails;
    EXPECT_EQ(server.received().size(), 1u);
    EXPECT_EQ(pump.toast_signature().has_value(), !server_fails);
  }
}

}  // namespace
}  // namespace korvalen::desktop
