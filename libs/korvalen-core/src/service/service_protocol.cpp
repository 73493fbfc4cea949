/*
 * Builds one-line JSON requests for a service and reads its JSON replies. A request from one of
 * the factories goes through encode_service_request; a reply line goes through
 * decode_service_reply and then check_service_reply. Decoding fails on malformed JSON, while a
 * well-formed refusal becomes an error in the second step, so callers need both.
 */
#include "korvalen/service/service_protocol.h"

#include <utility>

#include "korvalen/json/json_reader.h"
#include "korvalen/json/json_writer.h"
#include "korvalen/text/utf8.h"

namespace korvalen::service {
namespace {

void optional_member(json::JsonWriter& writer, std::string_view key,
                     const std::optional<std::string>& value) {
  if (!value) return;
  writer.key(key);
  writer.string(text::to_utf8_lossy(*value));
}

// The low 32 bits of a non-negative integer; a negative, fractional or non-number value is none.
std::optional<std::uint32_t> pid_of(const json::Value* value) {
  if (value == nullptr || value->kind != json::ValueKind::Number ||
      value->number_kind != json::NumberKind::Unsigned) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value->unsigned_number & 0xFFFF'FFFFu);
}

}  // namespace

ServiceRequest ServiceRequest::status() { return ServiceRequest{"status", {}, {}, {}}; }

ServiceRequest ServiceRequest::stop() { return ServiceRequest{"stop", {}, {}, {}}; }

ServiceRequest ServiceRequest::start(std::string_view binary, std::string_view config,
                                     std::string_view log) {
  return ServiceRequest{"start", std::string(binary), std::string(config), std::string(log)};
}

Result<std::string, std::string> encode_service_request(const ServiceRequest& request) {
  json::JsonWriter writer(json::Layout::Compact);
  writer.begin_object();
  // Keys go out in alphabetical order, and unset members are left out, so a status request is
  // {"cmd":"status"} and a newline.
  optional_member(writer, "binary", request.binary);
  writer.key("cmd");
  writer.string(text::to_utf8_lossy(request.cmd));
  optional_member(writer, "config", request.config);
  optional_member(writer, "log", request.log);
  writer.end_object();
  std::string line = writer.take();
  line.push_back('\n');
  // Tested after the newline is added, so the limit covers the whole line as sent.
  if (line.size() > kServiceLineLimit) {
    return korvalen::unexpected(std::string("service request too large"));
  }
  return line;
}

Result<ServiceReply, std::string> decode_service_reply(std::string_view line) {
  auto value = json::parse(line);
  if (!value) return korvalen::unexpected("service response: " + value.error().to_string());
  ServiceReply reply;
  // Valid JSON that is not an object yields a reply with its default members, not an error.
  if (!value->is_object()) return reply;
  const json::Value* ok = value->find("ok");
  // A missing "ok", or one of another type such as 1 or "true", counts as false.
  reply.ok = ok != nullptr && ok->kind == json::ValueKind::Bool && ok->boolean;
  if (const json::Value* error = value->find("error"); error != nullptr && error->is_string()) {
    reply.error = error->string;
  }
  reply.pid = pid_of(value->find("pid"));
  return reply;
}

// Prefers the service's own error text over the general one. An error text on a reply that is ok
// is ignored here.
Result<ServiceReply, std::string> check_service_reply(const ServiceReply& reply) {
  if (reply.ok) return reply;
  if (reply.error) return korvalen::unexpected(*reply.error);
  return korvalen::unexpected(std::string("service error"));
}

}  // namespace korvalen::service
