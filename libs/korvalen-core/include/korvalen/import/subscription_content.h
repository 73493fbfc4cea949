#pragma once

// Recognises what a user or a subscription server gave us and turns it into profile content:
// Clash YAML and sing-box JSON are kept byte for byte; a list of share links, plain or Base64,
// becomes a small generated Clash profile. Native V2Ray JSON is refused, and so is a text meant
// as YAML that does not read: as a Yaml error with the reader's line, column and reason.

#include <cstddef>
#include <string>
#include <string_view>

#include "korvalen/base/result.h"
#include "korvalen/store/core_error.h"

namespace korvalen::import {

inline constexpr std::size_t kMaxContentBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxListNodes = 4096;

Result<std::string, store::CoreError> parse_subscription_content(std::string_view content);

}  // namespace korvalen::import
