#pragma once

#include <gtk/gtk.h>

namespace korvalen::desktop {

// X11 without a compositing manager: an area of `window` that another window uncovers is drawn
// again by the toolkit, but a web view whose page is composited repaints only what its page
// changed, and the uncovered area would stay blank. Once the window is realized, every expose
// of it draws the whole of `view` again. Does nothing on other displays.
void redraw_view_on_expose(GtkWidget* window, GtkWidget* view);

}  // namespace korvalen::desktop
