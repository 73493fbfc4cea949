/*
 * Turns the host part of a URL into one normal form, with its kind. Bracketed input is read as
 * IPv6, an opaque host is merely checked and escaped, and anything else is percent-decoded,
 * repaired to valid UTF-8 and mapped to an ASCII domain name. The IPv4 test comes after that
 * mapping, so that digits written as escapes or in full width are recognised too. Addresses are
 * parsed to numbers and formatted back, which gives different spellings of an address the same
 * text.
 */
#include <unicode/uidna.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "korvalen/text/percent.h"
#include "korvalen/text/utf8.h"
#include "url_internal.h"

namespace korvalen::url {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty parts are kept and at least one part comes back, even for empty text, so callers may use
// back() unchecked.
std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// The IPv4 number parser. Values beyond 32 bits are all equally wrong for the caller, so they
// are clamped instead of overflowing.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  // A prefix sets the radix: "0x1f" is 31, "010" is 8 and "08" is no number. "0x" with no digits
  // after it counts as 0, and a lone "0" stays decimal.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  // Above the 32-bit limit parse_ipv4 compares with, yet small enough that one more step, times 16
  // plus 15, stays far within 64 bits.
  constexpr std::uint64_t kClamp = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (const char c : text) {
    const int digit = hex_digit_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > kClamp) value = kClamp;
  }
  return value;
}

// Whether the host is meant as an IPv4 address: then it has to be a valid one.
bool ends_in_a_number(std::string_view text) {
  std::vector<std::string_view> parts = split_on_dots(text);
  if (parts.back().empty()) {
    // One empty part means that the whole text was empty. Otherwise the text ended in a dot, which
    // is ignored once.
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (const char c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// '%' is forbidden here but not in opaque hosts: a domain has been percent-decoded by now, while
// an opaque host keeps its escapes.
bool is_forbidden_domain_code_point(char c) {
  const auto b = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || b < 0x20 || c == '%' || b == 0x7F;
}

// Nontransitional processing keeps characters such as "ß" distinct, encoded in Punycode, instead
// of mapping them to "ss".
constexpr std::uint32_t kUts46Options = UIDNA_NONTRANSITIONAL_TO_ASCII |
                                        UIDNA_NONTRANSITIONAL_TO_UNICODE | UIDNA_CHECK_BIDI |
                                        UIDNA_CHECK_CONTEXTJ;

// The UTS #46 objects are immutable once opened and safe to share between threads; they live
// as long as the process.
const UIDNA* uts46(bool be_strict) {
  // Both objects are opened on the first call, whichever is asked for. A failed opening is not
  // tried again: the null pointer stays, and domain_to_ascii reports it.
  static const UIDNA* const lenient = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* idna = uidna_openUTS46(kUts46Options, &status);
    return U_SUCCESS(status) ? idna : nullptr;
  }();
  static const UIDNA* const strict = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* idna = uidna_openUTS46(kUts46Options | UIDNA_USE_STD3_RULES, &status);
    return U_SUCCESS(status) ? idna : nullptr;
  }();
  return be_strict ? strict : lenient;
}

UrlError invalid_domain() { return UrlError{"invalid domain name"}; }

}  // namespace

// Takes one to four parts, each decimal, octal or hexadecimal, so "127.1" and "0x7f.0.0.1" are
// both 127.0.0.1. One trailing dot is allowed; empty text fails in the number parser.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::vector<std::string_view> parts = split_on_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills the bytes the earlier ones leave.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  // With four parts the last must be below 2^8, with two below 2^24, and a single number below
  // 2^32.
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  // For "127.1" this is 1 + (127 << 24) = 2130706433. The checks above keep the parts from
  // overlapping and the sum within 32 bits.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// Expects the text without brackets. Pieces are stored from the left as they are read, and
// `compress` remembers the index where those after "::" begin; they are moved to the end once all
// are known.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view text) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = text.size();
  auto at_end = [&] { return p >= n; };

  // A leading colon is valid as part of "::" alone. Piece 0 is passed over and stays zero.
  if (n > 0 && text[0] == ':') {
    if (n < 2 || text[1] != ':') return std::nullopt;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (!at_end()) {
    // Guards the array: a ninth piece would be written past its end.
    if (piece_index == 8) return std::nullopt;
    if (text[p] == ':') {
      // The colon that ends a piece is consumed with the piece, so one found here completes a
      // "::", and a second "::" would be ambiguous.
      if (compress) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && !at_end() && hex_digit_value(text[p]) >= 0) {
      value = value * 0x10 + static_cast<std::uint32_t>(hex_digit_value(text[p]));
      ++p;
      ++length;
    }
    if (!at_end() && text[p] == '.') {
      if (length == 0) return std::nullopt;
      // The digits before the dot were read as hexadecimal, so the cursor goes back to read them
      // again as decimal.
      p -= length;
      // The embedded IPv4 address fills two pieces, so it can start at index 6 at the latest.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!at_end()) {
        std::optional<std::uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (text[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at_end() || !is_ascii_digit(text[p])) return std::nullopt;
        while (!at_end() && is_ascii_digit(text[p])) {
          const auto number = static_cast<std::uint32_t>(text[p] - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;  // no leading zeros
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share a piece: 192 and then 168 give 192 * 256 + 168 = 0xC0A8, after
        // which the index moves on.
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (!at_end() && text[p] == ':') {
      ++p;
      // A single colon at the end is an error. "1::" passes, because its second colon is still
      // there for the next round.
      if (at_end()) return std::nullopt;
    } else if (!at_end()) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // For "1::2" the pieces are 1, 0, 2 with `compress` 2 and piece_index 3, so one swap takes the
    // 2 from index 2 to index 7 and leaves zeros between.
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string format_ipv4(std::uint32_t address) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    text += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) text.push_back('.');
  }
  return text;
}

std::string format_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first of the longest runs of two or more zero pieces becomes "::".
  std::optional<std::size_t> compress;
  // Starting at 1 keeps a lone zero piece as "0", and the strict comparison below lets the first
  // of equally long runs win.
  std::size_t longest = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > longest) {
      longest = end - i;
      compress = i;
    }
    i = end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // The piece before the run has already written its colon, so one more completes "::"; at
      // index 0 there is none before it and both are needed.
      text += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (address[i] >> shift) & 0xF;
      // Leading zeros are dropped but the last digit is kept: 0x00a0 gives "a0" and 0 gives "0".
      if (digit != 0 || started || shift == 0) {
        text.push_back(kHex[digit]);
        started = true;
      }
    }
    if (i != 7) text.push_back(':');
  }
  return text;
}

