/*
 * Carries JSON messages over a non-blocking stream socket and converts window and dialog
 * descriptions to and from JSON. Each message is a four-byte length, lowest byte first, followed
 * by its text. send() appends to an output buffer that write_pending() empties as the socket
 * allows; read_available() collects input and passes whole messages to on_message. GLib sources
 * drive both directions, so a link belongs to the thread that runs the default main context. The
 * from_json converters tolerate missing or mistyped fields and keep a default for them.
 */
#include "shell/window_link.h"

#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace korvalen::desktop {
namespace {

constexpr std::size_t kHeaderBytes = 4;
constexpr std::size_t kReadChunk = 64 * 1024;
// Room kept between messages; what a bigger one (a snapshot of thousands of nodes) took goes
// with it.
constexpr std::size_t kKeptRoom = 256 * 1024;

// clear() usually keeps the capacity, so a large buffer is swapped with an empty string to give
// its memory back. A buffer with 300 KiB of room is released, one with 100 KiB is reused.
void empty_buffer(std::string& buffer) {
  if (buffer.capacity() > kKeptRoom) {
    std::string().swap(buffer);
  } else {
    buffer.clear();
  }
}

std::uint32_t read_length(const std::string& buffer) {
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < kHeaderBytes; ++i) {
    // The cast to unsigned char stops bytes from 0x80 up from being sign-extended. Bytes 05 01 00
    // 00 give 5 + 1 * 256 = 261.
    length |= static_cast<std::uint32_t>(static_cast<unsigned char>(buffer[i])) << (8 * i);
  }
  return length;
}

}  // namespace

// The link owns the descriptor from here on and closes it. Non-blocking mode is required: the read
// loop stops only when the socket reports that it would block, has ended or has failed. The source
// holds a plain pointer to this object, so the link must stay at its address.
WindowLink::WindowLink(int fd, Handlers handlers) : fd_(fd), handlers_(std::move(handlers)) {
  g_unix_set_fd_nonblocking(fd_, TRUE, nullptr);
  read_source_ = g_unix_fd_add(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                               &WindowLink::on_readable, this);
}

WindowLink::~WindowLink() {
  *alive_ = false;
  // Does not call on_closed; that handler is called only through fail().
  close();
}

void WindowLink::close() {
  // The sources go before the descriptor is closed, so GLib never polls a closed or reused number.
  // Resetting the ids and fd_ makes a second call harmless.
  if (read_source_ != 0) g_source_remove(read_source_);
  if (write_source_ != 0) g_source_remove(write_source_);
  read_source_ = write_source_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  empty_buffer(output_);
  output_offset_ = 0;
}

void WindowLink::fail() {
  // An already closed link reports nothing, so on_closed runs at most once.
  if (fd_ < 0) return;
  close();
  // The handler may destroy the link: it runs from a copy.
  if (const auto closed = handlers_.on_closed) closed();
}

// Returns false when the link is closed or the peer is found gone. True means only that the link
// still stands: the text may be waiting in the buffer, or may have been too big and dropped.
// Invalid UTF-8 is replaced instead of throwing.
bool WindowLink::send(const nlohmann::json& message) {
  if (fd_ < 0) return false;
  const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The receiver ends the link on a length above the same limit, so such a message must not reach
  // the socket.
  if (text.size() > kWindowLinkMessageLimit) {
    std::fprintf(stderr, "window link: a message of %zu bytes was not sent\n", text.size());
    return true;
  }
  const auto length = static_cast<std::uint32_t>(text.size());
  for (std::size_t i = 0; i < kHeaderBytes; ++i) {
    output_.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  }
  output_ += text;
  // With a write source pending, the socket was full; the new bytes wait behind the older ones and
  // on_writable() sends them in order.
  if (write_source_ == 0) return write_pending();
  return true;
}

