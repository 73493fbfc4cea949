#pragma once

#include <string>
#include <string_view>

#include "korvalen/base/result.h"

namespace korvalen::text {

struct PercentError {
  std::string message;  // e.g. "invalid percent-encoding at offset 4"
  bool operator==(const PercentError&) const = default;
};

// Strict percent-decoding: every '%' must be followed by two hexadecimal digits; '+' stays '+'.
// The result is bytes; whether they must be UTF-8 is the caller's decision.
Result<std::string, PercentError> percent_decode(std::string_view text);

// Lenient percent-decoding as the URL standard does it: a '%' not followed by two hexadecimal
// digits is kept as it is.
std::string percent_decode_lenient(std::string_view text);

// Percent-encodes every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~).
std::string percent_encode_component(std::string_view text);

}  // namespace korvalen::text
