#pragma once

// The node refusal and the option readers that the proxy conversion shares: hysteria2
// bandwidths, the TUIC value mappings and the default ciphers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"
#include "korvalen/convert/clash_records.h"
#include "korvalen/convert/convert_error.h"

namespace korvalen::convert {

// Parse: "Node "{}" ({}) field `{}` cannot be converted equivalently; use mihomo", filled with
// the node's name, its type and `field`.
ConvertError node_field_refusal(const ClashProxy& proxy, std::string_view field);

// The value stored under exactly `key` (null values included), or nullptr.
const nlohmann::json* extra_value(const ExtraKeys& extra, std::string_view key);

// The extra key's value in megabits per second: an unsigned integer, or a text such as
// "100 Mbps", "100m", "1 Gbps", "1g" or "100" (Gbps multiplied by 1000); nothing when the key is
// absent or null. Zero, other kinds and other texts are refused for `key`.
Result<std::optional<std::uint64_t>, ConvertError> bandwidth_mbps(const ClashProxy& proxy,
                                                                  std::string_view key);

// The text when it is exactly "new_reno", "cubic" or "bbr".
std::optional<std::string> tuic_congestion_control(std::optional<std::string_view> text);
// The text when it is exactly "quic" or "native".
std::optional<std::string> tuic_udp_relay_mode(std::optional<std::string_view> text);

std::string_view default_vmess_security();      // "auto"
std::string_view default_shadowsocks_method();  // "aes-128-gcm"

}  // namespace korvalen::convert