// Writes what the socket takes now and watches for room when something is left. False when the
// peer has gone.
bool WindowLink::write_pending() {
  while (output_offset_ < output_.size()) {
    // MSG_NOSIGNAL turns a write to a vanished peer into an error instead of a SIGPIPE that could
    // end the process.
    const ssize_t written = ::send(fd_, output_.data() + output_offset_,
                                   output_.size() - output_offset_, MSG_NOSIGNAL);
    if (written > 0) {
      // A partial write only moves the offset. After 300 of 1000 bytes the next call starts at
      // byte 300; the buffer is emptied once all is out.
      output_offset_ += static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (write_source_ == 0) {
        write_source_ = g_unix_fd_add(fd_, G_IO_OUT, &WindowLink::on_writable, this);
      }
      return true;
    }
    // The peer has gone: the reading side sees the end and reports it; nothing more is sent.
    empty_buffer(output_);
    output_offset_ = 0;
    return false;
  }
  empty_buffer(output_);
  output_offset_ = 0;
  return true;
}

gboolean WindowLink::on_writable(gint, GIOCondition, gpointer self) {
  auto* link = static_cast<WindowLink*>(self);
  // Reset first: this source ends with the callback, and write_pending() adds a new one only when
  // the id is 0.
  link->write_source_ = 0;
  link->write_pending();
  // write_pending adds a new source when it has to wait again.
  return G_SOURCE_REMOVE;
}

gboolean WindowLink::on_readable(gint, GIOCondition, gpointer self) {
  auto* link = static_cast<WindowLink*>(self);
  // After false the link may already be destroyed, so it must not be touched here.
  if (link->read_available()) return G_SOURCE_CONTINUE;
  // fail() has removed the source already.
  return G_SOURCE_REMOVE;
}

