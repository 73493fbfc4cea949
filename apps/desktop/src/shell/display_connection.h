#pragma once

// The connection to the display (the X server or the Wayland compositor) can end at any time:
// the server crashes or is killed, or the session is torn down before the program is told. GDK
// answers that by ending the process on the spot (its Xlib I/O error handler, and its Wayland
// event source, call _exit), which would leave the system proxy pointing at a port nobody serves
// and the core running on under init. This watch sees the end of the connection before GDK reads
// from it and hands it to the program instead: GDK's event source is removed, Xlib's I/O error
// no longer ends the process, and GDK is not asked to read from the connection again.
//
// Whether the server itself still runs, where another of its clients (the window process) lost
// its connection, only the server's answer to a question on this connection tells.

#include <functional>

namespace korvalen::desktop {

class DisplayConnectionWatch {
 public:
  // Call on the main thread once GTK has opened the display. `lost` runs once, on the main
  // thread, from the event loop, when the connection has ended; not after the watch has gone.
  explicit DisplayConnectionWatch(std::function<void()> lost);
  // The connection stays guarded: only `lost` is dropped.
  ~DisplayConnectionWatch();

  DisplayConnectionWatch(const DisplayConnectionWatch&) = delete;
  DisplayConnectionWatch& operator=(const DisplayConnectionWatch&) = delete;

  // The display is of a kind this watch knows (X11 or Wayland).
  bool watching() const { return watching_; }

 private:
  bool watching_ = false;
};

// The connection to the display has ended (main thread).
bool display_connection_lost();

// What the display server made of a question on this process's own connection.
enum class DisplayServerAnswer {
  Answered,  // it answered: it runs
  Ended,     // the connection ended first (the watch tells `lost` too), or nothing is watched
  Silent,    // neither came within a generous limit, and the connection still reads as open
};

// Main thread. Asks the display server something it must answer on this process's own
// connection, without waiting for it: `told` runs once, from the event loop, with what came.
// Whether a server still runs only its answer tells: the end of a server that goes reaches its
// clients one after another, in no set time, and until then a connection reads as open.
void ask_display_server(std::function<void(DisplayServerAnswer)> told);

// Main thread. The watched connection has not ended, as far as its socket tells right now
// (false too when nothing is watched).
bool display_connection_reads_as_alive();

// Main thread. Another process on the same display (the window process) saw the connection end
// first: this one takes it as ended too, as if its own watch had seen it.
void take_display_connection_as_lost();

}  // namespace korvalen::desktop
