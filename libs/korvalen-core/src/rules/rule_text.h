#pragma once

// Pieces the rules steps share: the checks that keep a value inside one field of a mihomo rule
// line, the strict address forms, and the document output of the sing-box steps.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvalen::rules::detail {

// True when `text` holds a comma or a control character (U+0000-U+001F, U+007F-U+009F). A
// comma would end the field of a rule line early and a control character would reach the
// engine's rule parser; bytes that are not UTF-8 count as control characters for the same
// reason.
bool holds_comma_or_control(std::string_view text);

// Four decimal numbers of 0 to 255 joined by dots, none with a leading zero; unlike the URL
// parser's IPv4 reading, no short, octal or hexadecimal forms.
std::optional<std::uint32_t> parse_dotted_ipv4(std::string_view text);

// The text forms of RFC 4291, without brackets or a zone.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6_text(std::string_view text);

// A prefix length: decimal digits after at most one '+', the value within 32 bits.
std::optional<std::uint32_t> parse_prefix_length(std::string_view text);

// Compact JSON text, or nothing when a string in `value` is not UTF-8.
std::optional<std::string> dump_compact(const nlohmann::json& value);

}  // namespace korvalen::rules::detail
