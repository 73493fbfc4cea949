#include "engine/core_stdio_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "korvalen/platform/fd_io.h"
#include "korvalen/platform/files.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;

constexpr char kEscape = '\x1b';
constexpr char kBell = '\x07';

// The end of the escape sequence that starts at `text[at]` (an ESC).
std::size_t escape_end(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size()) return text.size();
  const char kind = text[at + 1];
  if (kind == '[') {
    // Parameter and intermediate bytes, then one final byte in 0x40..0x7E.
    for (std::size_t i = at + 2; i < text.size(); ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (byte >= 0x40 && byte <= 0x7E) return i + 1;
      if (byte < 0x20 || byte > 0x3F) return i;  // malformed: stop before the stray byte
    }
    return text.size();
  }
  if (kind == ']') {
    for (std::size_t i = at + 2; i < text.size(); ++i) {
      if (text[i] == kBell) return i + 1;
      if (text[i] == kEscape && i + 1 < text.size() && text[i + 1] == '\\') return i + 2;
    }
    return text.size();
  }
  // Intermediate bytes, then one final byte ("ESC ( B").
  std::size_t end = at + 1;
  while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x20 &&
         static_cast<unsigned char>(text[end]) <= 0x2F) {
    ++end;
  }
  return std::min(end + 1, text.size());
}

}  // namespace

void rotate_core_stdio_log(const fs::path& runtime_dir, std::uint64_t limit) {
  const fs::path log_path = runtime_dir / kCoreStdioLogName;
  auto log = platform::open_regular_file(log_path, O_RDWR);
  if (!log) return;
  auto size = platform::file_size(log->get());
  if (!size || *size <= limit) return;
  auto content = platform::read_at(log->get(), 0, *size);
  if (!content) return;
  if (!platform::write_file_atomic(runtime_dir / kRotatedCoreStdioLogName, *content)) return;
  // The core's descriptors append, so its next write lands at the new end: the start. A log that
  // cannot be emptied loses nothing (the copy holds the same lines) and the next pass tries again.
  while (::ftruncate(log->get(), 0) != 0 && errno == EINTR) {
  }
}

std::optional<std::string> read_core_stdio_tail(const fs::path& runtime_dir,
                                                std::size_t max_bytes) {
  auto log = platform::open_regular_file(runtime_dir / kCoreStdioLogName, O_RDONLY);
  if (!log) return std::nullopt;
  auto size = platform::file_size(log->get());
  if (!size) return std::nullopt;
  if (*size <= max_bytes) {
    auto whole = platform::read_at(log->get(), 0, max_bytes);
    if (!whole) return std::nullopt;
    return std::move(*whole);
  }
  // With the byte before the cut: a cut right after a line feed starts a whole line.
  auto tail = platform::read_at(log->get(), *size - max_bytes - 1, max_bytes + 1);
  if (!tail) return std::nullopt;
  // The cut may fall inside a line (and inside a character): start at the next whole line.
  const std::size_t newline = tail->find('\n');
  if (newline != std::string::npos) return tail->substr(newline + 1);
  std::size_t start = 1;
  while (start < tail->size() && (static_cast<unsigned char>((*tail)[start]) & 0xC0) == 0x80) {
    ++start;
  }
  return tail->substr(start);
}

std::string strip_terminal_escapes(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t escape = text.find(kEscape, at);
    if (escape == std::string_view::npos) {
      clean.append(text.substr(at));
      break;
    }
    clean.append(text.substr(at, escape - at));
    at = escape_end(text, escape);
  }
  return clean;
}

}  // namespace korvalen::desktop
