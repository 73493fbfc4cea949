#include "tray/tray_icon.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator-enum-types.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "shell/window_shell.h"

namespace korvalen::desktop {

extern const unsigned char kEmbeddedIconPng[];
extern const std::size_t kEmbeddedIconPngSize;

namespace {

constexpr const char* kIndicatorId = "korvalen";
constexpr const char* kItemIdKey = "korvalen-item-id";
// How long a new indicator may take to register with the tray host before it is made again,
// doubled after each attempt; after the last attempt the indicator is left as it is.
constexpr guint kFirstRegistrationGraceMs = 5000;
constexpr int kRegistrationAttempts = 5;

// An indicator without the library's GTK status icon fallback, which it makes when the host
// refuses the icon or goes away: the tray shows its icon through a StatusNotifier host only (an
// indicator is made once a host is there, and made again when one did not take it), a status
// icon cannot exist under Wayland, and the library's fallback reads past the end of the icon
// theme's search path when the icon's own folder is not on it.
GType korvalen_indicator_type() {
  static const GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "KorvalenIndicator", sizeof(AppIndicatorClass),
      [](gpointer klass, gpointer) {
        auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
        indicator_class->fallback = nullptr;
        indicator_class->unfallback = nullptr;
      },
      sizeof(AppIndicator), nullptr, GTypeFlags{});
  return type;
}

AppIndicator* new_indicator(const char* id, const char* icon_theme_path) {
  auto* categories =
      static_cast<GEnumClass*>(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
  const GEnumValue* category =
      g_enum_get_value(categories, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  auto* indicator = static_cast<AppIndicator*>(
      g_object_new(korvalen_indicator_type(), "id", id, "category", category->value_nick,
                   "icon-name", kIconName.data(), "icon-theme-path", icon_theme_path, nullptr));
  g_type_class_unref(categories);
  return indicator;
}

bool write_icon_file(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return false;
  const auto file = dir / (std::string(kIconName) + ".png");
  const auto temporary = dir / (std::string(kIconName) + ".png.tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(kEmbeddedIconPng),
              static_cast<std::streamsize>(kEmbeddedIconPngSize));
    if (!out) return false;
  }
  std::filesystem::rename(temporary, file, error);
  return !error;
}

class IndicatorTray final : public TrayIcon {
 public:
  explicit IndicatorTray(TrayMenuHandler handler) : handler_(std::move(handler)) {}
  ~IndicatorTray() override {
    if (cancellable_ != nullptr) {
      g_cancellable_cancel(cancellable_);
      g_object_unref(cancellable_);
    }
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    drop_indicator();
    release_menu();
  }

  bool start(const std::string& icon_dir) {
    icon_dir_ = icon_dir;
    // The indicator library cannot live without a session bus (it crashes in its own idle
    // callback), and an icon is shown through a StatusNotifier host only: the indicator is made
    // once a host is there (which needs the bus); the main thread never waits.
    cancellable_ = g_cancellable_new();
    g_bus_get(G_BUS_TYPE_SESSION, cancellable_, &IndicatorTray::on_bus_ready, this);
    watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kStatusNotifierWatcher.data(),
                              G_BUS_NAME_WATCHER_FLAGS_NONE, &IndicatorTray::on_host_appeared,
                              &IndicatorTray::on_host_vanished, this, nullptr);
    return true;
  }

  void set_menu(const std::vector<TrayMenuEntry>& model) override {
    model_ = model;
    if (indicator_ == nullptr) return;
    GtkWidget* menu = gtk_menu_new();
    for (const TrayMenuEntry& entry : model) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_item(entry));
    }
    gtk_widget_show_all(menu);
    // Our own reference: the indicator drops its reference to the menu it replaces, and the
    // replaced menu must still be there to be destroyed (its toplevel keeps it otherwise).
    g_object_ref_sink(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    release_menu();
    menu_ = menu;
  }

