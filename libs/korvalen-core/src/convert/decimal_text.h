#pragma once

// Whole numbers written in profiles: ports and bandwidths.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace korvalen::convert::detail {

// ASCII digits after at most one '+' (leading zeros allowed), within 64 bits.
inline std::optional<std::uint64_t> parse_plus_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

}  // namespace korvalen::convert::detail
