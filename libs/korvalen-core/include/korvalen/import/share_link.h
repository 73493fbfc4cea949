#pragma once

// One share link (ss, vmess, trojan, vless, hy2/hysteria2, tuic) to one Clash proxy mapping.
// Whatever the proxy cannot express exactly is refused with a message, never dropped.

#include <string_view>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"
#include "korvalen/store/core_error.h"

namespace korvalen::import {

// `line` is trimmed and not empty. The mapping's "name" is the link's own, possibly empty.
Result<nlohmann::json, store::CoreError> parse_share_link(std::string_view line);

}  // namespace korvalen::import
