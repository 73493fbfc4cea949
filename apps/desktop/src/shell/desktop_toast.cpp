#include <gio/gio.h>

#include "shell/desktop_toast.h"

namespace korvalen::desktop {
namespace {

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";

}  // namespace

DesktopToast::DesktopToast(std::optional<std::string> bus_address,
                           std::chrono::milliseconds reply_timeout)
    : bus_address_(std::move(bus_address)), reply_timeout_(reply_timeout) {}

DesktopToast::~DesktopToast() {
  if (connection_ != nullptr) g_object_unref(connection_);
}

GDBusConnection* DesktopToast::connection() {
  if (connection_ != nullptr && g_dbus_connection_is_closed(connection_)) {
    g_object_unref(connection_);
    connection_ = nullptr;
  }
  if (connection_ != nullptr) return connection_;
  GError* error = nullptr;
  if (bus_address_) {
    connection_ = g_dbus_connection_new_for_address_sync(
        bus_address_->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  } else {
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  }
  if (error != nullptr) g_error_free(error);
  if (connection_ != nullptr) {
    // A bus that goes away must not take the program with it.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
  }
  return connection_;
}

bool DesktopToast::show(const ToastRequest& toast) {
  GDBusConnection* bus = connection();
  if (bus == nullptr) return false;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (toast.sound) {
    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(toast.sound->c_str()));
  }
  const std::string app_name(kToastAppName);
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout);
  // -1 leaves the display time to the server.
  GVariant* arguments =
      g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", toast.title.c_str(),
                    toast.body.c_str(), &actions, &hints, -1);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kServerName, kServerPath, kServerName, "Notify", arguments, G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(reply_timeout_.count()), nullptr, &error);
  if (error != nullptr) g_error_free(error);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace korvalen::desktop
