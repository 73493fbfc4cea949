// Plain-scalar resolution by the YAML 1.2 core schema, float text, and UTF-8 decoding.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "yaml_detail.h"

namespace korvalen::yaml::detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool all_of(std::string_view text, bool (*predicate)(char)) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!predicate(c)) return false;
  }
  return true;
}

bool is_hex_digit(char c) { return hex_value(c) >= 0; }

// Digits of base 2^bits_per_digit to the nearest double. The leading 64 bits are kept exactly
// and any set bit below them folds into the lowest kept bit, so the one rounding step of the
// integer-to-double conversion rounds as if it saw every digit.
double power_of_two_digits_to_double(std::string_view digits, int bits_per_digit) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  const std::size_t kept_digits = static_cast<std::size_t>(64 / bits_per_digit);
  std::uint64_t mantissa = 0;
  std::size_t index = 0;
  for (; index < digits.size() && index < kept_digits; ++index) {
    mantissa = (mantissa << bits_per_digit) | static_cast<std::uint64_t>(hex_value(digits[index]));
  }
  bool sticky = false;
  const std::size_t dropped_digits = digits.size() - index;
  for (; index < digits.size(); ++index) sticky = sticky || digits[index] != '0';
  if (sticky) mantissa |= 1;
  return std::ldexp(static_cast<double>(mantissa),
                    static_cast<int>(dropped_digits) * bits_per_digit);
}

std::optional<Node> parse_radix_int(std::string_view digits, int bits_per_digit) {
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto digit = static_cast<std::uint64_t>(hex_value(c));
    if (value > (std::numeric_limits<std::uint64_t>::max() >> bits_per_digit)) {
      return Node::floating(power_of_two_digits_to_double(digits, bits_per_digit));
    }
    value = (value << bits_per_digit) | digit;
  }
  return Node::unsigned_integer(value);
}

// Decimal digits beyond the 64-bit ranges: the nearest double, correctly rounded.
double decimal_to_double(std::string_view sign_and_digits) {
  if (!sign_and_digits.empty() && sign_and_digits.front() == '+') sign_and_digits.remove_prefix(1);
  double value = 0;
  const auto result = std::from_chars(sign_and_digits.data(),
                                      sign_and_digits.data() + sign_and_digits.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    const bool negative = sign_and_digits.front() == '-';
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  return value;
}

std::optional<Node> parse_decimal_int(std::string_view text) {
  const bool negative = text.front() == '-';
  std::string_view digits = text;
  if (text.front() == '-' || text.front() == '+') digits.remove_prefix(1);
  if (!all_of(digits, is_digit)) return std::nullopt;

  std::uint64_t magnitude = 0;
  for (char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return Node::floating(decimal_to_double(text));
    }
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return Node::unsigned_integer(magnitude);
  constexpr std::uint64_t kMostNegativeMagnitude = std::uint64_t{1} << 63;
  if (magnitude > kMostNegativeMagnitude) return Node::floating(decimal_to_double(text));
  if (magnitude == kMostNegativeMagnitude) {
    return Node::integer(std::numeric_limits<std::int64_t>::min());
  }
  return Node::integer(-static_cast<std::int64_t>(magnitude));
}

// [-+]? ( "." [0-9]+ | [0-9]+ ( "." [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool matches_core_float(std::string_view text) {
  std::size_t pos = 0;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) ++pos;
  const std::size_t integer_start = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  const bool has_integer = pos > integer_start;
  bool has_fraction = false;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t fraction_start = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    has_fraction = pos > fraction_start;
    if (!has_integer && !has_fraction) return false;
  } else if (!has_integer) {
    return false;
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) ++pos;
    const std::size_t exponent_start = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    if (pos == exponent_start) return false;
  }
  return pos == text.size();
}

// For a literal that from_chars finds out of range: whether its magnitude lies above 1 (it
// overflowed) rather than below (it underflowed). Out of range only happens hundreds of decades
// away from 1, so the decade of the leading digit settles it.
bool overflows(std::string_view text) {
  std::size_t pos = 0;
  if (text[pos] == '-' || text[pos] == '+') ++pos;
  long long decade = 0;
  bool seen_nonzero = false;
  for (; pos < text.size() && is_digit(text[pos]); ++pos) {
    if (seen_nonzero || text[pos] != '0') {
      seen_nonzero = true;
      ++decade;
    }
  }
  if (pos < text.size() && text[pos] == '.') {
    for (++pos; pos < text.size() && is_digit(text[pos]); ++pos) {
      if (seen_nonzero) continue;
      if (text[pos] != '0') seen_nonzero = true;
      --decade;
    }
  }
  long long exponent = 0;
  if (pos < text.size()) {
    ++pos;  // 'e' or 'E'
    bool negative_exponent = false;
    if (text[pos] == '-' || text[pos] == '+') negative_exponent = text[pos++] == '-';
    for (; pos < text.size(); ++pos) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[pos] - '0');
    }
    if (negative_exponent) exponent = -exponent;
  }
  return decade + exponent > 0;
}

constexpr std::string_view kBase10Digits = "0123456789";

}  // namespace

bool next_code_point(std::string_view text, std::size_t& pos, char32_t& code_point) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    code_point = lead;
    ++pos;
    return true;
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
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

bool is_core_null(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::optional<bool> parse_core_bool(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

std::optional<Node> parse_core_int(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.size() > 2 && text[0] == '0' && text[1] == 'o') {
    const std::string_view digits = text.substr(2);
    if (!all_of(digits, is_octal_digit)) return std::nullopt;
    return parse_radix_int(digits, 3);
  }
  if (text.size() > 2 && text[0] == '0' && text[1] == 'x') {
    const std::string_view digits = text.substr(2);
    if (!all_of(digits, is_hex_digit)) return std::nullopt;
    return parse_radix_int(digits, 4);
  }
  return parse_decimal_int(text);
}

std::optional<double> parse_core_float(std::string_view text) {
  std::string_view unsigned_text = text;
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) unsigned_text.remove_prefix(1);
  if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF") {
    const double infinity = std::numeric_limits<double>::infinity();
    return negative ? -infinity : infinity;
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (!matches_core_float(text)) return std::nullopt;

  // from_chars takes a minus sign but no plus sign.
  const std::string_view parsed = text.front() == '+' ? text.substr(1) : text;
  double value = 0;
  const auto result = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    const double magnitude = overflows(text) ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
  }
  if (result.ec != std::errc() || result.ptr != parsed.data() + parsed.size()) {
    return std::nullopt;
  }
  return value;
}

Node resolve_plain(std::string_view text) {
  if (is_core_null(text)) return Node::null();
  if (const auto boolean = parse_core_bool(text)) return Node::boolean(*boolean);
  // Every core int and float starts with a digit, a sign or a dot: skip the parsers otherwise.
  const char first = text.front();
  if (kBase10Digits.find(first) != std::string_view::npos || first == '-' || first == '+' ||
      first == '.') {
    if (auto integer = parse_core_int(text)) return std::move(*integer);
    if (const auto floating = parse_core_float(text)) return Node::floating(*floating);
  }
  return Node::string(std::string(text), ScalarStyle::Plain);
}

std::string format_float(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value < 0 ? "-.inf" : ".inf";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  const std::size_t exponent = text.find('e');
  const std::string_view mantissa = std::string_view(text).substr(0, exponent);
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
