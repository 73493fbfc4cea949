// Feeds arbitrary bytes to the service's side of the line protocol, as a client may send them in
// any split: the line reader, the request parser and the command dispatch may refuse, never crash.
// A line is never longer than the limit, and every reply is one JSON line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/line_protocol.h"

namespace {

using namespace korvalen::service;

void require(bool condition) {
  if (!condition) std::abort();
}

void check_reply(const std::string& reply) {
  require(!reply.empty() && reply.back() == '\n');
  require(reply.find('\n') == reply.size() - 1);
  require(nlohmann::json::accept(reply.substr(0, reply.size() - 1)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte picks how the bytes arrive: in pieces of 1 to 256 bytes.
  const std::size_t step = size == 0 ? 1 : static_cast<std::size_t>(data[0]) + 1;
  LineAccumulator line(kRequestLineLimit);
  std::size_t offset = 0;
  while (offset < bytes.size() && line.state() == LineAccumulator::State::NeedMore) {
    const std::size_t used = line.feed(bytes.substr(offset, step));
    require(used > 0);
    offset += used;
  }
  require(line.line().size() <= kRequestLineLimit);
  if (line.state() == LineAccumulator::State::TooLarge) {
    check_reply(encode_error_reply(kRequestTooLarge));
    return 0;
  }
  if (line.state() != LineAccumulator::State::Complete) return 0;
  require(bytes[offset - 1] == '\n');

  auto request = parse_request_line(line.line());
  if (!request) {
    check_reply(encode_error_reply(request.error()));
    return 0;
  }
  auto command = command_of(*request);
  if (!command) check_reply(encode_error_reply(command.error()));
  for (const std::string_view key : {"binary", "config", "log"}) {
    auto field = request_string_field(*request, key);
    check_reply(field ? encode_error_reply(*field) : encode_error_reply(field.error()));
  }
  return 0;
}
