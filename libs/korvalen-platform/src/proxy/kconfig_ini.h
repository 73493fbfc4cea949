#pragma once

// Reading and editing one group of a KDE configuration file (KConfig's INI form) without
// disturbing anything else in it: other groups, comments, localised and option-marked keys stay
// byte for byte.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvalen::platform {

// The value of `key` in `group` as KConfig reads it (line trimmed, escapes "\s", "\t", "\n",
// "\r", "\\" and "\xHH" undone; the last of repeated entries wins); none when not set.
std::optional<std::string> read_kconfig_value(std::string_view document, std::string_view group,
                                              std::string_view key);

// `document` with every entry of `group` named in `values` replaced: a value is written (escaped
// as KConfig writes it) at the end of the group's first section, created at the end of the file
// when missing; none removes the key. A section left without entries loses its header.
std::string set_kconfig_values(std::string_view document, std::string_view group,
                               const std::map<std::string, std::optional<std::string>>& values);

}  // namespace korvalen::platform
