#pragma once

// Unicode operations on UTF-8 text (ICU).

#include <string>
#include <string_view>

namespace korvalen::text {

// `text` without the characters of Unicode's White_Space property at either end.
std::string_view trim_unicode(std::string_view text);

// Full Unicode lower-casing (locale-independent). Invalid UTF-8 is returned unchanged.
std::string to_lower_unicode(std::string_view text);

// ASCII-only lower-casing.
std::string to_lower_ascii(std::string_view text);

}  // namespace korvalen::text
