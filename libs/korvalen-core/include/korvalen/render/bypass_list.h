#pragma once

// The hosts that bypass the system proxy: the one rule for what the stored list may hold.

#include <cstddef>
#include <string>
#include <vector>

#include "korvalen/base/result.h"

namespace korvalen::render {

inline constexpr std::size_t kMaxProxyBypassRuleBytes = 253;
inline constexpr std::size_t kMaxProxyBypassRules = 128;

// The entries trimmed, blanks dropped, "<local>" in any letter case written in lower case, and
// later entries equal to an earlier one in ASCII case dropped (the first spelling stays). A rule
// holds only ASCII letters, digits and "*-./:[]_", does not begin with "-" and is not "empty".
// Any bad entry refuses the whole list with one message in the current language.
Result<std::vector<std::string>, std::string> validate_proxy_bypass(
    const std::vector<std::string>& entries);

// A validated list in the forms that the GNOME proxy settings ("ignore-hosts") honour: "<local>"
// becomes "localhost", "127.0.0.0/8", "::1" and "*.local" (GNOME has no rule for names without
// a dot); an IPv4 pattern whose last parts are "*" ("10.*", "192.168.*.*") becomes its network
// ("10.0.0.0/8", "192.168.0.0/16"); every other rule is already a GNOME form and stays. Repeats
// that the translation makes are dropped.
std::vector<std::string> gnome_ignore_hosts(const std::vector<std::string>& rules);

}  // namespace korvalen::render