// Reads what has arrived and hands over every whole message, also those that arrived just
// before the peer went away. False once the link has closed (a handler may close it too).
bool WindowLink::read_available() {
  char chunk[kReadChunk];
  bool ended = false;
  for (;;) {
    const ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got > 0) {
      input_.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes means the peer closed its end. "Would block" just means there is nothing more for
    // now; any other error counts as the end.
    ended = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  while (input_.size() >= kHeaderBytes) {
    const std::uint32_t length = read_length(input_);
    // Checked before waiting for the body, so a huge announced length is not buffered up to its
    // end.
    if (length > kWindowLinkMessageLimit) {
      std::fputs("window link: an oversized message ended the link\n", stderr);
      fail();
      return false;
    }
    // The body is incomplete: the bytes stay in input_ until the next read. With 104 bytes
    // buffered and a length of 200, only 100 of the 200 have come.
    if (input_.size() - kHeaderBytes < length) break;
    // Parsing without exceptions yields a discarded value on bad text, which is tested below.
    auto message = nlohmann::json::parse(input_.begin() + kHeaderBytes,
                                         input_.begin() + kHeaderBytes + length, nullptr, false);
    // Removed before the handler runs, since afterwards this object may no longer exist.
    input_.erase(0, kHeaderBytes + length);
    if (message.is_discarded()) {
      std::fputs("window link: a malformed message ended the link\n", stderr);
      fail();
      return false;
    }
    // The handler may close or even destroy the link; it runs from a copy.
    const auto alive = alive_;
    if (const auto handle = handlers_.on_message) handle(std::move(message));
    // The flag is a shared copy that outlives the link. It must be tested first, because fd_ may
    // be read only while the link exists.
    if (!*alive || fd_ < 0) return false;
  }
  if (input_.empty()) empty_buffer(input_);
  // Handled last, so messages that came in with the end are delivered before on_closed. An
  // incomplete remainder is not delivered.
  if (ended) {
    fail();
    return false;
  }
  return true;
}

bool make_window_link_sockets(WindowLinkSockets& sockets) {
  int pair[2] = {-1, -1};
  // Both ends are close-on-exec, so a program started by exec does not inherit either one unless
  // its launcher arranges it. On failure `sockets` is left unchanged.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  sockets.parent = pair[0];
  sockets.child = pair[1];
  return true;
}

nlohmann::json window_definition_to_json(const WindowDefinition& d) {
  nlohmann::json json = {
      {"label", d.label},
      {"url", d.url},
      {"title", d.title},
      {"width", d.width},
      {"height", d.height},
      {"center", d.center},
      {"resizable", d.resizable},
      {"closable", d.closable},
      {"visible", d.visible},
      {"focus", d.focus},
      {"decorations", d.decorations},
      {"always_on_top", d.always_on_top},
      {"skip_taskbar", d.skip_taskbar},
      {"transparent", d.transparent},
  };
  // Optional fields are written only when set; a missing key reads back as unset.
  if (d.min_width) json["min_width"] = *d.min_width;
  if (d.min_height) json["min_height"] = *d.min_height;
  if (d.background_color) json["background_color"] = *d.background_color;
  return json;
}

WindowDefinition window_definition_from_json(const nlohmann::json& json) {
  WindowDefinition d;
  // Anything but an object gives the default definition. The helpers below change a field only
  // when its key exists with the right type, so one bad field does not spoil the others.
  if (!json.is_object()) return d;
  const auto text = [&](const char* key, std::string& into) {
    if (auto it = json.find(key); it != json.end() && it->is_string()) into = it->get<std::string>();
  };
  const auto number = [&](const char* key, double& into) {
    if (auto it = json.find(key); it != json.end() && it->is_number()) into = it->get<double>();
  };
  const auto flag = [&](const char* key, bool& into) {
    if (auto it = json.find(key); it != json.end() && it->is_boolean()) into = it->get<bool>();
  };
  text("label", d.label);
  text("url", d.url);
  text("title", d.title);
  number("width", d.width);
  number("height", d.height);
  for (auto [key, into] : {std::pair{"min_width", &d.min_width}, {"min_height", &d.min_height}}) {
    if (auto it = json.find(key); it != json.end() && it->is_number()) *into = it->get<double>();
  }
  flag("center", d.center);
  flag("resizable", d.resizable);
  flag("closable", d.closable);
  flag("visible", d.visible);
  flag("focus", d.focus);
  flag("decorations", d.decorations);
  flag("always_on_top", d.always_on_top);
  flag("skip_taskbar", d.skip_taskbar);
  flag("transparent", d.transparent);
  if (auto it = json.find("background_color");
      it != json.end() && it->is_array() && it->size() == 4) {
    std::array<std::uint8_t, 4> rgba{};
    bool valid = true;
    for (std::size_t i = 0; i < 4; ++i) {
      const auto& part = (*it)[i];
      // All four parts must be unsigned integers within a byte: [10, 12, 16, 255] is taken, while
      // [10, 12, 16, 256] or a negative part leaves the colour unset as a whole.
      valid = valid && part.is_number_unsigned() && part.get<unsigned>() <= 255;
      if (valid) rgba[i] = static_cast<std::uint8_t>(part.get<unsigned>());
    }
    if (valid) d.background_color = rgba;
  }
  return d;
}

namespace {

// These tables serve both directions, so a name changed here changes what is sent and what is
// understood. The first entry is also what name_of() returns for a value not in the table.
constexpr std::pair<MessageIcon, std::string_view> kIconNames[] = {
    {MessageIcon::Info, "info"},
    {MessageIcon::Warning, "warning"},
    {MessageIcon::Error, "error"},
    {MessageIcon::Question, "question"}};
constexpr std::pair<MessageButtons, std::string_view> kButtonNames[] = {
    {MessageButtons::Ok, "ok"}, {MessageButtons::OkCancel, "ok-cancel"}, {MessageButtons::YesNo, "yes-no"}};
constexpr std::pair<MessageAnswer, std::string_view> kAnswerNames[] = {
    {MessageAnswer::Ok, "ok"},
    {MessageAnswer::Cancel, "cancel"},
    {MessageAnswer::Yes, "yes"},
    {MessageAnswer::No, "no"}};

template <typename Value, std::size_t N>
std::string_view name_of(const std::pair<Value, std::string_view> (&names)[N], Value value) {
  for (const auto& [known, name] : names) {
    if (known == value) return name;
  }
  return names[0].second;
}

// A missing key, a value that is not a string and an unknown name all give `otherwise`.
template <typename Value, std::size_t N>
Value value_of(const std::pair<Value, std::string_view> (&names)[N], const nlohmann::json& json,
               const char* key, Value otherwise) {
  const auto it = json.find(key);
  if (it == json.end() || !it->is_string()) return otherwise;
  for (const auto& [value, name] : names) {
    if (name == it->get<std::string>()) return value;
  }
  return otherwise;
}

std::string text_of(const nlohmann::json& json, const char* key) {
  const auto it = json.find(key);
  return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

nlohmann::json message_dialog_to_json(const MessageDialog& dialog) {
  return {{"title", dialog.title},
          {"text", dialog.text},
          {"icon", name_of(kIconNames, dialog.icon)},
          {"buttons", name_of(kButtonNames, dialog.buttons)},
          {"refusal_is_default", dialog.refusal_is_default}};
}

MessageDialog message_dialog_from_json(const nlohmann::json& json) {
  MessageDialog dialog;
  if (!json.is_object()) return dialog;
  dialog.title = text_of(json, "title");
  dialog.text = text_of(json, "text");
  dialog.icon = value_of(kIconNames, json, "icon", MessageIcon::Info);
  dialog.buttons = value_of(kButtonNames, json, "buttons", MessageButtons::Ok);
  const auto refusal = json.find("refusal_is_default");
  // A missing or non-boolean value counts as false.
  dialog.refusal_is_default = refusal != json.end() && refusal->is_boolean() && refusal->get<bool>();
  return dialog;
}

nlohmann::json file_dialog_to_json(const FileDialog& dialog) {
  // Created as an array so that a dialog without filters sends [] rather than null.
  nlohmann::json filters = nlohmann::json::array();
  for (const FileFilter& filter : dialog.filters) {
    filters.push_back({{"name", filter.name}, {"patterns", filter.patterns}});
  }
  return {{"title", dialog.title},
          {"save", dialog.mode == FileDialogMode::Save},
          {"suggested_name", dialog.suggested_name},
          {"filters", std::move(filters)}};
}

FileDialog file_dialog_from_json(const nlohmann::json& json) {
  FileDialog dialog;
  if (!json.is_object()) return dialog;
  dialog.title = text_of(json, "title");
  const auto save = json.find("save");
  // Only a true boolean selects saving; otherwise the mode keeps its default.
  if (save != json.end() && save->is_boolean() && save->get<bool>()) {
    dialog.mode = FileDialogMode::Save;
  }
  dialog.suggested_name = text_of(json, "suggested_name");
  const auto filters = json.find("filters");
  if (filters == json.end() || !filters->is_array()) return dialog;
  for (const nlohmann::json& entry : *filters) {
    if (!entry.is_object()) continue;
    // A filter without a name is kept with an empty one. Entries that are not objects and patterns
    // that are not strings are skipped singly, and the order of the rest is kept.
    FileFilter filter{text_of(entry, "name"), {}};
    const auto patterns = entry.find("patterns");
    if (patterns != entry.end() && patterns->is_array()) {
      for (const nlohmann::json& pattern : *patterns) {
        if (pattern.is_string()) filter.patterns.push_back(pattern.get<std::string>());
      }
    }
    dialog.filters.push_back(std::move(filter));
  }
  return dialog;
}

std::string_view message_answer_name(MessageAnswer answer) {
  return name_of(kAnswerNames, answer);
}

// An unknown name becomes Cancel, so an answer that cannot be understood does not count as
// consent.
MessageAnswer message_answer_from_name(std::string_view name) {
  for (const auto& [value, known] : kAnswerNames) {
    if (known == name) return value;
  }
  return MessageAnswer::Cancel;
}

}  // namespace korvalen::desktop
