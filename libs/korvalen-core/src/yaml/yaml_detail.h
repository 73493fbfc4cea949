#pragma once

// Helpers shared by the YAML reader, writer and sorted tree; not part of the interface.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "korvalen/yaml/yaml.h"

namespace korvalen::yaml::detail {

// The writer and the sorted-tree conversion recurse, and a tree built by a caller has no depth
// cap of its own: past this nesting they refuse instead of risking the stack. It lies far above
// what the reader produces with its default limits.
inline constexpr std::size_t kMaxTreeDepth = 1000;

// Decodes the well-formed UTF-8 sequence at `pos` and moves `pos` past it. Returns false and
// leaves `pos` alone at an ill-formed one (overlong form, surrogate, beyond U+10FFFF, cut short).
bool next_code_point(std::string_view text, std::size_t& pos, char32_t& code_point);

// Whether a YAML stream may hold `c` as it is (c-printable): tab, line feed, carriage return,
// U+0020-U+007E, U+0085, U+00A0 and above except surrogates, U+FFFE and U+FFFF. Others can only
// be written as escapes in double-quoted scalars.
bool is_yaml_printable(char32_t c);

// A plain scalar as gopkg.in/yaml.v3 resolves it: Null, Bool, Int, Float, or a plain String
// (timestamps included).
// The null, boolean or number a plain scalar stands for; nothing when it is a string.
std::optional<Node> resolve_non_string(std::string_view text);
Node resolve_plain(std::string_view text);
// The same, taking the text over for a string.
Node resolve_plain(std::string&& text);

// The shortest text that reads back as the same double under YAML 1.1 and 1.2 alike: always
// with a '.' in the mantissa and a signed exponent, or ".inf", "-.inf", ".nan".
std::string format_float(double value);

// The text a scalar node is written with, before any quoting: "null", "true", "false", the
// decimal integer, format_float, or the string itself. The node must be a scalar (untagged).
std::string scalar_text(const Node& node);

// A short rendering of a mapping key for messages.
std::string describe_key(const Node& key);

}  // namespace korvalen::yaml::detail
