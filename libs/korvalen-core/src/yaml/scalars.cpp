// Scalar text for the writer and for messages, and UTF-8 decoding.

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "yaml_detail.h"

namespace korvalen::yaml::detail {

// Gives scalars their text and steps through UTF-8. scalar_text chooses by node kind and hands
// doubles to format_float; describe_key looks through tags and shortens what scalar_text returns,
// so messages and written scalars share one spelling. next_code_point and is_yaml_printable are
// used as a pair by check_characters in the reader: one decodes, the other judges the result.
bool next_code_point(std::string_view text, std::size_t& pos, char32_t& code_point) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  // `pos` must be below text.size(): the lead byte is read before any length check.
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    code_point = lead;
    ++pos;
    return true;
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // 0xC0 and 0xC1 could only begin overlong forms, so they fall through to the refusal. E2 82 AC
  // takes the three-byte branch: value goes 0x2, 0x82, 0x20AC.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1Fu, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0Fu, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07u, minimum = 0x10000;
  } else {
    return false;
  }
  if (text.size() - pos < length) return false;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char continuation = byte(pos + i);
    if ((continuation & 0xC0u) != 0x80u) return false;
    value = (value << 6) | (continuation & 0x3Fu);
  }
  // The lead byte alone does not rule these out: E0 80 80 decodes to 0, below 0x800, and ED A0 80
  // to the surrogate 0xD800.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  code_point = value;
  pos += length;
  return true;
}

bool is_yaml_printable(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r' || c == 0x85) return true;
  if (c >= 0x20 && c <= 0x7E) return true;
  return c >= 0xA0 && c != 0xFFFE && c != 0xFFFF;
}

std::string format_float(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value < 0 ? "-.inf" : ".inf";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  const std::size_t exponent = text.find('e');
  const std::string_view mantissa = std::string_view(text).substr(0, exponent);
  // Without a '.', 1.0 would be written "1" and read back as an integer. It becomes "1.0", and
  // "1e+20" becomes "1.0e+20", the insertion going before the exponent.
  if (mantissa.find('.') == std::string_view::npos) {
    text.insert(exponent == std::string::npos ? text.size() : exponent, ".0");
  }
  return text;
}

std::string scalar_text(const Node& node) {
  switch (node.kind()) {
    case NodeKind::Null:
      return "null";
    case NodeKind::Bool:
      return node.as_bool() ? "true" : "false";
    case NodeKind::Int:
      return node.is_unsigned() ? std::to_string(node.as_uint()) : std::to_string(node.as_int());
    case NodeKind::Float:
      return format_float(node.as_float());
    case NodeKind::String:
      return node.as_string();
    default:
      return {};
  }
}

std::string describe_key(const Node& key) {
  constexpr std::size_t kShownBytes = 80;
  const Node& value = key.untagged();
  if (value.is_sequence() || value.is_mapping()) return value.is_sequence() ? "[...]" : "{...}";
  std::string text = scalar_text(value);
  if (text.size() > kShownBytes) {
    std::size_t cut = kShownBytes;
    // Do not split a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0u) == 0x80u) --cut;
    text.resize(cut);
    text += "...";
  }
  return text;
}

}  // namespace korvalen::yaml::detail
