/*
 * Converts between raw bytes and percent-encoded text. The two decoders share escape_at and differ
 * in what they do with a broken escape: one fails with its offset, the other keeps it as plain
 * text. Decoded bytes are not checked to be UTF-8, and '+' is not turned into a space.
 */
#include "korvalen/text/percent.h"

#include <cstddef>

namespace korvalen::text {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The byte that the escape at `i` stands for, or -1 when `i` starts no complete escape.
int escape_at(std::string_view text, std::size_t i) {
  // Callers pass an `i` inside the text, so the subtraction cannot wrap. "%4" at the end has two
  // characters left and is incomplete.
  if (text.size() - i < 3) return -1;
  const int high = hex_value(text[i + 1]);
  const int low = hex_value(text[i + 2]);
  if (high < 0 || low < 0) return -1;
  return high * 16 + low;
}

// Spelled out as ASCII ranges, so the answer does not depend on the C locale as isalnum would.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

Result<std::string, PercentError> percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      bytes.push_back(text[i]);
      continue;
    }
    const int byte = escape_at(text, i);
    if (byte < 0) {
      return korvalen::unexpected(
          PercentError{"invalid percent-encoding at offset " + std::to_string(i)});
    }
    bytes.push_back(static_cast<char>(byte));
    // Skips the two digits; the loop's own step passes the '%'.
    i += 2;
  }
  return bytes;
}

std::string percent_decode_lenient(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int byte = text[i] == '%' ? escape_at(text, i) : -1;
    // Just the '%' is copied, and scanning resumes right after it: "%%41" becomes "%A".
    if (byte < 0) {
      bytes.push_back(text[i]);
      continue;
    }
    bytes.push_back(static_cast<char>(byte));
    i += 2;
  }
  return bytes;
}

// Works byte by byte, so "é" in UTF-8 becomes "%C3%A9" and a space "%20". '%' is escaped as well,
// so encoding a text twice changes it twice.
std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte)) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 0x0F]);
    }
  }
  return encoded;
}

}  // namespace korvalen::text
