/*
 * Cuts one request line out of received bytes, parses it, picks the command or a string member out
 * of the value, and encodes the answer as a line. Failures come back as short texts that fit
 * straight into an error reply.
 */
#include "server/line_protocol.h"

#include "korvalen/json/json_reader.h"

namespace korvalen::service {

std::size_t LineAccumulator::feed(std::string_view bytes) {
  std::size_t used = 0;
  while (state_ == State::NeedMore && used < bytes.size()) {
    const char byte = bytes[used++];
    // The line feed is tested before the limit: with a limit of 8, a line of 8 bytes still
    // completes, while a ninth byte is counted as used and ends in TooLarge.
    if (byte == '\n') {
      state_ = State::Complete;
    } else if (line_.size() >= limit_) {
      state_ = State::TooLarge;
    } else {
      line_.push_back(byte);
    }
  }
  return used;
}

Result<json::Value, std::string> parse_request_line(std::string_view line) {
  auto value = json::parse(line);
  if (!value) return unexpected(std::string(kInvalidRequest));
  return std::move(*value);
}

Result<BrokerCommand, std::string> command_of(const json::Value& request) {
  const json::Value* cmd = request.is_object() ? request.find("cmd") : nullptr;
  if (cmd != nullptr && cmd->is_string()) {
    if (cmd->string == "status") return BrokerCommand::Status;
    if (cmd->string == "stop") return BrokerCommand::Stop;
    if (cmd->string == "start") return BrokerCommand::Start;
  }
  return unexpected(std::string("unknown command"));
}

Result<std::string, std::string> request_string_field(const json::Value& request,
                                                      std::string_view key) {
  const json::Value* member = request.is_object() ? request.find(key) : nullptr;
  if (member == nullptr || !member->is_string()) {
    return unexpected("missing " + std::string(key));
  }
  return member->string;
}

std::string encode_reply(const nlohmann::json& reply) {
  // The replace handler matters because the default one throws on invalid UTF-8. Line feeds inside
  // strings are escaped, so the one added here is the only one.
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string encode_error_reply(std::string_view text) {
  return encode_reply(nlohmann::json{{"error", std::string(text)}, {"ok", false}});
}

}  // namespace korvalen::service
