#include "window_process/expose_redraw.h"

// Last: Xlib's macros (None, Bool, Status) would trip the headers above.
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace korvalen::desktop {
namespace {

#ifdef GDK_WINDOWING_X11
// The server sends an expose as a run of rectangles; the last one has a count of 0.
GdkFilterReturn on_native_event(GdkXEvent* native, GdkEvent*, gpointer view) {
  const auto* event = static_cast<const XEvent*>(native);
  if (event->type == Expose && event->xexpose.count == 0) gtk_widget_queue_draw(GTK_WIDGET(view));
  return GDK_FILTER_CONTINUE;
}

void watch_exposes(GtkWidget* window, gpointer view) {
  GdkWindow* native = gtk_widget_get_window(window);
  if (native == nullptr || !GDK_IS_X11_WINDOW(native)) return;
  gdk_window_add_filter(native, &on_native_event, view);
}

void unwatch_exposes(GtkWidget* window, gpointer view) {
  if (GdkWindow* native = gtk_widget_get_window(window)) {
    gdk_window_remove_filter(native, &on_native_event, view);
  }
}
#endif

}  // namespace

void redraw_view_on_expose(GtkWidget* window, GtkWidget* view) {
#ifdef GDK_WINDOWING_X11
  // The view lives inside the window and goes with it.
  g_signal_connect(window, "realize", G_CALLBACK(&watch_exposes), view);
  g_signal_connect(window, "unrealize", G_CALLBACK(&unwatch_exposes), view);
  if (gtk_widget_get_realized(window)) watch_exposes(window, view);
#else
  (void)window;
  (void)view;
#endif
}

}  // namespace korvalen::desktop
