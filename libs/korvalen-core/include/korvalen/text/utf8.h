#pragma once

#include <string_view>

namespace korvalen::text {

// True when `bytes` is well-formed UTF-8: shortest forms only, no surrogates, nothing above
// U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

}  // namespace korvalen::text

namespace korvalen::text {

// `text` without the Unicode White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace korvalen::text
