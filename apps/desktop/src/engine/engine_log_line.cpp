/*
 * Pulls the readable message out of one line of engine output, for the two shapes engines use:
 * logfmt fields such as level=error msg="…" and level words in front of a bracket such as
 * FATAL[0000]. error_line_message tries the fields first and the bracket form second. logfmt_value
 * does the field search and undoes Go's quoting one character at a time through go_escape.
 */
#include "engine/engine_log_line.h"

#include <cstddef>
#include <utility>

namespace korvalen::desktop {
namespace {

// Surrogates and values above the Unicode range become U+FFFD, so the result is valid UTF-8 for
// any input. U+4E2D takes the three-byte branch and gives E4 B8 AD.
std::string utf8_of(char32_t code) {
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
  std::string out;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

// `count` hexadecimal digits of `text` from `from`, when they are there.
std::optional<char32_t> hex_value(std::string_view text, std::size_t from, std::size_t count) {
  if (from + count > text.size()) return std::nullopt;
  char32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[from + i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return std::nullopt;
    // The callers ask for at most eight digits, which just fit the 32 bits of the value.
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

// A Go escape whose letter is `text[at]` (the byte after the backslash): the bytes it stands
// for and how many bytes of `text` it takes beyond the backslash.
std::pair<std::string, std::size_t> go_escape(std::string_view text, std::size_t at) {
  // A lone backslash at the end of a cut line is kept as it is.
  if (at >= text.size()) return {"\\", 0};
  switch (text[at]) {
    case 'n':
    case 't':
    case 'r':
    case 'a':
    case 'b':
    case 'f':
    case 'v':
      return {" ", 1};  // the reason is one line: white space of any kind is a space
    case 'x':
      // Gives one raw byte, not a code point: \xe4\xb8\xad are three escapes whose bytes join into
      // one character.
      if (auto byte = hex_value(text, at + 1, 2)) {
        return {std::string(1, static_cast<char>(*byte)), 3};
      }
      break;
    case 'u':
      if (auto code = hex_value(text, at + 1, 4)) return {utf8_of(*code), 5};
      break;
    case 'U':
      if (auto code = hex_value(text, at + 1, 8)) return {utf8_of(*code), 9};
      break;
    default:
      return {std::string(1, text[at]), 1};  // \" and \\ among them
  }
  // Malformed: the backslash stays and nothing more is taken, so the letter behind it is read next
  // as ordinary text.
  return {"\\", 0};
}

}  // namespace

std::optional<std::string> logfmt_value(std::string_view line, std::string_view key, bool* closed) {
  std::size_t at = 0;
  while (true) {
    at = line.find(key, at);
    if (at == std::string_view::npos) return std::nullopt;
    // Keeps "level" from matching inside "loglevel=info"; the search then goes on behind that
    // place.
    const bool starts_field = at == 0 || line[at - 1] == ' ';
    at += key.size();
    if (starts_field && at < line.size() && line[at] == '=') break;
  }
  ++at;
  if (at >= line.size() || line[at] != '"') {
    if (closed != nullptr) *closed = true;
    const std::size_t end = line.find(' ', at);
    return std::string(line.substr(at, end == std::string_view::npos ? end : end - at));
  }
  // Stays false when the line ends before the closing quote, which tells the caller that the value
  // was cut.
  if (closed != nullptr) *closed = false;
  std::string value;
  for (++at; at < line.size(); ++at) {
    if (line[at] == '"') {
      if (closed != nullptr) *closed = true;
      break;
    }
    if (line[at] != '\\') {
      value += line[at];
      continue;
    }
    const auto [bytes, taken] = go_escape(line, at + 1);
    value += bytes;
    at += taken;
  }
  return value;
}

std::optional<std::string> error_line_message(std::string_view line) {
  if (const auto level = logfmt_value(line, "level");
      level && (*level == "error" || *level == "fatal" || *level == "panic")) {
    return logfmt_value(line, "msg").value_or(std::string(line));
  }
  // The order here decides, not the place in the line. "FATAL[0000] no route" gives " no route",
  // with the leading space kept.
  for (const std::string_view marker : {"FATAL[", "ERROR[", "PANIC["}) {
    const std::size_t found = line.find(marker);
    if (found == std::string_view::npos) continue;
    const std::size_t close = line.find(']', found);
    if (close == std::string_view::npos) continue;
    return std::string(line.substr(close + 1));
  }
  return std::nullopt;
}

}  // namespace korvalen::desktop
