#pragma once

// Strict Base64 (RFC 4648). Decoding refuses characters outside the alphabet, white space,
// padding where the variant has none (or missing where it needs it), and set trailing bits:
// every text decodes in at most one variant to at most one byte string.

#include <string>
#include <string_view>

#include "korvalen/base/result.h"

namespace korvalen::text {

enum class Base64Variant {
  Standard,          // A-Z a-z 0-9 + /, padded with '=' to a multiple of four
  StandardNoPad,     // the same alphabet, no '='
  UrlSafe,           // A-Z a-z 0-9 - _, padded
  UrlSafeNoPad,      // the same alphabet, no '='
};

// The reason a text is not Base64 of the variant, e.g. "invalid byte 0x2A at offset 3".
struct Base64Error {
  std::string message;
  bool operator==(const Base64Error&) const = default;
};

Result<std::string, Base64Error> decode_base64(std::string_view text, Base64Variant variant);
std::string encode_base64(std::string_view bytes, Base64Variant variant);

}  // namespace korvalen::text
