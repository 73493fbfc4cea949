/*
 * Text helpers that follow Go's rules where the engine's output or parsing depends on them:
 * durations, base64, formats without arguments and number texts, next to plain ASCII, splitting
 * and IP prefix functions. They keep no state. Bad input gives nullopt, and the base64 and
 * duration parsers also put an error in Go's wording into `error`.
 */
#include "text_util.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace korvalen::test_engine {

namespace asio = boost::asio;

// Changes A to Z only and does not depend on the locale, so the bytes of UTF-8 characters stay as
// they are.
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Folds case as lower_ascii does, but byte by byte and without making copies.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string trim_spaces(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text made up of blanks only has no first character to cut from and becomes empty.
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Gives one part more than there are separators and keeps empty ones: "a,,b" gives "a", "" and
// "b", and empty text gives a single empty part.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
      continue;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    // Both digits must be there: "%4" is refused, while "%41" becomes 4 * 16 + 1 = 65, the letter
    // A.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Writes what Go's Sprintf gives for a format with no arguments, as when plain text is used as the
// format: "50% off" becomes "50%!o(MISSING)ff", since the blank is read as a flag and the "o" as
// the verb.
std::string go_format_without_arguments(std::string_view format) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    // Flags, width and precision, then the verb.
    std::size_t verb = i + 1;
    const auto is_flag = [](char c) {
      return std::string_view("#0+- ").find(c) != std::string_view::npos;
    };
    const auto is_size = [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '.';
    };
    while (verb < format.size() && is_flag(format[verb])) ++verb;
    while (verb < format.size() && is_size(format[verb])) ++verb;
    // The text ended before a verb came, as in "50%", which gives "50%!(NOVERB)".
    if (verb >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (format[verb] == '%' && verb == i + 1) {
      out += '%';
      i = verb;
      continue;
    }
    // The verb is one character, which may take several bytes.
    std::size_t end = verb + 1;
    while (end < format.size() && (static_cast<unsigned char>(format[end]) & 0xC0) == 0x80) ++end;
    out += "%!" + std::string(format.substr(verb, end - verb)) + "(MISSING)";
    // Stops on the verb's last byte, because the loop's own step moves past it.
    i = end - 1;
  }
  return out;
}

std::optional<std::string> decode_base64(std::string_view text, std::string& error) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;  // Go skips line breaks
    if (c == '=') {
      ++padding;
      continue;
    }
    const auto value = kAlphabet.find(c);
    // Once padding has begun, only more padding or line breaks may follow: "TQ==TQ==" fails at
    // byte 4.
    if (value == std::string_view::npos || padding > 0) {
      error = "illegal base64 data at input byte " + std::to_string(i);
      return std::nullopt;
    }
    // Each symbol adds six bits and a byte goes out as soon as eight are there, so at most six
    // bits wait between symbols. Older bits run off the top of the unsigned buffer without harm.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  const std::size_t symbols = text.size() - padding;
  if ((symbols + padding) % 4 != 0 || padding > 2 || (padding > 0 && bits == 0)) {
    error = "illegal base64 data at input byte " + std::to_string(text.size());
    return std::nullopt;
  }
  return out;
}

