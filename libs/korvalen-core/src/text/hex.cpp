/*
 * Writes bytes as lower-case hexadecimal, two digits each with the high half first, so that 0x0A
 * becomes "0a".
 */
#include "korvalen/text/hex.h"

namespace korvalen::text {

std::string encode_hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

}  // namespace korvalen::text
