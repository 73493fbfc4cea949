#pragma once

// Carrying out an allowed request against the core's internal controller: the plain exchange
// (streamed back as the core answers, or for /configs read whole and cleaned of every controller
// secret and address), and the WebSocket upgrade relayed byte for byte in both directions.

#include <functional>
#include <string>
#include <string_view>

#include "controller_proxy/controller_proxy.h"
#include "controller_proxy/request_policy.h"
#include "korvalen/base/result.h"

namespace korvalen::service {

inline constexpr std::size_t kRelayedAnswerLimit = 16 * 1024 * 1024;

void relay_plain_request(const ProxyContext& context, int client, const ForwardRequest& request);
void relay_upgraded_connection(ProxyContext& context, int client, const UpgradeRequest& request);

// The /configs answer without its secrets: compact JSON, members in ascending byte order.
Result<std::string, PlainError> scrub_configs_body(std::string_view body);

// Decodes a chunked body from `source`, starting with `buffered`. `receive` gets more bytes:
// the count (0 at the end of the stream) or an errno.
using ReceiveMore = std::function<Result<std::size_t, int>(char*, std::size_t)>;
Result<std::string, PlainError> read_chunked_body(std::string buffered, const ReceiveMore& receive);

}  // namespace korvalen::service
