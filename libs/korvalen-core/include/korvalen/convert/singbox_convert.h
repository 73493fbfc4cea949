#pragma once

// A Clash/mihomo configuration text to a complete sing-box configuration text, or the one
// reason it cannot be converted with the same meaning. Pure: it reads only its arguments and the
// message language.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"
#include "korvalen/convert/convert_error.h"
#include "korvalen/store/settings_records.h"

namespace korvalen::convert {

// JSON indented by two spaces, keys in ascending byte order. `mixed_port` and `allow_lan` make
// the "mixed-in" inbound; `dns` in mode custom gives the two DNS servers.
Result<std::string, ConvertError> convert_to_singbox(std::string_view source,
                                                     std::uint16_t mixed_port, bool allow_lan,
                                                     const store::DnsSettings& dns);

// The same from the sorted tree of the source, taken over, to the tree of the configuration.
Result<nlohmann::json, ConvertError> convert_document_to_singbox(nlohmann::json tree,
                                                                 std::uint16_t mixed_port,
                                                                 bool allow_lan,
                                                                 const store::DnsSettings& dns);

}  // namespace korvalen::convert