 private:
  static void on_bus_ready(GObject*, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_finish(result, &error);
    if (connection == nullptr) {
      // A cancel means the tray is gone: nothing to say.
      if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        std::fprintf(stderr, "no tray icon: the session bus is not reachable: %s\n", error->message);
      }
      g_error_free(error);
      return;
    }
    g_object_unref(connection);
  }

  void create_indicator() {
    if (indicator_ != nullptr) return;
    const bool written = !icon_dir_.empty() && write_icon_file(icon_dir_);
    // A remade indicator takes an id of its own: the item of the one it replaces may stay on
    // the bus, at the object path its id gives (see watch_registration), and the new item
    // could not be put there.
    const std::string id = remade_ == 0 ? std::string(kIndicatorId)
                                        : std::string(kIndicatorId) + "-" + std::to_string(remade_);
    indicator_ = new_indicator(id.c_str(), written ? icon_dir_.c_str() : nullptr);
    if (indicator_ == nullptr) return;
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(&IndicatorTray::on_connection_changed), this);
    app_indicator_set_title(indicator_, kTrayTooltip.data());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    // Assigning the menu to itself in set_menu leaves it as it is.
    if (model_) set_menu(*model_);
    watch_registration();
  }

  // The indicator library watches for the host and fetches the session bus at the same time; when
  // the host is seen first, it talks to it on a connection it does not have yet, never registers,
  // and keeps a reference to itself that is never given back, so that its item stays on the bus.
  // An indicator that has not registered within its grace while the host is there is therefore
  // hidden, let go, and made again under another id.
  void watch_registration() {
    if (registration_check_ != 0 || attempts_ >= kRegistrationAttempts) return;
    const guint grace = kFirstRegistrationGraceMs << attempts_;
    ++attempts_;
    registration_check_ = g_timeout_add(grace, &IndicatorTray::on_registration_check, this);
  }

  static gboolean on_registration_check(gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    self->registration_check_ = 0;
    if (self->registered_ || !self->host_available_.load() || self->indicator_ == nullptr) {
      return G_SOURCE_REMOVE;
    }
    std::fputs("the tray icon did not register with the tray host; making it again\n", stderr);
    self->drop_indicator();
    ++self->remade_;
    self->create_indicator();
    return G_SOURCE_REMOVE;
  }

  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    self->registered_ = connected != FALSE;
    if (self->registered_) self->attempts_ = 0;
  }

  void drop_indicator() {
    if (registration_check_ != 0) {
      g_source_remove(registration_check_);
      registration_check_ = 0;
    }
    if (indicator_ == nullptr) return;
    g_signal_handlers_disconnect_by_data(indicator_, this);
    // Hidden first: an indicator the library still holds may register later, when the host
    // comes back.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
    registered_ = false;
  }

  void release_menu() {
    if (menu_ == nullptr) return;
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    menu_ = nullptr;
  }

  GtkWidget* build_item(const TrayMenuEntry& entry) {
    if (entry.type == TrayMenuEntry::Type::Separator) return gtk_separator_menu_item_new();
    const std::string label = escape_menu_label(entry.label);
    if (entry.type == TrayMenuEntry::Type::Submenu) {
      GtkWidget* item = gtk_menu_item_new_with_mnemonic(label.c_str());
      GtkWidget* children = gtk_menu_new();
      for (const TrayMenuEntry& child : entry.children) {
        gtk_menu_shell_append(GTK_MENU_SHELL(children), build_item(child));
      }
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), children);
      return item;
    }
    GtkWidget* item = entry.checked ? gtk_check_menu_item_new_with_mnemonic(label.c_str())
                                    : gtk_menu_item_new_with_mnemonic(label.c_str());
    if (entry.checked) {
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), *entry.checked);
    }
    gtk_widget_set_sensitive(item, entry.enabled);
    g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
    // Connected after the check state is set: only a click activates an item.
    g_signal_connect(item, "activate", G_CALLBACK(&IndicatorTray::on_activate), this);
    return item;
  }

  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
    if (id != nullptr && self->handler_) self->handler_(id);
  }
  static void on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    self->host_available_.store(true);
    self->create_indicator();
  }
  static void on_host_vanished(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<IndicatorTray*>(data)->host_available_.store(false);
  }

  TrayMenuHandler handler_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  guint watch_ = 0;
  GCancellable* cancellable_ = nullptr;
  std::string icon_dir_;
  // The last menu asked for.
  std::optional<std::vector<TrayMenuEntry>> model_;
  // Whether the indicator is registered with the host; the grace timer of its registration; the
  // registrations waited for since the last one that was taken; the indicators made again.
  bool registered_ = false;
  guint registration_check_ = 0;
  int attempts_ = 0;
  int remade_ = 0;
};

}  // namespace

std::string escape_menu_label(std::string_view label) {
  std::string escaped;
  escaped.reserve(label.size());
  for (const char c : label) {
    escaped += c;
    if (c == '_') escaped += '_';
  }
  return escaped;
}

std::string_view embedded_icon_png() {
  return {reinterpret_cast<const char*>(kEmbeddedIconPng), kEmbeddedIconPngSize};
}

Result<std::shared_ptr<TrayIcon>, std::string> create_tray_icon(
    const std::vector<TrayMenuEntry>& model, TrayMenuHandler handler,
    const std::string& icon_dir) {
  auto tray = std::make_shared<IndicatorTray>(std::move(handler));
  if (!tray->start(icon_dir)) return unexpected(std::string("the tray icon could not be created"));
  tray->set_menu(model);
  return std::shared_ptr<TrayIcon>(std::move(tray));
}

void refresh_tray(App& app) {
  const auto state = app.state<AppState>();
  if (!state) return;
  std::shared_ptr<TrayIcon> icon = *state->tray.lock();
  if (!icon) return;
  std::vector<TrayMenuEntry> model = build_tray_model(read_tray_inputs(*state));
  const auto channel = app.state<ShellChannel>();
  if (!channel) return;
  (void)channel->post([icon = std::move(icon), model = std::move(model)] { icon->set_menu(model); });
}

bool tray_host_available(App& app) {
  const auto state = app.state<AppState>();
  if (!state) return false;
  const std::shared_ptr<TrayIcon> icon = *state->tray.lock();
  return icon && icon->host_available();
}

}  // namespace korvalen::desktop