std::optional<std::chrono::nanoseconds> parse_go_duration(std::string_view text,
                                                          std::string& error) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  // Set beforehand as the general error, so it is filled even on success; callers must go by the
  // returned value.
  error = "time: invalid duration " + quoted;
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit.
  if (rest == "0") return std::chrono::nanoseconds(0);
  if (rest.empty()) return std::nullopt;
  // The two microsecond entries look alike but are different characters, the micro sign and the
  // Greek mu; both are accepted.
  static constexpr std::array<std::pair<std::string_view, double>, 8> kUnits = {{{"ns", 1.0},
                                                                                 {"us", 1e3},
                                                                                 {"µs", 1e3},
                                                                                 {"μs", 1e3},
                                                                                 {"ms", 1e6},
                                                                                 {"s", 1e9},
                                                                                 {"m", 60e9},
                                                                                 {"h", 3600e9}}};
  double total = 0;
  while (!rest.empty()) {
    std::size_t digits = 0;
    while (digits < rest.size() &&
           ((rest[digits] >= '0' && rest[digits] <= '9') || rest[digits] == '.')) {
      ++digits;
    }
    if (digits == 0 || rest.substr(0, digits) == ".") return std::nullopt;
    const double value = std::strtod(std::string(rest.substr(0, digits)).c_str(), nullptr);
    rest.remove_prefix(digits);
    std::size_t unit_length = 0;
    // A unit runs up to the next digit or point, so "1h30m" is read as 1 "h" and 30 "m", 5400
    // seconds in all. In "1h 30m" the unit would be "h " with its blank, which is unknown.
    while (unit_length < rest.size() && !(rest[unit_length] >= '0' && rest[unit_length] <= '9') &&
           rest[unit_length] != '.') {
      ++unit_length;
    }
    const std::string_view unit = rest.substr(0, unit_length);
    if (unit.empty()) {
      error = "time: missing unit in duration " + quoted;
      return std::nullopt;
    }
    double scale = 0;
    for (const auto& [name, factor] : kUnits) {
      if (name == unit) scale = factor;
    }
    // No unit has the factor 0, so it means that none matched.
    if (scale == 0) {
      error = "time: unknown unit \"" + std::string(unit) + "\" in duration " + quoted;
      return std::nullopt;
    }
    total += value * scale;
    rest.remove_prefix(unit_length);
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(negative ? -total : total));
}

bool IpPrefix::contains(const asio::ip::address& candidate) const {
  asio::ip::address probe = candidate;
  if (probe.is_v6() && probe.to_v6().is_v4_mapped() && address.is_v4()) {
    probe = asio::ip::make_address_v4(asio::ip::v4_mapped, probe.to_v6());
  }
  if (probe.is_v4() != address.is_v4()) return false;
  const auto compare = [&](const auto& a, const auto& b) {
    // Compares the leading bits only, so /0 holds every address of its family. `bits` must not
    // exceed the address length, or the byte index would leave the array; parse_ip_prefix keeps to
    // that.
    for (unsigned bit = 0; bit < bits; ++bit) {
      const unsigned byte = bit / 8;
      const unsigned mask = 0x80u >> (bit % 8);
      if ((a[byte] & mask) != (b[byte] & mask)) return false;
    }
    return true;
  };
  if (address.is_v4()) return compare(address.to_v4().to_bytes(), probe.to_v4().to_bytes());
  return compare(address.to_v6().to_bytes(), probe.to_v6().to_bytes());
}

std::optional<asio::ip::address> parse_ip(std::string_view text) {
  if (text.find('%') != std::string_view::npos) return std::nullopt;  // zones are refused
  boost::system::error_code error;
  const auto address = asio::ip::make_address(std::string(text), error);
  if (error) return std::nullopt;
  return address;
}

std::optional<IpPrefix> parse_ip_prefix(std::string_view text) {
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto address = parse_ip(text.substr(0, slash));
  if (!address) return std::nullopt;
  const std::string_view bits_text = text.substr(slash + 1);
  // A length with a leading zero, such as "/08", is refused, but "/0" itself is valid.
  if (bits_text.empty() || (bits_text.size() > 1 && bits_text[0] == '0')) return std::nullopt;
  unsigned bits = 0;
  const auto [end, parse_error] =
      std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  // from_chars stops quietly at the first character that is not a digit, so the end is compared
  // too; otherwise "/24x" would pass as 24.
  if (parse_error != std::errc() || end != bits_text.data() + bits_text.size()) {
    return std::nullopt;
  }
  if (bits > (address->is_v4() ? 32u : 128u)) return std::nullopt;
  return IpPrefix{*address, bits};
}

std::string go_float_text(double value) {
  // Whole numbers below 1e21 are written without an exponent, so 1e6 gives "1000000". At most 21
  // digits and a sign fit the buffer easily.
  if (std::floor(value) == value && std::fabs(value) < 1e21) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  // The shortest text that reads back as the same number, as Go writes it.
  for (int precision = 1; precision <= 17; ++precision) {
    char shorter[64];
    std::snprintf(shorter, sizeof shorter, "%.*g", precision, value);
    if (std::strtod(shorter, nullptr) == value) return shorter;
  }
  return text;
}

}  // namespace korvalen::test_engine
