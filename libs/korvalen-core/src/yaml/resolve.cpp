// Plain scalars resolved as gopkg.in/yaml.v3 resolves them, the library mihomo reads its
// configuration with, so that a profile means to us what it means to the engine.
//
// Where that differs from the YAML 1.2 core schema: a leading zero makes an octal integer
// (012 is 10), 0b, 0o and 0x prefixes take either case and may follow a sign, underscores
// between digits are dropped (1_000), 08 is the float 8, and a number too large for a double
// (1e400) or a prefixed integer beyond 64 bits stays a string. Numbers are read by the rules of
// Go's strconv, which yaml.v3 uses. Timestamps, which yaml.v3 reads as times, stay strings:
// the tree has no time kind, and a string is what the engine takes from them.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "yaml_detail.h"

namespace korvalen::yaml::detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ---------------------------------------------------------------------------------------------
// Integers by Go's strconv.ParseUint and ParseInt. The texts given here hold no underscores.

// Base 0 picks the base from a prefix: 0b/0B, 0o/0O, 0x/0X (each only with a digit after it),
// or a lone leading 0 for octal; otherwise decimal. No sign is taken.
std::optional<std::uint64_t> go_parse_uint(std::string_view text, int base) {
  if (text.empty()) return std::nullopt;
  if (base == 0) {
    base = 10;
    if (text[0] == '0') {
      const char prefix = text.size() >= 3 ? ascii_lower(text[1]) : '\0';
      if (prefix == 'b' || prefix == 'o' || prefix == 'x') {
        base = prefix == 'b' ? 2 : prefix == 'o' ? 8 : 16;
        text.remove_prefix(2);
      } else {
        base = 8;
        text.remove_prefix(1);
      }
    }
  }
  const auto wide_base = static_cast<std::uint64_t>(base);
  std::uint64_t value = 0;
  for (const char c : text) {
    std::uint64_t digit = 0;
    if (is_digit(c)) {
      digit = static_cast<std::uint64_t>(c - '0');
    } else if (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z') {
      digit = static_cast<std::uint64_t>(ascii_lower(c) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= wide_base) return std::nullopt;
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / wide_base) {
      return std::nullopt;
    }
    value = value * wide_base + digit;
  }
  return value;
}

// An optional sign, then go_parse_uint within the signed 64-bit range.
std::optional<Node> go_parse_int(std::string_view text, int base) {
  if (text.empty()) return std::nullopt;
  const bool negative = text[0] == '-';
  if (text[0] == '+' || text[0] == '-') text.remove_prefix(1);
  const auto magnitude = go_parse_uint(text, base);
  if (!magnitude) return std::nullopt;
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  if (!negative) {
    if (*magnitude >= kCutoff) return std::nullopt;
    return Node::unsigned_integer(*magnitude);
  }
  if (*magnitude > kCutoff) return std::nullopt;
  if (*magnitude == kCutoff) return Node::integer(std::numeric_limits<std::int64_t>::min());
  return Node::integer(-static_cast<std::int64_t>(*magnitude));
}

// ---------------------------------------------------------------------------------------------
// Floats by Go's strconv.ParseFloat, for the decimal forms yaml.v3 lets through to it.

// Go's rule for underscores in a number: each stands between two digits (a base prefix counts
// as a digit).
bool go_underscores_ok(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  char saw = '^';  // ^ start, 0 digit, _ underscore, ! anything else
  std::size_t i = 0;
  bool hex = false;
  if (text.size() >= 2 && text[0] == '0') {
    const char prefix = ascii_lower(text[1]);
    if (prefix == 'b' || prefix == 'o' || prefix == 'x') {
      i = 2;
      saw = '0';
      hex = prefix == 'x';
    }
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (is_digit(c) || (hex && ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Whether `text` is a whole decimal float literal as Go reads one: [sign] digits and at most
// one '.', with at least one digit, then an optional exponent; underscores between digits.
bool is_go_decimal_float(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  bool saw_dot = false;
  bool saw_digits = false;
  bool underscores = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.' && !saw_dot) {
      saw_dot = true;
    } else if (is_digit(c)) {
      saw_digits = true;
    } else {
      break;
    }
  }
  if (!saw_digits) return false;
  if (i < text.size() && ascii_lower(text[i]) == 'e') {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= text.size() || !is_digit(text[i])) return false;
    for (; i < text.size() && (is_digit(text[i]) || text[i] == '_'); ++i) {
      underscores = underscores || text[i] == '_';
    }
  }
  if (underscores && !go_underscores_ok(text.substr(0, i))) return false;
  return i == text.size();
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

std::string without_underscores(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '_') out += c;
  }
  return out;
}

