#pragma once

// One D-Bus object of a test's fake service: its own connection to a private bus and its own
// main context served by a thread, the object registered at a path, then a well-known name
// owned. Methods and properties are answered on that thread.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace korvalen::desktop::testing {

// A connection of its own to the bus at `address`; null (and a test failure) when none.
inline GDBusConnection* connect_bus(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

class BusObject {
 public:
  // Serves the first interface of `xml` at `path` with `vtable` (its user data `data`), then
  // owns `name` (replacing an owner, as primary owner).
  BusObject(const std::string& address, const char* xml, const char* path,
            const GDBusInterfaceVTable* vtable, gpointer data, const char* name) {
    connection_ = connect_bus(address);
    if (connection_ == nullptr) return;
    context_ = g_main_context_new();
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    g_main_context_push_thread_default(context_);
    registration_ = g_dbus_connection_register_object(connection_, path, info_->interfaces[0],
                                                      vtable, data, nullptr, nullptr);
    g_main_context_pop_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
    GError* error = nullptr;
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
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
  ~BusObject() {
    stop();
    if (connection_ == nullptr) return;
    g_main_loop_unref(loop_);
    g_dbus_node_info_unref(info_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_main_context_unref(context_);
  }
  BusObject(const BusObject&) = delete;
  BusObject& operator=(const BusObject&) = delete;

  // Unregisters the object and ends the serving thread; afterwards the caller alone touches
  // what the handlers touched.
  void stop() {
    if (connection_ == nullptr || !thread_.joinable()) return;
    g_dbus_connection_unregister_object(connection_, registration_);
    // Quit from inside the loop: a quit called before the thread has entered g_main_loop_run
    // would be lost (run marks the loop running again) and the join would wait for ever.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    thread_.join();
  }

 private:
  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
  std::thread thread_;
};

}  // namespace korvalen::desktop::testing
