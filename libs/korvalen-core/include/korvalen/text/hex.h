#pragma once

// Bytes as lowercase hexadecimal digits, two per byte, high nibble first.

#include <span>
#include <string>

namespace korvalen::text {

std::string encode_hex(std::span<const unsigned char> bytes);

}  // namespace korvalen::text
