/*
 * Records each Notify call it gets and then answers it as the test chose at construction. Calls
 * arrive in on_call on the thread that serves the bus object, while the test reads copies through
 * received(), so the list of toasts is the state the two share under the mutex. Unanswered calls
 * are kept until the destructor, which stops serving before it fails them.
 */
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

#include "bus_object.h"
#include "private_bus.h"

namespace korvalen::desktop::testing {

struct ReceivedToast {
  std::string app_name;
  std::string summary;
  std::string body;
  // Empty when the hints hold no "sound-name" entry of string type.
  std::optional<std::string> sound;
};

enum class ServerAnswer { Shown, Refused, Never };

// org.freedesktop.Notifications on its own connection and main context, served by a thread.
class FakeNotificationServer {
 public:
  FakeNotificationServer(const std::string& address, ServerAnswer answer)
      : answer_(answer),
        object_(address, kInterface, "/org/freedesktop/Notifications", &kVtable, this,
                "org.freedesktop.Notifications") {}

  // Stopping comes first because held_ has no lock of its own. Returning an error also releases
  // the invocation, so with Never and two toasts both callers get "gone" here.
  ~FakeNotificationServer() {
    object_.stop();
    for (GDBusMethodInvocation* held : held_) {
      g_dbus_method_invocation_return_dbus_error(held, "org.freedesktop.DBus.Error.Failed", "gone");
    }
  }

  std::vector<ReceivedToast> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  // The in arguments add up to (susssasa{sv}i), which the format string in on_call has to match; a
  // change to one needs the same change in the other.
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
    // The & strings are borrowed from `parameters` and are copied into the toast before any reply
    // releases the invocation. The @ hands over a reference to the hints, and the nulls skip
    // unwanted values.
    g_variant_get(parameters, "(&su&s&s&s^a&s@a{sv}i)", &app_name, nullptr, nullptr, &summary,
                  &body, nullptr, &hints, nullptr);
    toast.app_name = app_name;
    toast.summary = summary;
    toast.body = body;
    const char* sound = nullptr;
    // `sound` points into the hints, so it is copied before they are released.
    if (g_variant_lookup(hints, "sound-name", "&s", &sound)) toast.sound = sound;
    g_variant_unref(hints);
    {
      // Recorded before the answer, so a caller that has its reply finds the toast in received(),
      // refused ones included.
      std::lock_guard lock(self->mutex_);
      self->received_.push_back(toast);
    }
    if (self->answer_ == ServerAnswer::Never) {
      self->held_.push_back(invocation);  // the server thread alone touches it until the end
    } else if (self->answer_ == ServerAnswer::Refused || std::string_view(method) != "Notify") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "refused");
    } else {
      // Every accepted toast gets the same id, 7.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
    }
  }

  static constexpr GDBusInterfaceVTable kVtable = {&FakeNotificationServer::on_call, nullptr,
                                                  nullptr, {}};

  ServerAnswer answer_;
  std::mutex mutex_;
  std::vector<ReceivedToast> received_;
  std::vector<GDBusMethodInvocation*> held_;
  BusObject object_;  // last: it serves the members above
};

}  // namespace korvalen::desktop::testing
