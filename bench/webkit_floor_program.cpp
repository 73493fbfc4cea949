// The floor of the desktop window: GTK 3 and WebKitGTK alone, one window of the main window's
// size showing one static page, and nothing else. Start-up and memory of korvalen-desktop are
// read against it. Ends on SIGTERM, as a desktop session ends it.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

// Text and a coloured block over the window, so that a painted page differs from an empty one.
constexpr const char* kPage =
    "<!doctype html><html><head><meta charset='utf-8'><title>Floor</title></head>"
    "<body style='font-family:sans-serif;margin:24px'>"
    "<h1>Floor window</h1><p>A static page in a web view, nothing more.</p>"
    "<div style='width:320px;height:120px;background:#3a6ea5'></div>"
    "<ul><li>One static page</li><li>No script</li><li>No images</li></ul>"
    "<p>The window has the size of the main window of the program read against it.</p>"
    "</body></html>";

gboolean quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 720);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGTERM, &quit, nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
