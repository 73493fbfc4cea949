#pragma once

// The service's side of the line protocol: one JSON request line of at most 4096 bytes, one
// compact JSON reply line with its keys in ascending order, one acknowledgement line from the
// client. Pure functions, so that the request path can be fuzzed without a socket.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"
#include "korvalen/json/json_value.h"

namespace korvalen::service {

inline constexpr std::size_t kRequestLineLimit = 4096;
inline constexpr std::size_t kAcknowledgementLimit = 8;

inline constexpr std::string_view kNotInstalledClient =
    "only the installed Korvalen GUI may use this service";
inline constexpr std::string_view kRequestTooLarge = "request too large";
inline constexpr std::string_view kPipeTimeout = "service pipe timeout";
inline constexpr std::string_view kInvalidRequest = "invalid request";
inline constexpr std::string_view kStatePoisoned = "service state poisoned";
// A user already holds as many connections as one may, or all users together do.
inline constexpr std::string_view kTooManyConnections = "too many service connections";

// Collects bytes up to the first line feed. Bytes after a complete line are never looked at.
class LineAccumulator {
 public:
  explicit LineAccumulator(std::size_t limit) : limit_(limit) {}
  enum class State { NeedMore, Complete, TooLarge };
  // Takes bytes; returns how many were used (up to and including the line feed).
  std::size_t feed(std::string_view bytes);
  State state() const { return state_; }
  const std::string& line() const { return line_; }

 private:
  std::size_t limit_;
  State state_ = State::NeedMore;
  std::string line_;
};

// One request line as a JSON value, or "invalid request".
Result<json::Value, std::string> parse_request_line(std::string_view line);

enum class BrokerCommand { Status, Stop, Start };
// The "cmd" member, or "unknown command".
Result<BrokerCommand, std::string> command_of(const json::Value& request);
// A string member, or "missing {key}".
Result<std::string, std::string> request_string_field(const json::Value& request,
                                                      std::string_view key);

// The reply line with its line feed: compact, keys in ascending byte order, bytes that are not
// UTF-8 replaced.
std::string encode_reply(const nlohmann::json& reply);
std::string encode_error_reply(std::string_view text);

}  // namespace korvalen::service
