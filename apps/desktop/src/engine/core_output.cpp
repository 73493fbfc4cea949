#include "engine/core_output.h"

#include <fcntl.h>

#include <functional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/core_stdio_log.h"
#include "engine/engine_log_line.h"
#include "korvalen/platform/fd_io.h"
#include "korvalen/platform/files.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/unicode.h"
#include "korvalen/text/utf8.h"
#include "notifications/redaction.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;

// mihomo's words when its TUN listener cannot start; it then runs on without TUN.
constexpr std::string_view kTunListenerFailure = "Start TUN listening error";
// The lines the program itself adds to the core's output.
constexpr std::string_view kOwnLinePrefix = "[korvalen] ";

constexpr std::string_view kErrorMarkers[] = {
    "level=error", "level=fatal", "\"level\":\"error\"", "\"level\":\"fatal\"", "fatal", "panic"};

std::string join_words(const std::vector<std::string_view>& words) {
  std::string joined;
  for (const std::string_view word : words) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// The message of a line: the value of msg="…" (its Go escapes read, so that a quoted address
// inside it does not end it), or the line's words without its time= and level= words; on one
// line, cut at kCoreDetailLimit characters. A msg value whose quote never closes is no value:
// the whole line is the detail then.
std::string detail_of(std::string_view error_line) {
  const std::string_view line = text::trim_unicode(error_line);
  std::string detail;
  constexpr std::string_view kMsg = "msg=\"";
  if (const auto found = line.find(kMsg); found != std::string_view::npos) {
    bool closed = false;
    const std::optional<std::string> value = logfmt_value(line.substr(found), "msg", &closed);
    detail = closed && value ? std::string(text::trim_unicode(*value)) : std::string(line);
  } else {
    std::vector<std::string_view> kept;
    for (const std::string_view word : text::split_unicode_white_space(line)) {
      const std::string lower = text::to_lower_ascii(word);
      if (lower.starts_with("time=") || lower.starts_with("level=")) continue;
      kept.push_back(word);
    }
    detail = join_words(kept);
  }
  // An escape may stand for any byte.
  detail = join_words(text::split_unicode_white_space(text::to_utf8_lossy(detail)));
  if (character_count(detail) > kCoreDetailLimit) {
    detail = truncate_chars(std::move(detail), kCoreDetailLimit) + "…";
  }
  return detail;
}

// The tail of the log as UTF-8 text without terminal escapes, none when it cannot be read.
std::optional<std::string> readable_tail(const fs::path& runtime_dir) {
  auto tail = read_core_stdio_tail(runtime_dir);
  if (!tail) return std::nullopt;
  return text::to_utf8_lossy(strip_terminal_escapes(*tail));
}

// The detail of the latest line of `content` that `wanted` takes, none when it takes none.
std::optional<std::string> latest_line(std::string_view content,
                                       const std::function<bool(std::string_view)>& wanted) {
  std::string_view rest = content;
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  while (true) {
    const auto newline = rest.rfind('\n');
    std::string_view line = newline == std::string_view::npos ? rest : rest.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!text::trim_unicode(line).empty() && wanted(line)) return detail_of(line);
    if (newline == std::string_view::npos) return std::nullopt;
    rest = rest.substr(0, newline);
  }
}

}  // namespace

std::optional<std::string> scan_core_stdio_errors(const fs::path& runtime_dir) {
  const std::optional<std::string> content = readable_tail(runtime_dir);
  if (!content) return std::nullopt;
  return latest_line(*content, [](std::string_view line) {
    const std::string lower = text::to_lower_ascii(line);
    for (const std::string_view marker : kErrorMarkers) {
      if (lower.find(marker) != std::string::npos) return true;
    }
    return false;
  });
}

std::optional<std::string> last_core_output_line(const fs::path& runtime_dir) {
  const std::optional<std::string> content = readable_tail(runtime_dir);
  if (!content) return std::nullopt;
  return latest_line(*content,
                     [](std::string_view line) { return !line.starts_with(kOwnLinePrefix); });
}

std::optional<std::string> scan_core_tun_failure(const fs::path& runtime_dir) {
  auto log = platform::open_regular_file(runtime_dir / kCoreStdioLogName, O_RDONLY);
  if (!log) return std::nullopt;
  // mihomo starts its listeners with its first lines.
  const auto bytes = platform::read_at(log->get(), 0, kCoreStdioTailBytes);
  if (!bytes) return std::nullopt;
  const std::string content = strip_terminal_escapes(*bytes);
  std::string_view rest = content;
  // Whole lines only: the core may be writing the last one.
  for (auto newline = rest.find('\n'); newline != std::string_view::npos;
       newline = rest.find('\n')) {
    const std::string_view line = rest.substr(0, newline);
    if (line.find(kTunListenerFailure) != std::string_view::npos) {
      return detail_of(text::to_utf8_lossy(line));
    }
    rest.remove_prefix(newline + 1);
  }
  return std::nullopt;
}

fs::path core_output_file(const fs::path& runtime_dir) {
  std::error_code error;
  const fs::path absolute = fs::absolute(runtime_dir, error);
  return (error ? runtime_dir : absolute) / kCoreStdioLogName;
}

std::string no_core_error_text() {
  return text::pick(
      {"No core error output (see Monitor → Logs)", "内核无错误输出（详见监测→日志）"});
}

}  // namespace korvalen::desktop