// `be_strict` adds the STD3 character rules and the DNS limits on label and name length. The size
// bound at the top keeps the buffer size computed below within ICU's int32_t.
Result<std::string, UrlError> domain_to_ascii(std::string_view domain, bool be_strict) {
  if (!text::is_valid_utf8(domain) || domain.size() > INT32_MAX / 8) {
    return korvalen::unexpected(invalid_domain());
  }
  const UIDNA* idna = uts46(be_strict);
  if (idna == nullptr)
    return korvalen::unexpected(UrlError{"international domain names unavailable"});

  std::string ascii(domain.size() * 2 + 16, '\0');
  UIDNAInfo info{};
  std::int32_t length = 0;
  // The first buffer is a guess. If it is too small, ICU reports the length it needs and the
  // second attempt uses that; a further failure ends in an error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    info = UIDNAInfo{};
    // ICU requires the struct's size to be filled in before the call.
    info.size = sizeof(UIDNAInfo);
    UErrorCode status = U_ZERO_ERROR;
    length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                                    ascii.data(), static_cast<std::int32_t>(ascii.size()), &info,
                                    &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      ascii.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return korvalen::unexpected(invalid_domain());
    break;
  }
  ascii.resize(static_cast<std::size_t>(length));

  // CheckHyphens is off, so ICU's hyphen findings are no errors; the DNS length findings count
  // only for VerifyDnsLength, which is what `be_strict` asks for.
  std::uint32_t ignored =
      UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (!be_strict) {
    ignored |=
        UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  }
  // Faults in the name itself arrive in `info.errors` while `status` still says success, so both
  // have to be checked.
  if ((info.errors & ~ignored) != 0) return korvalen::unexpected(invalid_domain());
  // Reached by input made up of characters that the mapping drops, such as a lone soft hyphen.
  if (ascii.empty()) return korvalen::unexpected(invalid_domain());

  // Without the STD3 rules ICU lets ASCII punctuation through. "a%2Fb" reaches this point as "a/b"
  // and is refused for its slash.
  for (const char c : ascii) {
    if (static_cast<unsigned char>(c) >= 0x80) return korvalen::unexpected(invalid_domain());
    if (is_forbidden_domain_code_point(c)) {
      return korvalen::unexpected(UrlError{"forbidden code point in host"});
    }
  }
  return ascii;
}

namespace detail {

namespace {

// No percent-decoding and no lower-casing takes place. Existing escapes stay as they are, since
// neither the check nor the C0Control set touches '%'.
Result<Host, UrlError> parse_opaque_host(std::string_view input) {
  for (const char c : input) {
    if (is_forbidden_host_code_point(c)) {
      return korvalen::unexpected(UrlError{"forbidden code point in host"});
    }
  }
  Host host;
  for (const char32_t c : decode_utf8(input)) {
    append_percent_encoded(host.serialized, c, EncodeSet::C0Control);
  }
  host.kind = host.serialized.empty() ? HostKind::Empty : HostKind::Opaque;
  return host;
}

}  // namespace

Result<Host, UrlError> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) {
      return korvalen::unexpected(UrlError{"invalid IPv6 address"});
    }
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return korvalen::unexpected(UrlError{"invalid IPv6 address"});
    std::string bracketed = "[";
    bracketed += format_ipv6(*address);
    bracketed += ']';
    return Host{std::move(bracketed), HostKind::Ipv6};
  }
  if (is_opaque) return parse_opaque_host(input);

  const std::string domain = replace_invalid_utf8(text::percent_decode_lenient(input));
  // The lenient mode accepts names that strict DNS rules refuse, such as those with an underscore
  // or a label over 63 bytes.
  auto ascii = domain_to_ascii(domain, false);
  if (!ascii) return korvalen::unexpected(std::move(ascii).error());
  if (ends_in_a_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return korvalen::unexpected(UrlError{"invalid IPv4 address"});
    return Host{format_ipv4(*address), HostKind::Ipv4};
  }
  return Host{std::move(*ascii), HostKind::Domain};
}

}  // namespace detail

}  // namespace korvalen::url
