#include "shell/display_connection.h"

#include <gtk/gtk.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#include <wayland-client.h>
#endif
// Last: Xlib's macros (None, Bool, Status) would trip the headers above.
#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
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

// A server that runs answers at once, also on a loaded machine; one whose connection stays open
// this long without an answer is taken to run (hung, or slow beyond reason).
constexpr guint kAnswerLimitSeconds = 10;

// The one question in flight on the connection, and who waits for its answer.
struct Question {
  std::vector<std::function<void(DisplayServerAnswer)>> askers;
  bool answered = false;
  guint limit = 0;  // the source that ends the wait
#ifdef GDK_WINDOWING_WAYLAND
  // A wl_display.sync on a queue of our own: GDK reads the connection, and this queue is only
  // dispatched, never read, so GDK's reading is left alone.
  wl_event_queue* queue = nullptr;
  wl_display* wrapper = nullptr;
  wl_callback* callback = nullptr;
#endif
#ifdef GDK_WINDOWING_X11
  // An empty append to a property of a window of our own, whose PropertyNotify is the answer:
  // asked and answered without waiting, through GDK's own reading of the connection. Each
  // append brings one event, so a late answer to a question that went unanswered is told apart.
  Window window = 0;
  unsigned long asked = 0;
  unsigned long heard = 0;
#endif
};

struct Guard {
  std::function<void()> lost;
  GSource* gdk_events = nullptr;  // our reference to GDK's event source
  GSource* watch = nullptr;
  int fd = -1;  // the connection's descriptor while watched
  bool ended = false;
  Question question;
};

// Main thread only (Xlib calls its I/O error handler on the thread that used the connection,
// and only the main thread uses it).
Guard& guard() {
  static Guard* const the_guard = new Guard();
  return *the_guard;
}

// The question's answer goes to everyone who asked; what it used goes with it.
void finish_question(DisplayServerAnswer answer) {
  Question& question = guard().question;
  if (question.limit != 0) g_source_remove(question.limit);
  question.limit = 0;
  question.answered = false;
#ifdef GDK_WINDOWING_WAYLAND
  if (question.callback != nullptr) wl_callback_destroy(question.callback);
  if (question.wrapper != nullptr) wl_proxy_wrapper_destroy(question.wrapper);
  if (question.queue != nullptr) wl_event_queue_destroy(question.queue);
  question.callback = nullptr;
  question.wrapper = nullptr;
  question.queue = nullptr;
#endif
  for (auto& told : std::exchange(question.askers, {})) told(answer);
}

gboolean tell_lost(gpointer) {
  if (auto lost = std::exchange(guard().lost, {})) lost();
  if (!guard().question.askers.empty()) finish_question(DisplayServerAnswer::Ended);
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

// Whether the question's answer has come. Under Wayland GDK has read it into our queue by now,
// and it is dispatched here.
bool question_answered(const Watch& watch) {
  Question& question = guard().question;
#ifdef GDK_WINDOWING_WAYLAND
  if (question.queue != nullptr && watch.wayland != nullptr) {
    (void)wl_display_dispatch_queue_pending(watch.wayland, question.queue);
  }
#else
  (void)watch;
#endif
  return question.answered;
}

gboolean watch_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  const auto& watch = *reinterpret_cast<Watch*>(source);
  return wayland_failed(watch) || has_ended(watch.poll.fd) || question_answered(watch) ? TRUE
                                                                                       : FALSE;
}

gboolean watch_check(GSource* source) {
  const auto& watch = *reinterpret_cast<Watch*>(source);
  return wayland_failed(watch) || reads_as_ended(watch.poll.fd, watch.poll.revents) ||
                 question_answered(watch)
             ? TRUE
             : FALSE;
}

gboolean watch_dispatch(GSource* source, GSourceFunc, gpointer) {
  const auto& watch = *reinterpret_cast<Watch*>(source);
  // An end outweighs an answer that came before it.
  if (wayland_failed(watch) || has_ended(watch.poll.fd)) {
    connection_ended();
    return G_SOURCE_REMOVE;
  }
  if (guard().question.answered) finish_question(DisplayServerAnswer::Answered);
  return G_SOURCE_CONTINUE;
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

// The question's answer, taken from GDK's events before GDK sees it.
GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer) {
  const auto* event = static_cast<const XEvent*>(native);
  Question& question = guard().question;
  if (event->type != PropertyNotify || question.window == 0 ||
      event->xproperty.window != question.window) {
    return GDK_FILTER_CONTINUE;
  }
  question.answered = ++question.heard == question.asked;
  return GDK_FILTER_REMOVE;
}