// ParseFloat of a decimal literal: the nearest double; nothing when it overflows (Go reports a
// range error there, and yaml.v3 then keeps the text), zero of the literal's sign when it
// underflows.
std::optional<double> go_parse_float(std::string_view text) {
  if (!is_go_decimal_float(text)) return std::nullopt;
  std::string digits = without_underscores(text);
  std::string_view parsed = digits;
  const bool negative = parsed.front() == '-';
  if (parsed.front() == '+') parsed.remove_prefix(1);  // from_chars takes no plus sign
  double value = 0;
  const auto result = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    if (overflows(digits)) return std::nullopt;
    return negative ? -0.0 : 0.0;
  }
  if (result.ec != std::errc() || result.ptr != parsed.data() + parsed.size()) return std::nullopt;
  return value;
}

// yaml.v3's gate before ParseFloat:
// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool is_yaml_style_float(std::string_view text) {
  std::size_t pos = 0;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) ++pos;
  const std::size_t integer_start = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  if (pos == integer_start) {
    if (pos >= text.size() || text[pos] != '.') return false;
    ++pos;
    const std::size_t fraction_start = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    if (pos == fraction_start) return false;
  } else if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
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

// ---------------------------------------------------------------------------------------------

// The words yaml.v3 looks up before anything else.
std::optional<Node> resolve_word(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return Node::null();
  }
  if (text == "true" || text == "True" || text == "TRUE") return Node::boolean(true);
  if (text == "false" || text == "False" || text == "FALSE") return Node::boolean(false);
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    return Node::floating(std::numeric_limits<double>::quiet_NaN());
  }
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  for (const std::string_view word : {".inf", ".Inf", ".INF"}) {
    if (text == word || (text.size() == word.size() + 1 && text.substr(1) == word)) {
      if (text.size() == word.size()) return Node::floating(kInfinity);
      if (text[0] == '+') return Node::floating(kInfinity);
      if (text[0] == '-') return Node::floating(-kInfinity);
    }
  }
  return std::nullopt;
}

// A text that starts with a sign or a digit (yaml.v3's hints 'S' and 'D').
std::optional<Node> resolve_number(std::string_view text) {
  const std::string stripped =
      text.find('_') == std::string_view::npos ? std::string(text) : without_underscores(text);
  const std::string_view plain = stripped;
  if (auto integer = go_parse_int(plain, 0)) return integer;
  if (const auto value = go_parse_uint(plain, 0)) return Node::unsigned_integer(*value);
  if (is_yaml_style_float(plain)) {
    if (const auto value = go_parse_float(plain)) return Node::floating(*value);
  }
  // Prefixed forms that the base-0 parse refused, read once more after the prefix, where
  // ParseInt takes a sign ("0b-101" is -5).
  if (plain.starts_with("0b") || plain.starts_with("0o")) {
    const int base = plain[1] == 'b' ? 2 : 8;
    if (auto integer = go_parse_int(plain.substr(2), base)) return integer;
    if (const auto value = go_parse_uint(plain.substr(2), base)) {
      return Node::unsigned_integer(*value);
    }
  } else if (plain.starts_with("-0b") || plain.starts_with("-0o")) {
    const int base = plain[2] == 'b' ? 2 : 8;
    if (auto integer = go_parse_int("-" + std::string(plain.substr(3)), base)) return integer;
  }
  return std::nullopt;
}

// Whether a plain scalar starting with `first` can be anything but a string: every word, number
// and float yaml.v3 resolves starts with one of these.
bool may_resolve(char first) {
  switch (first) {
    case '~':
    case 'n':
    case 'N':
    case 't':
    case 'T':
    case 'f':
    case 'F':
    case '.':
    case '+':
    case '-':
      return true;
    default:
      return is_digit(first);
  }
}

}  // namespace

std::optional<Node> resolve_non_string(std::string_view text) {
  if (!text.empty() && !may_resolve(text.front())) return std::nullopt;
  if (auto word = resolve_word(text)) return word;
  const char first = text.front();  // not empty: the empty text is null
  if (first == '.') {
    if (const auto value = go_parse_float(text)) return Node::floating(*value);
  } else if (is_digit(first) || first == '+' || first == '-') {
    return resolve_number(text);
  }
  return std::nullopt;
}

Node resolve_plain(std::string_view text) {
  if (auto value = resolve_non_string(text)) return std::move(*value);
  return Node::string(std::string(text), ScalarStyle::Plain);
}

Node resolve_plain(std::string&& text) {
  if (auto value = resolve_non_string(text)) return std::move(*value);
  return Node::string(std::move(text), ScalarStyle::Plain);
}

}  // namespace korvalen::yaml::detail
