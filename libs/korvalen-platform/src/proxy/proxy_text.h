#pragma once

// Text helpers shared by the proxy-settings services.

#include <optional>
#include <string>
#include <string_view>

#include "korvalen/platform/proxy_settings.h"

namespace korvalen::platform {

// `text` without leading and trailing Unicode White_Space.
std::string_view trim_spaces(std::string_view text);

// "host:port" split at its last ":", brackets around the host dropped, the port an optional "+"
// and decimal digits up to 65535; none otherwise. The host is taken as it stands.
std::optional<ProxyHostPort> parse_host_port(std::string_view value);

// Percent-encodes the bytes that would split or end an entry of the server or bypass text
// ("%", ";", "=", ",", "[", "]", blanks and control bytes); decode_proxy_text undoes it and
// leaves any other "%" as it is.
std::string encode_proxy_text(std::string_view text);
std::string decode_proxy_text(std::string_view text);

}  // namespace korvalen::platform
