// The floor of korvalen-desktop with its main window released: GTK 3 with a tray icon
// (libayatana-appindicator3) and a small menu, no window and no web view. Ends on SIGTERM.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <initializer_list>

namespace {

gboolean quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // As the program does, the icon is made once the session bus has answered; the indicator
  // library keeps this shared connection.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_printerr("tray floor: no session bus: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  GtkWidget* menu = gtk_menu_new();
  for (const char* label : {"Open Window", "Quit"}) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label(label));
  }
  gtk_widget_show_all(menu);
  AppIndicator* indicator = app_indicator_new("korvalen-tray-floor", "network-workgroup",
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  g_unix_signal_add(SIGTERM, &quit, nullptr);
  gtk_main();
  g_object_unref(indicator);
  g_object_unref(bus);
  return 0;
}
