#pragma once

// Unicode operations on UTF-8 text (ICU).

#include <string>
#include <string_view>
#include <vector>

namespace korvalen::text {

// `text` without the characters of Unicode's White_Space property at either end.
std::string_view trim_unicode(std::string_view text);

// The runs of `text` between runs of White_Space characters, in order; malformed bytes are no
// white space (they stay inside the run they are in).
std::vector<std::string_view> split_unicode_white_space(std::string_view text);

// Full Unicode lower-casing (locale-independent). Invalid UTF-8 is returned unchanged.
std::string to_lower_unicode(std::string_view text);

// ASCII-only lower-casing.
std::string to_lower_ascii(std::string_view text);

}  // namespace korvalen::text
