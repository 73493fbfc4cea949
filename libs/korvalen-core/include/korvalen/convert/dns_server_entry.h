#pragma once

// One sing-box DNS server object from a checked custom DNS upstream.

#include <string_view>

#include <nlohmann/json.hpp>

#include "korvalen/render/dns_settings.h"

namespace korvalen::convert {

// {"type": the scheme, "tag", "server": the host}, with "server_port" when the port is not the
// scheme's default and "path" for an https upstream that names one.
nlohmann::json dns_server_entry(const render::DnsUpstream& upstream, std::string_view tag);

}  // namespace korvalen::convert
