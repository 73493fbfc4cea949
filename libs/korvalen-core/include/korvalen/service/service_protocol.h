#pragma once

// The line protocol between korvalen-desktop and korvalen-service: one connection per request,
// one compact JSON request line, one compact JSON reply line, one acknowledgement byte from the
// client. Both sides build and check their lines here; nothing in this file touches a socket.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvalen/base/result.h"

namespace korvalen::service {

// Longest line either side accepts: for a request the whole line with its line feed, for a reply
// the bytes before the line feed.
inline constexpr std::size_t kServiceLineLimit = 4096;
// What the client writes once it has read the reply.
inline constexpr char kServiceAcknowledgement = '\n';
// The group whose members may connect to the installed service's socket.
inline constexpr std::string_view kServiceGroupName = "korvalen";

struct ServiceRequest {
  std::string cmd;  // "status", "stop" or "start"
  // Only for "start": the mihomo executable, its configuration file and its output file.
  std::optional<std::string> binary;
  std::optional<std::string> config;
  std::optional<std::string> log;

  static ServiceRequest status();
  static ServiceRequest stop();
  // Paths are sent as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
  static ServiceRequest start(std::string_view binary, std::string_view config,
                              std::string_view log);
  bool operator==(const ServiceRequest&) const = default;
};

// The request line: compact JSON with its keys in ascending byte order and a line feed, or
// "service request too large" when that line is longer than kServiceLineLimit.
Result<std::string, std::string> encode_service_request(const ServiceRequest& request);

// What the client takes from a reply. Every other key ("running" included) is ignored.
struct ServiceReply {
  bool ok = false;                   // "ok" was the boolean true
  std::optional<std::string> error;  // "error" when it was a string
  std::optional<std::uint32_t> pid;  // the low 32 bits of "pid" when it was a non-negative integer
  bool operator==(const ServiceReply&) const = default;
};

// Reads a reply line (without its line feed). A line that is not JSON gives
// "service response: {}" with the reader's error; a JSON value that is not an object is a reply
// whose "ok" is not true.
Result<ServiceReply, std::string> decode_service_reply(std::string_view line);

// The reply itself when its "ok" was true; otherwise its "error" (an empty string stays empty),
// or "service error" when it had none.
Result<ServiceReply, std::string> check_service_reply(const ServiceReply& reply);

}  // namespace korvalen::service
