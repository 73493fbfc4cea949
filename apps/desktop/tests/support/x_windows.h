#pragma once

// The X side of a window test or benchmark without a window manager: which process a top-level
// window belongs to (_NET_WM_PID, which GTK sets), and asking a window to close the way a window
// manager does (WM_DELETE_WINDOW), so that the program's own close handling runs. The program's
// windows live in its window process, a child of the program.
// Included last: Xlib's macros (None, Bool, Status) trip headers included after it.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/types.h>

#include <algorithm>
#include <vector>

#include "proc_lookup.h"

namespace korvalen::desktop::testing {

// The process that owns `window`, 0 when the window does not say.
inline pid_t x_window_pid(Display* display, Window window) {
  const Atom property = XInternAtom(display, "_NET_WM_PID", True);
  if (property == None) return 0;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  pid_t pid = 0;
  if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr && count == 1 && format == 32) {
    pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data != nullptr) XFree(data);
  return pid;
}

// The window belongs to the program `pid`: to the program itself or to a process below it.
inline bool x_window_of_program(Display* display, Window window, pid_t pid) {
  const pid_t owner = x_window_pid(display, window);
  if (owner == 0) return false;
  if (owner == pid) return true;
  const auto below = descendants_of(pid);
  return std::find(below.begin(), below.end(), owner) != below.end();
}

// The top-level windows the program `pid` (or a process below it) has mapped. A window may go
// while it is looked at: the errors that brings are ignored.
inline std::vector<Window> mapped_windows_of(Display* display, pid_t pid) {
  std::vector<Window> found;
  XSync(display, False);
  const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, children[i], &attributes) != 0 &&
          attributes.map_state == IsViewable && x_window_of_program(display, children[i], pid)) {
        found.push_back(children[i]);
      }
    }
  }
  if (children != nullptr) XFree(children);
  XSync(display, False);
  XSetErrorHandler(previous);
  return found;
}

// Sends WM_DELETE_WINDOW to `window`; false when it could not be sent.
inline bool request_x_window_close(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  return sent != 0;
}

}  // namespace korvalen::desktop::testing
