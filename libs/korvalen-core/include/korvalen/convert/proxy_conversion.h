#pragma once

// One Clash proxy to one sing-box outbound, for the types "ss", "socks5", "http", "vmess",
// "vless", "trojan", "tuic" and "hysteria2". An option the outbound cannot carry with the same
// meaning refuses the proxy; other types are refused as unsupported.

#include "korvalen/base/result.h"
#include "korvalen/convert/clash_records.h"
#include "korvalen/convert/convert_error.h"
#include "korvalen/convert/outbound_object.h"

namespace korvalen::convert {

// The outbound borrows texts from `proxy`, which must outlive it.
Result<OutboundObject, ConvertError> convert_proxy(const ClashProxy& proxy);

}  // namespace korvalen::convert
