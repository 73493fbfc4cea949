/*
 * Scans short pieces of rule text byte by byte and turns them into numbers or a yes/no answer. The
 * number parsers take digits from the front of their view and give nullopt at the first byte that
 * does not fit, so a caller gets a whole value or nothing. They keep no state between calls and
 * trim no white space, so callers pass text that is already trimmed.
 */
#include "rule_text.h"

#include "korvalen/text/utf8.h"
#include "korvalen/url/url.h"

namespace korvalen::rules::detail {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool holds_comma_or_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      if (lead == ',' || lead <= 0x1F || lead == 0x7F) return true;
      ++i;
      continue;
    }
    // A length of 0 marks a stray continuation byte, 0x80 to 0xBF. The bounds test also guarantees
    // that text[i + 1] below exists.
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || i + length > text.size() || !text::is_valid_utf8(text.substr(i, length))) {
      return true;
    }
    // U+0080-U+009F are the two-byte sequences C2 80 to C2 9F.
    if (lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
    i += length;
  }
  return false;
}

std::optional<std::uint32_t> parse_dotted_ipv4(std::string_view text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    std::uint32_t number = 0;
    while (digits < text.size() && is_digit(text[digits])) {
      // Stopping at a fourth digit keeps number at 999 or less until the range test.
      if (digits == 3) return std::nullopt;
      number = number * 10 + static_cast<std::uint32_t>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || number > 255 || (digits > 1 && text.front() == '0')) return std::nullopt;
    address = (address << 8) | number;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6_text(std::string_view text) {
  // The URL parser reads exactly these forms once the brackets are gone; a zone or a bracket is
  // a character it refuses.
  return url::parse_ipv6(text);
}

std::optional<std::uint32_t> parse_prefix_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so value is within 32 bits before the next multiplication and
    // cannot wrap.
    if (value > 0xFFFF'FFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::string> dump_compact(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace korvalen::rules::detail
