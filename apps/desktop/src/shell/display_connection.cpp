#include "shell/display_connection.h"

#include <gtk/gtk.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#include <wayland-client.h>
#endif
// Last: Xlib's macros (None, Bool, Status) would trip the headers above.
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace korvalen::desktop {
namespace {

// Above GDK's own event source (GDK_PRIORITY_EVENTS, the default priority): in the loop's
// iteration that sees the end, this watch is dispatched and GDK's source is not even checked.
constexpr int kWatchPriority = G_PRIORITY_HIGH;

struct Watch {
  GSource source;
  GPollFD poll;
#ifdef GDK_WINDOWING_WAYLAND
  wl_display* wayland = nullptr;  // libwayland may have seen the end first (a failed write)
#endif
};

struct Guard {
  std::function<void()> lost;
  GSource* gdk_events = nullptr;  // our reference to GDK's event source
  GSource* watch = nullptr;
  int fd = -1;  // the connection's descriptor while watched
  bool ended = false;
};

// Main thread only (Xlib calls its I/O error handler on the thread that used the connection,
// and only the main thread uses it).
Guard& guard() {
  static Guard* const the_guard = new Guard();
  return *the_guard;
}

gboolean tell_lost(gpointer) {
  if (auto lost = std::exchange(guard().lost, {})) lost();
  return G_SOURCE_REMOVE;
}

// From here on nothing reads the connection: GDK's source goes (without it GDK would read the
// end and exit), and the program hears of the loss from the loop, outside whatever GDK or Xlib
// call noticed it.
void connection_ended() {
  Guard& state = guard();
  if (state.ended) return;
  state.ended = true;
  for (GSource** source : {&state.gdk_events, &state.watch}) {
    if (*source == nullptr) continue;
    g_source_destroy(*source);
    g_source_unref(*source);
    *source = nullptr;
  }
  g_idle_add_full(kWatchPriority, &tell_lost, nullptr, nullptr);
}

// The peer has closed its end, even while events it sent before are still to be read: whichever
// client of the display reads its end first, the others must not take the display as alive.
constexpr gushort kPeerClosed = POLLRDHUP;

// The connection has ended when the socket says so, or when it reads as at its end.
bool reads_as_ended(int fd, gushort revents) {
  if ((revents & (G_IO_HUP | G_IO_ERR | G_IO_NVAL | kPeerClosed)) != 0) return true;
  if ((revents & G_IO_IN) == 0) return false;
  char byte = 0;
  const ssize_t read = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return read == 0 ||
         (read < 0 && (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN));
}

// The same, asked now without waiting.
bool has_ended(int fd) {
  pollfd now{fd, static_cast<short>(POLLIN | kPeerClosed), 0};
  if (::poll(&now, 1, 0) <= 0) return false;
  return reads_as_ended(fd, static_cast<gushort>(now.revents));
}

// Asked before every pass of the loop, ahead of GDK's source: GDK's Wayland source flushes the
// requests queued since the last pass in its own prepare step and ends the process when that
// fails, so a connection that ended while the process was busy is reported before it gets there
// (this source being ready, sources of a lower priority are not even prepared).
// libwayland has ended the connection on its side: GDK would end the process at its next
// flush or read.
bool wayland_failed(const Watch& watch) {
#ifdef GDK_WINDOWING_WAYLAND
  return watch.wayland != nullptr && wl_display_get_error(watch.wayland) != 0;
#else
  (void)watch;
  return false;
#endif
}

gboolean watch_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  const auto& watch = *reinterpret_cast<Watch*>(source);
  return wayland_failed(watch) || has_ended(watch.poll.fd) ? TRUE : FALSE;
}

gboolean watch_check(GSource* source) {
  const auto& watch = *reinterpret_cast<Watch*>(source);
  return wayland_failed(watch) || reads_as_ended(watch.poll.fd, watch.poll.revents) ? TRUE
                                                                                     : FALSE;
}

gboolean watch_dispatch(GSource*, GSourceFunc, gpointer) {
  connection_ended();
  return G_SOURCE_REMOVE;
}

GSourceFuncs watch_funcs = {&watch_prepare, &watch_check, &watch_dispatch, nullptr, nullptr,
                            nullptr};

// GDK's event source for the display, by the name GDK gives it ("GDK X11 Event source (:0)",
// "GDK Wayland Event source (wayland-0)"); GLib offers no other way to find it. Looked for right
// after GTK has opened the display, when it is among the first sources made.
GSource* find_gdk_event_source() {
  const guint next = g_idle_add([](gpointer) { return G_SOURCE_REMOVE; }, nullptr);
  g_source_remove(next);
  for (guint id = 1; id < next; ++id) {
    GSource* source = g_main_context_find_source_by_id(nullptr, id);
    const char* name = source != nullptr ? g_source_get_name(source) : nullptr;
    if (name != nullptr && g_str_has_prefix(name, "GDK ") &&
        std::strstr(name, "Event source") != nullptr) {
      return g_source_ref(source);
    }
  }
  return nullptr;
}

#ifdef GDK_WINDOWING_X11
// Xlib calls this when a request or a read fails on a connection that has ended; GDK's own
// handler would end the process.
int on_x_io_error(Display*) {
  connection_ended();
  return 0;
}

// After the handler above Xlib would exit: the program ends in its own time instead, and Xlib
// refuses every further call on the connection.
void on_x_io_error_exit(Display*, void*) {}
#endif

// The descriptor of the display's connection, or -1 for a kind of display not known here.
int connection_descriptor(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) {
    Display* xdisplay = gdk_x11_display_get_xdisplay(display);
    XSetIOErrorHandler(&on_x_io_error);
    XSetIOErrorExitHandler(xdisplay, &on_x_io_error_exit, nullptr);
    return XConnectionNumber(xdisplay);
  }
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    return wl_display_get_fd(gdk_wayland_display_get_wl_display(display));
  }
#endif
  return -1;
}

}  // namespace

DisplayConnectionWatch::DisplayConnectionWatch(std::function<void()> lost) {
  Guard& state = guard();
  state.lost = std::move(lost);
  if (state.watch != nullptr || state.ended) {
    watching_ = state.watch != nullptr;
    return;
  }
  GdkDisplay* display = gdk_display_get_default();
  const int fd = display != nullptr ? connection_descriptor(display) : -1;
  if (fd < 0) return;
  state.gdk_events = find_gdk_event_source();
  GSource* source = g_source_new(&watch_funcs, sizeof(Watch));
  auto* watch = reinterpret_cast<Watch*>(source);
  watch->poll.fd = fd;
  watch->poll.events = G_IO_IN | G_IO_HUP | G_IO_ERR | kPeerClosed;
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) watch->wayland = gdk_wayland_display_get_wl_display(display);
#endif
  g_source_add_poll(source, &watch->poll);
  g_source_set_priority(source, kWatchPriority);
  g_source_set_name(source, "korvalen display connection watch");
  g_source_attach(source, nullptr);
  state.watch = source;
  state.fd = fd;
  watching_ = true;
}

DisplayConnectionWatch::~DisplayConnectionWatch() { guard().lost = {}; }

bool display_connection_lost() { return guard().ended; }

bool display_connection_reads_as_alive() {
  const Guard& state = guard();
  return !state.ended && state.fd >= 0 && !has_ended(state.fd);
}

void take_display_connection_as_lost() { connection_ended(); }

}  // namespace korvalen::desktop
