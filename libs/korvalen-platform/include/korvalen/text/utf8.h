#pragma once

#include <string>
#include <string_view>

namespace korvalen::text {

// True when `bytes` is well-formed UTF-8: shortest forms only, no surrogates, nothing above
// U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

}  // namespace korvalen::text

namespace korvalen::text {

// `bytes` as UTF-8 text: each maximal invalid subsequence is replaced by one U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// `text` without the Unicode White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace korvalen::text
