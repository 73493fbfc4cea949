#pragma once

// A tray host of the test's own on a private session bus: org.kde.StatusNotifierWatcher that
// records the items registering with it, on its own connection and main context, served by a
// thread; and a client that reads an item's menu over com.canonical.dbusmenu and clicks it.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bus_object.h"

namespace korvalen::desktop::testing {

struct RegisteredItem {
  std::string bus_name;     // the item's unique name on the bus
  std::string object_path;  // where its StatusNotifierItem lives
};

class FakeStatusNotifierWatcher {
 public:
  // The first `refusals` registrations are answered with an error, as a host that cannot take
  // an item does.
  explicit FakeStatusNotifierWatcher(const std::string& address, int refusals = 0)
      : refusals_(refusals),
        object_(address, kInterface, "/StatusNotifierWatcher", &kVtable, this,
                "org.kde.StatusNotifierWatcher") {}

  // The item last registered, once one was taken.
  std::optional<RegisteredItem> item() {
    std::lock_guard lock(mutex_);
    return item_;
  }
  int refused() {
    std::lock_guard lock(mutex_);
    return refused_;
  }

 private:
  static constexpr const char* kInterface =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "</interface></node>";

  static void on_call(GDBusConnection*, const char* sender, const char*, const char*,
                      const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakeStatusNotifierWatcher*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      std::lock_guard lock(self->mutex_);
      if (self->refused_ < self->refusals_) {
        ++self->refused_;
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                   "the host takes no item now");
        return;
      }
      // An item names its object path (or its bus name, then at the default path).
      const std::string text = service;
      self->item_ = text.starts_with("/") ? RegisteredItem{sender, text}
                                          : RegisteredItem{text, "/StatusNotifierItem"};
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*,
                          const char* property, GError**, gpointer) {
    const std::string_view name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  static constexpr GDBusInterfaceVTable kVtable = {&FakeStatusNotifierWatcher::on_call,
                                                  &FakeStatusNotifierWatcher::on_get, nullptr, {}};

  std::mutex mutex_;
  std::optional<RegisteredItem> item_;
  const int refusals_;
  int refused_ = 0;
  BusObject object_;  // last: it serves the members above
};

// One entry of a dbusmenu layout.
struct MenuNode {
  int id = 0;
  std::string type;   // "separator" or empty
  std::string label;  // as sent, mnemonic underscores included
  bool enabled = true;
  int toggle_state = -1;  // -1: not a check item
  std::vector<MenuNode> children;
};

inline MenuNode parse_menu_node(GVariant* node) {
  MenuNode parsed;
  gint32 id = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
  parsed.id = id;
  const char* text = nullptr;
  if (g_variant_lookup(properties, "label", "&s", &text)) parsed.label = text;
  if (g_variant_lookup(properties, "type", "&s", &text)) parsed.type = text;
  gboolean enabled = TRUE;
  if (g_variant_lookup(properties, "enabled", "b", &enabled)) parsed.enabled = enabled;
  gint32 toggle = -1;
  if (g_variant_lookup(properties, "toggle-type", "&s", &text)) {
    parsed.toggle_state = g_variant_lookup(properties, "toggle-state", "i", &toggle) ? toggle : 0;
  }
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  while (g_variant_iter_next(&iter, "v", &child)) {
    parsed.children.push_back(parse_menu_node(child));
    g_variant_unref(child);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
  return parsed;
}

// Reads and clicks an item's menu; calls block, so they run on a thread of their own while the
// item's main context is iterated.
// The first item labelled `label` in the menu below `node` (itself included), or null.
inline const MenuNode* find_menu_item(const MenuNode& node, const std::string& label) {
  if (node.label == label) return &node;
  for (const MenuNode& child : node.children) {
    if (const MenuNode* found = find_menu_item(child, label)) return found;
  }
  return nullptr;
}

class DbusMenuClient {
 public:
  DbusMenuClient(const std::string& address, RegisteredItem item)
      : connection_(connect_bus(address)), item_(std::move(item)) {}
  ~DbusMenuClient() {
    if (connection_ != nullptr) g_object_unref(connection_);
  }

  // The menu's object path from the item's "Menu" property.
  std::optional<std::string> menu_path() {
    GVariant* reply = call(item_.object_path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (reply == nullptr) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string path = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return path;
  }
  std::optional<MenuNode> layout(const std::string& menu) {
    const gchar* const all_properties[] = {nullptr};
    GVariant* reply = call(menu, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, all_properties));
    if (reply == nullptr) return std::nullopt;
    GVariant* root = g_variant_get_child_value(reply, 1);
    MenuNode parsed = parse_menu_node(root);
    g_variant_unref(root);
    g_variant_unref(reply);
    return parsed;
  }
  bool click(const std::string& menu, int id) {
    GVariant* reply = call(menu, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (reply != nullptr) g_variant_unref(reply);
    return reply != nullptr;
  }

 private:
  GVariant* call(const std::string& path, const char* interface, const char* method,
                 GVariant* parameters) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, item_.bus_name.c_str(),
                                                  path.c_str(), interface, method, parameters,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                                  &error);
    if (reply == nullptr) {
      std::fprintf(stderr, "%s.%s: %s\n", interface, method, error->message);
      g_error_free(error);
    }
    return reply;
  }

  GDBusConnection* connection_;
  RegisteredItem item_;
};

}  // namespace korvalen::desktop::testing
