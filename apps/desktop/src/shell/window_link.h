#pragma once

// The connection between korvalen-desktop and its window process (korvalen-window), which
// hosts the windows and their web views: JSON messages over a stream socket, each one a 4-byte
// little-endian length followed by that many bytes of JSON text.
//
// Keeping the web views in a process of their own lets the program drop every web library when
// its last window goes (a lightweight close leaves only the tray behind) and lets the first page
// paint while the program is still setting itself up.
//
// Threads: a link belongs to the thread that runs the default GLib main context; it reads and
// writes there without ever blocking it.

#include <glib.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "config/application_config.h"
#include "shell/dialogs.h"

namespace korvalen::desktop {

// A message larger than this ends the link: neither side ever sends one.
inline constexpr std::size_t kWindowLinkMessageLimit = 256 * 1024 * 1024;

// The window process finds its end of the link on this descriptor.
inline constexpr int kWindowLinkChildFd = 3;

class WindowLink {
 public:
  struct Handlers {
    // Each message as it arrives, in order.
    std::function<void(nlohmann::json message)> on_message;
    // The peer went away, the socket failed or a message was malformed; called once, after
    // which the link neither reads nor writes. Either handler may close or destroy the link.
    std::function<void()> on_closed;
  };

  // Takes ownership of the connected stream socket `fd`.
  WindowLink(int fd, Handlers handlers);
  ~WindowLink();
  WindowLink(const WindowLink&) = delete;
  WindowLink& operator=(const WindowLink&) = delete;

  // Queues `message`; written as soon as the socket takes it. False once the link is closed.
  bool send(const nlohmann::json& message);

  // Closes the socket now: unwritten messages are dropped and on_closed is not called.
  void close();

  bool is_open() const { return fd_ >= 0; }

  // The room the link holds for messages in passing, in bytes.
  std::size_t buffered_bytes() const { return input_.capacity() + output_.capacity(); }

 private:
  static gboolean on_readable(gint fd, GIOCondition condition, gpointer self);
  static gboolean on_writable(gint fd, GIOCondition condition, gpointer self);
  bool read_available();
  bool write_pending();
  void fail();

  int fd_ = -1;
  Handlers handlers_;
  guint read_source_ = 0;
  guint write_source_ = 0;
  std::string input_;
  std::string output_;
  std::size_t output_offset_ = 0;
  // Cleared when the link is destroyed, which a handler may do while the link is reading.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The two ends of a new link's socket, both close-on-exec; none when the system refuses.
struct WindowLinkSockets {
  int parent = -1;
  int child = -1;
};
bool make_window_link_sockets(WindowLinkSockets& sockets);

// WindowDefinition as a message field and back; a malformed field gives the defaults for what
// it lacks.
nlohmann::json window_definition_to_json(const WindowDefinition& definition);
WindowDefinition window_definition_from_json(const nlohmann::json& json);

// Dialogs shown by the window process for korvalen-desktop, and their answers, as message
// fields and back; malformed fields give the defaults (an unknown answer is Cancel, no file).
nlohmann::json message_dialog_to_json(const MessageDialog& dialog);
MessageDialog message_dialog_from_json(const nlohmann::json& json);
nlohmann::json file_dialog_to_json(const FileDialog& dialog);
FileDialog file_dialog_from_json(const nlohmann::json& json);
std::string_view message_answer_name(MessageAnswer answer);
MessageAnswer message_answer_from_name(std::string_view name);

}  // namespace korvalen::desktop
