#pragma once

// The parts of an outbound that several protocols share: the WebSocket transport, the TLS mode,
// the ALPN list, the TLS options and the check that no multiplexing is asked for. Whatever
// sing-box would carry with another meaning is refused for the field named, never dropped.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"
#include "korvalen/convert/clash_records.h"
#include "korvalen/convert/convert_error.h"
#include "korvalen/convert/outbound_object.h"

namespace korvalen::convert {

enum class TlsMode { Off, On };

// {"type": "ws", "path", "headers"} for a "vmess" or "vless" proxy over "ws"; nothing without a
// network or with "tcp"; any other network is refused.
Result<std::optional<nlohmann::json>, ConvertError> build_ws_transport(const ClashProxy& proxy);

// Off for "ss" and "socks5" (refusing `tls` true), on for "trojan", "tuic" and "hysteria2"
// (refusing `tls` false), `tls` itself for "http", "vmess" and "vless", off otherwise.
Result<TlsMode, ConvertError> tls_mode(const ClashProxy& proxy);

// Refuses an enabled "smux": sing-box multiplexing is a different protocol.
Result<void, ConvertError> check_multiplex(const ClashProxy& proxy);

// The "alpn" texts; a non-empty list without TLS is refused.
Result<std::vector<std::string>, ConvertError> read_alpn(const ClashProxy& proxy, TlsMode mode);

// {"enabled": true, "server_name", "insecure", "alpn" when not empty}; it borrows texts from
// `proxy`.
OutboundObject build_tls_options(const ClashProxy& proxy, const nlohmann::json* transport,
                                 const std::vector<std::string>& alpn);

}  // namespace korvalen::convert
