#pragma once

// A small notification server of the test's own on a private session bus, registered as
// org.freedesktop.Notifications, which shows, refuses or never answers the toasts it receives.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "private_bus.h"

namespace korvalen::desktop::testing {

struct ReceivedToast {
  std::string app_name;
  std::string summary;
  std::string body;
  std::optional<std::string> sound;
};

enum class ServerAnswer { Shown, Refused, Never };

// org.freedesktop.Notifications on its own connection and main context, served by a thread.
class FakeNotificationServer {
 public:
  FakeNotificationServer(const std::string& address, ServerAnswer answer) : answer_(answer) {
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
    for (GDBusMethodInvocation* held : held_) {
      g_dbus_method_invocation_return_dbus_error(held, "org.freedesktop.DBus.Error.Failed", "gone");
    }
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
    if (self->answer_ == ServerAnswer::Never) {
      self->held_.push_back(invocation);  // the server thread alone touches it until the end
    } else if (self->answer_ == ServerAnswer::Refused || std::string_view(method) != "Notify") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "refused");
    } else {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
    }
  }

  ServerAnswer answer_;
  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<ReceivedToast> received_;
  std::vector<GDBusMethodInvocation*> held_;
};

}  // namespace korvalen::desktop::testing
