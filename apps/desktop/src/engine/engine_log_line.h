#pragma once

// Reading one line the engines log. mihomo writes logfmt (`time="…" level=error msg="…"`), its
// quoted values Go-quoted: a message that holds a quote or an address writes it as \" and keeps
// going, so a value ends only at a quote no backslash escapes. sing-box writes `FATAL[0000] …`
// and `ERROR[0000] …`. A line is outside text: any bytes, any length.

#include <optional>
#include <string>
#include <string_view>

namespace korvalen::desktop {

// The value of `key` in a logfmt line: for `key="…"` the Go-quoted text with its escapes read
// (white-space escapes become a space), for `key=word` the word. None without the key. When
// the quote never closes, the value runs to the end of the line and `closed`, when given, is set
// false.
std::optional<std::string> logfmt_value(std::string_view line, std::string_view key,
                                        bool* closed = nullptr);

// The message of an error-level line of either engine (logfmt level error, fatal or panic; or a
// FATAL[…], ERROR[…] or PANIC[…] line); none for any other line.
std::optional<std::string> error_line_message(std::string_view line);

}  // namespace korvalen::desktop
