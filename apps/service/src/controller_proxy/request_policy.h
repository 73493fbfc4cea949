#pragma once

// What the controller proxy lets through. Each connection carries one request; its head is
// parsed strictly (size caps, no folding, no transfer-encoding, one Authorization and one
// Content-Length at most), authenticated against the user's controller secret in constant time
// and matched against the fixed list of controller calls the desktop makes. The request sent to
// the core is always rebuilt from the verdict: no header of the client reaches it, and allowed
// bodies are re-encoded into a fixed form.
//
// The functions here work on bytes only (the socket side lives in controller_proxy.cpp), so the
// whole policy can be fuzzed.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "korvalen/base/result.h"

namespace korvalen::service {

// One refusal: the status line's code and reason and a plain-text body.
struct PlainError {
  std::uint16_t status = 0;
  std::string reason;
  std::string message;
  bool operator==(const PlainError&) const = default;
};

struct ForwardRequest {
  std::string method;  // "GET", "PUT", "PATCH" or "DELETE"
  std::string target;  // path, optionally "?" and the raw query
  std::string body;    // empty for GET and DELETE
  bool scrub = false;  // the GET of /configs: the answer is cleaned of secrets
  bool operator==(const ForwardRequest&) const = default;
};

struct UpgradeRequest {
  std::string target;
  std::string websocket_key;
  bool operator==(const UpgradeRequest&) const = default;
};

using ProxyVerdict = std::variant<PlainError, ForwardRequest, UpgradeRequest>;

// What a body of an allowed PUT or PATCH must be.
enum class BodyRule { None, ModePatch, ProxySelection };

// A forward that still needs its body: `content_length` bytes, checked by `rule`.
struct PendingForward {
  ForwardRequest request;
  BodyRule rule = BodyRule::None;
  std::uint64_t content_length = 0;
};

using HeadVerdict = std::variant<PlainError, PendingForward, UpgradeRequest>;

inline constexpr std::size_t kRequestHeadLimit = 16384;

// Every step up to the body: the head is the text before the blank line.
HeadVerdict examine_request_head(std::string_view head, std::string_view user_secret);

// The forwarded body of a PUT or PATCH, rebuilt from what the client sent.
Result<std::string, PlainError> rebuild_body(BodyRule rule, std::string_view body);

// The whole policy over bytes that a client sent at once: the head up to the first blank line,
// then the body. A buffer without a complete head or body is refused as a closed connection
// would be.
ProxyVerdict evaluate_request_bytes(std::string_view bytes, std::string_view user_secret);

// The same refusal texts, built once.
PlainError bad_request(std::string message);

}  // namespace korvalen::service