// libxcb writes without MSG_NOSIGNAL: a write to a connection the server has just closed would
// end the process with SIGPIPE. The signal is held back and taken away again; the end is told
// by Xlib's I/O error handler instead.
void flush_without_sigpipe(Display* display) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  sigset_t pending;
  sigpending(&pending);
  const bool pending_before = sigismember(&pending, SIGPIPE) == 1;
  XFlush(display);
  const timespec at_once{0, 0};
  if (!pending_before) {
    while (sigtimedwait(&pipe_signal, nullptr, &at_once) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void ask_x_server(Display* display) {
  Question& question = guard().question;
  if (question.window == 0) {
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    question.window =
        XCreateWindow(display, DefaultRootWindow(display), -1, -1, 1, 1, 0, CopyFromParent,
                      InputOnly, CopyFromParent, CWEventMask, &attributes);
    gdk_window_add_filter(nullptr, &on_x_event, nullptr);
  }
  XChangeProperty(display, question.window, XA_WM_NAME, XA_STRING, 8, PropModeAppend, nullptr, 0);
  ++question.asked;
  flush_without_sigpipe(display);
}
#endif

#ifdef GDK_WINDOWING_WAYLAND
void ask_compositor(wl_display* display) {
  static const wl_callback_listener answered = {
      [](void*, wl_callback*, std::uint32_t) { guard().question.answered = true; }};
  Question& question = guard().question;
  question.queue = wl_display_create_queue(display);
  question.wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
  // Without memory for them nothing is asked, and the wait ends at its limit.
  if (question.queue == nullptr || question.wrapper == nullptr) return;
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(question.wrapper), question.queue);
  question.callback = wl_display_sync(question.wrapper);
  if (question.callback == nullptr) return;
  wl_callback_add_listener(question.callback, &answered, nullptr);
  // What the socket does not take now goes with GDK's next flush.
  (void)wl_display_flush(display);
}
#endif

// The wait for an answer ends: a connection that reads as ended by now is taken as ended.
gboolean on_answer_limit(gpointer) {
  Question& question = guard().question;
  question.limit = 0;
  if (display_connection_reads_as_alive()) {
    finish_question(DisplayServerAnswer::Silent);
  } else {
    connection_ended();
  }
  return G_SOURCE_REMOVE;
}

// Answers `told` from the loop, outside the caller.
void tell_from_loop(std::function<void(DisplayServerAnswer)> told, DisplayServerAnswer answer) {
  struct Telling {
    std::function<void(DisplayServerAnswer)> told;
    DisplayServerAnswer answer;
  };
  g_idle_add_full(
      kWatchPriority,
      [](gpointer data) {
        const auto* telling = static_cast<Telling*>(data);
        telling->told(telling->answer);
        return G_SOURCE_REMOVE;
      },
      new Telling{std::move(told), answer},
      [](gpointer data) { delete static_cast<Telling*>(data); });
}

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

void ask_display_server(std::function<void(DisplayServerAnswer)> told) {
  Guard& state = guard();
  // A connection that has ended is not written to.
  if (!state.ended && state.watch != nullptr && has_ended(state.fd)) connection_ended();
  if (state.ended || state.watch == nullptr) {
    return tell_from_loop(std::move(told), DisplayServerAnswer::Ended);
  }
  Question& question = state.question;
  question.askers.push_back(std::move(told));
  if (question.askers.size() > 1) return;  // the question in flight answers this one too
  GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) ask_x_server(gdk_x11_display_get_xdisplay(display));
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    ask_compositor(gdk_wayland_display_get_wl_display(display));
  }
#endif
  question.limit = g_timeout_add_seconds(kAnswerLimitSeconds, &on_answer_limit, nullptr);
}

}  // namespace korvalen::desktop
