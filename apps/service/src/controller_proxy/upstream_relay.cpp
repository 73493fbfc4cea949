/*
 * Carries one allowed request to the core over a fresh connection and brings the answer back to a
 * client socket that the caller owns. A plain answer is either streamed through unparsed or, when
 * the request asks for scrubbing, read whole, unframed, stripped of some members and sent under a
 * new head. An upgrade first completes the handshake with the core, then two threads copy bytes,
 * one per direction, sharing a done flag and the proxy's stop flag. The core's socket is closed
 * when the relay function returns.
 */
#include "controller_proxy/upstream_relay.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>

#include <nlohmann/json.hpp>

#include "controller_proxy/proxy_thread.h"
#include "korvalen/json/json_reader.h"
#include "korvalen/json/json_to_nlohmann.h"
#include "korvalen/platform/unique_fd.h"
#include "korvalen/text/utf8.h"
#include "service_text.h"

namespace korvalen::service {
namespace {

using platform::UniqueFd;
using namespace std::chrono_literals;

constexpr auto kConnectLimit = 2000ms;
// Counts per receive, not for the whole answer: a long stream goes on as long as no single gap
// reaches 35 s.
constexpr auto kUpstreamPlainReceive = 35000ms;
constexpr auto kSendTimeout = 5000ms;
constexpr auto kRelaySendTimeout = 35000ms;
constexpr auto kUpgradedReceive = 200ms;
constexpr std::size_t kRelayBuffer = 8192;
constexpr std::size_t kReadChunk = 4096;
// Tested before each receive, so a buffer of exactly 16383 bytes still gets one more read and can
// grow to 16383 + 4096 = 20479 bytes.
constexpr std::size_t kUpstreamHeadLimit = 16383;
constexpr std::size_t kChunkHeaderLimit = 16384;

PlainError bad_gateway(std::string message) { return {502, "Bad Gateway", std::move(message)}; }

// Errors that mean the other side has gone. The readers treat them like an end of stream, not like
// a failed read.
bool is_shutdown(int code) { return code == ECONNRESET || code == ENOTCONN || code == EPIPE; }

// The whole text must be one number that fits the type: "200" gives 200, while "12a", an empty
// text and 70000 for a 16-bit number give nothing.
template <typename Number>
std::optional<Number> parse_number(std::string_view text, int base) {
  // std::from_chars does not accept a leading plus sign itself.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  Number value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Builds a new head in which only the method and target come from the request. "Connection: close"
// matters to the readers: relay_answer does not parse lengths and knows the end of the answer only
// by the end of the stream.
std::string upstream_head(const ProxyContext& context, const ForwardRequest& request) {
  std::string head = request.method + " " + request.target +
                     " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                     context.internal_secret + "\r\nConnection: close\r\n";
  // A 12-byte body is announced as Content-Length: 12; an empty body sends neither header.
  if (!request.body.empty()) {
    head +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(request.body.size()) +
        "\r\n";
  }
  return head + "\r\n";
}

// Streams the core's answer to the client as it arrives. The client's receive time-out stays
// what the head reading left.
void relay_answer(int upstream, int client) {
  set_send_timeout(client, kRelaySendTimeout);
  char buffer[kRelayBuffer];
  // Counts head and body together, since the answer is not parsed here, and also tells whether the
  // client has received anything yet.
  std::size_t relayed = 0;
  for (;;) {
    auto got = receive_some(upstream, buffer, sizeof buffer);
    if (!got) {
      // An error reply makes sense only while nothing has been relayed; later it would land in the
      // middle of the core's answer. If the core just went away, the client gets no reply text.
      if (relayed == 0 && !is_shutdown(got.error())) {
        write_plain_error(client, bad_gateway("upstream response read failed"));
      }
      return;
    }
    if (*got == 0) return;
    if (relayed + *got > kRelayedAnswerLimit) {
      write_plain_error(client, bad_gateway("upstream response too large"));
      return;
    }
    if (!send_all(client, std::string_view(buffer, *got))) return;
    relayed += *got;
  }
}

// The parts of the core's head that decide how the body is read. `content_length` is empty when
// the header is missing or does not parse, and `rest` holds body bytes that arrived together with
// the head.
struct UpstreamHead {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  std::string rest;
};

Result<UpstreamHead, PlainError> read_upstream_head(int upstream) {
  std::string buffer;
  char chunk[kReadChunk];
  std::size_t end = std::string::npos;
  // The search covers the whole buffer each time, so a blank line split between two receives is
  // still found.
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kUpstreamHeadLimit) {
      return unexpected(bad_gateway("upstream headers too large"));
    }
    auto got = receive_some(upstream, chunk, sizeof chunk);
    if ((got && *got == 0) || (!got && is_shutdown(got.error()))) {
      return unexpected(bad_gateway("incomplete upstream headers"));
    }
    if (!got) return unexpected(bad_gateway("upstream header read failed"));
    buffer.append(chunk, *got);
  }
  const std::string_view head = std::string_view(buffer).substr(0, end);
  if (!text::is_valid_utf8(head)) {
    return unexpected(bad_gateway("invalid upstream header encoding"));
  }
  UpstreamHead result;
  // Skips the four bytes of the blank line; what follows already belongs to the body and must be
  // handed to the body reader.
  result.rest = buffer.substr(end + 4);
  std::size_t line_start = 0;
  bool status_line = true;
  // The last line has no line break of its own, so `line_end` falls back to the head's size. For
  // the 15-byte head "HTTP/1.1 200 OK" that is 15, `line_start` becomes 17 and the loop ends.
  while (line_start <= head.size()) {
    const std::size_t line_end = std::min(head.find("\r\n", line_start), head.size());
    const std::string_view line = head.substr(line_start, line_end - line_start);
    line_start = line_end + 2;
    if (status_line) {
      status_line = false;
      // "HTTP/1.1 204 No Content" leaves "204 No Content" after the first space, and the text up
      // to the next space gives 204. A line without a space leaves an empty field, which fails to
      // parse.
      const std::size_t first = line.find(' ');
      const std::string_view field =
          first == std::string_view::npos ? std::string_view() : line.substr(first + 1);
      const auto status = parse_number<std::uint16_t>(field.substr(0, field.find(' ')), 10);
      if (!status) return unexpected(bad_gateway("invalid upstream status code"));
      result.status = *status;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = ascii_lower(line.substr(0, colon));
    const std::string_view value = trim_http_space(line.substr(colon + 1));
    if (name == "content-length") {
      result.content_length = parse_number<std::uint64_t>(value, 10);
    } else if (name == "transfer-encoding" &&
               ascii_lower(value).find("chunked") != std::string::npos) {
      result.chunked = true;
    }
  }
  return result;
}

// Returns exactly `length` bytes, cutting off any surplus in `rest`. The caller has already
// bounded `length`; a time-out counts as an incomplete body, just like an early end.
Result<std::string, PlainError> read_body_exactly(int upstream, std::string rest,
                                                  std::uint64_t length) {
  if (rest.size() >= length) return rest.substr(0, length);
  char chunk[kReadChunk];
  while (rest.size() < length) {
    // Asks for no more than is missing: with 300 of 5000 bytes at hand, 4700 are missing and the
    // first call asks for 4096.
    const std::size_t want = std::min<std::uint64_t>(sizeof chunk, length - rest.size());
    auto got = receive_some(upstream, chunk, want);
    if (!got || *got == 0) return unexpected(bad_gateway("incomplete upstream body"));
    rest.append(chunk, *got);
  }
  return rest;
}

// Used when the head gives no framing, so the core closing the connection marks the end, and a
// reset counts as that too.
Result<std::string, PlainError> read_to_end(int upstream, std::string rest) {
  char chunk[kReadChunk];
  for (;;) {
    // Runs again after every append, so a body of exactly 16 MiB is returned and one byte more is
    // refused.
    if (rest.size() > kRelayedAnswerLimit) {
      return unexpected(bad_gateway("upstream response too large"));
    }
    auto got = receive_some(upstream, chunk, sizeof chunk);
    if ((got && *got == 0) || (!got && is_shutdown(got.error()))) return rest;
    if (!got) return unexpected(bad_gateway("upstream read failed"));
    rest.append(chunk, *got);
  }
}

// Kept out of line: its read buffers would otherwise sit on the stack of every plain relay, below
// the top of a connection thread's stack that the thread library leaves mapped when the thread
// ends (deeper pages are given back and fault in again for the next thread on that stack).
[[gnu::noinline]] void relay_scrubbed_configs(int upstream, int client) {
  auto head = read_upstream_head(upstream);
  if (!head) return write_plain_error(client, head.error());
  // Only the status number is passed on. The core's error body is dropped, since it has not gone
  // through scrub_configs_body.
  if (head->status < 200 || head->status > 299) {
    return write_plain_error(client, {head->status, "Upstream Error", ""});
  }
  Result<std::string, PlainError> body = std::string();
  // Chunked framing goes first: if both headers are present, the chunk sizes decide and
  // Content-Length is ignored.
  if (head->chunked) {
    body = read_chunked_body(std::move(head->rest), [upstream](char* buffer, std::size_t size) {
      return receive_some(upstream, buffer, size);
    });
  } else if (head->content_length && *head->content_length > kRelayedAnswerLimit) {
    body = unexpected(bad_gateway("upstream /configs too large"));
  } else if (head->content_length) {
    body = read_body_exactly(upstream, std::move(head->rest), *head->content_length);
  } else {
    body = read_to_end(upstream, std::move(head->rest));
  }
  if (!body) return write_plain_error(client, body.error());
  auto scrubbed = scrub_configs_body(*body);
  if (!scrubbed) return write_plain_error(client, scrubbed.error());
  // The core's own head cannot be reused: scrubbing changes the length and the chunk framing is
  // gone. Any 2xx status becomes 200 here.
  const std::string reply_head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(scrubbed->size()) + "\r\nConnection: close\r\n\r\n";
  if (send_all(client, reply_head)) (void)send_all(client, *scrubbed);
}

// Copies bytes from `from` to `to` until either side ends, the other direction ended or the
// proxy stops; the 200 ms receive time-out bounds how late either flag is seen.
void relay_one_direction(int from, int to, const std::atomic<bool>& stop, std::atomic<bool>& done) {
  char buffer[kRelayBuffer];
  while (!stop.load() && !done.load()) {
    auto got = receive_some(from, buffer, sizeof buffer);
    if (!got) {
      // A receive time-out is not an end; it only leads back to the loop condition, where the
      // flags are read.
      if (got.error() == EAGAIN || got.error() == EWOULDBLOCK) continue;
      break;
    }
    if (*got == 0 || !send_all(to, std::string_view(buffer, *got))) break;
  }
  // The flag is set before the shutdowns, so the other thread, once woken from a blocked call,
  // finds it set. A shutdown acts on the connection itself and so also reaches duplicated
  // descriptors.
  done.store(true);
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

// The direction from the core to the client of an upgraded connection, on its own thread.
struct ReverseRelay {
  // `from` is the core's side and `to` the client's. The descriptors and flags are borrowed, so
  // they must outlive the thread.
  int from;
  int to;
  const std::atomic<bool>& stop;
  std::atomic<bool>& done;
};

void* run_reverse_relay(void* argument) {
  const auto* relay = static_cast<ReverseRelay*>(argument);
  relay_one_direction(relay->from, relay->to, relay->stop, relay->done);
  return nullptr;
}

// Connects to the core's controller socket; nothing when it does not answer.
std::optional<UniqueFd> connect_upstream(const ProxyContext& context) {
  auto connected = connect_within(context.upstream, kConnectLimit);
  if (!connected) return std::nullopt;
  return std::move(*connected);
}

}  // namespace

Result<std::string, PlainError> scrub_configs_body(std::string_view body) {
  auto value = json::parse(body, {.max_depth = kJsonNestingLimit});
  if (!value) return unexpected(bad_gateway("upstream /configs is not valid JSON"));
  if (!value->is_object()) return unexpected(bad_gateway("upstream /configs is not a JSON object"));
  nlohmann::json object = json::to_nlohmann(std::move(*value));
  // Only top-level members are removed, and an absent one is no error:
  // {"mode":"rule","secret":"x"} becomes {"mode":"rule"}.
  for (const char* key : {"secret", "external-controller", "external-controller-unix",
                          "external-controller-pipe", "external-controller-tls"}) {
    object.erase(key);
  }
  // dump() throws when a string is not valid UTF-8.
  try {
    return object.dump();
  } catch (const nlohmann::json::exception&) {
    return unexpected(bad_gateway("failed to encode scrubbed /configs"));
  }
}

// `position` marks the next chunk header; consumed bytes stay in the buffer before it. With
// "4\r\nWiki\r\n0\r\n" the first size line ends at 1, the data starts at 3, "Wiki" is appended and
// `position` becomes 3 + 4 + 2 = 9, where the zero size ends the body.
Result<std::string, PlainError> read_chunked_body(std::string buffer, const ReceiveMore& receive) {
  std::string decoded;
  std::size_t position = 0;
  char chunk[kReadChunk];
  // Appending can move the buffer's storage, so no view into it may be used across a call;
  // `size_line` is therefore taken only after its line is complete.
  const auto receive_into = [&](std::string_view truncated,
                                std::string_view failed) -> Result<void, PlainError> {
    auto got = receive(chunk, sizeof chunk);
    if ((got && *got == 0) || (!got && is_shutdown(got.error()))) {
      return unexpected(bad_gateway(std::string(truncated)));
    }
    if (!got) return unexpected(bad_gateway(std::string(failed)));
    buffer.append(chunk, *got);
    return {};
  };
  for (;;) {
    std::size_t line_end = 0;
    while ((line_end = buffer.find("\r\n", position)) == std::string::npos) {
      if (buffer.size() - position > kChunkHeaderLimit) {
        return unexpected(bad_gateway("chunk header too large"));
      }
      KV_TRY_VOID(receive_into("truncated chunked response", "chunk read failed"));
    }
    std::string_view size_line = std::string_view(buffer).substr(position, line_end - position);
    if (!text::is_valid_utf8(size_line)) {
      return unexpected(bad_gateway("invalid chunk size encoding"));
    }
    // Drops a chunk extension: "1a;name=x" leaves "1a", which is 26 in base 16.
    size_line = trim_http_space(size_line.substr(0, size_line.find(';')));
    const auto size = parse_number<std::uint64_t>(size_line, 16);
    if (!size) return unexpected(bad_gateway("invalid chunk hex length"));
    // The zero chunk ends the body at once; trailer lines after it are not read.
    if (*size == 0) return decoded;
    if (decoded.size() + *size > kRelayedAnswerLimit) {
      return unexpected(bad_gateway("chunked response too large"));
    }
    const std::size_t data_start = line_end + 2;
    while (buffer.size() < data_start + *size + 2) {
      KV_TRY_VOID(receive_into("truncated chunk payload", "chunk payload read failed"));
    }
    // If the line break is not right behind the data, the announced size was wrong and the next
    // header would be read from the wrong place.
    if (buffer.compare(data_start + *size, 2, "\r\n") != 0) {
      return unexpected(bad_gateway("malformed chunk terminator"));
    }
    decoded.append(buffer, data_start, *size);
    position = data_start + *size + 2;
  }
}

void relay_plain_request(const ProxyContext& context, int client, const ForwardRequest& request) {
  auto connected = connect_upstream(context);
  if (!connected) {
    return write_plain_error(client, bad_gateway("upstream controller unreachable"));
  }
  const UniqueFd upstream = std::move(*connected);
  set_timeouts(upstream.get(), kUpstreamPlainReceive, kSendTimeout);
  if (!send_all(upstream.get(), upstream_head(context, request)) ||
      !send_all(upstream.get(), request.body)) {
    return write_plain_error(client, bad_gateway("failed to write request to upstream"));
  }
  if (request.scrub) return relay_scrubbed_configs(upstream.get(), client);
  relay_answer(upstream.get(), client);
}

void relay_upgraded_connection(ProxyContext& context, int client, const UpgradeRequest& request) {
  auto connected = connect_upstream(context);
  if (!connected) {
    return write_plain_error(client, bad_gateway("upstream websocket unreachable"));
  }
  const UniqueFd upstream = std::move(*connected);
  // The core has 5 s per receive to answer the handshake, not the 35 s of a plain request.
  set_timeouts(upstream.get(), kSendTimeout, kSendTimeout);
  // The client's own key is passed on because the core's accept header is computed from it and the
  // client checks the two against each other.
  const std::string handshake =
      "GET " + request.target + " HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nAuthorization: Bearer " +
      context.internal_secret +
      "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + request.websocket_key + "\r\n\r\n";
  if (!send_all(upstream.get(), handshake)) {
    return write_plain_error(client, bad_gateway("upstream write failed"));
  }
  auto answer = read_request_head(upstream.get());
  if (!answer) return write_plain_error(client, bad_gateway("upstream handshake failed"));
  const std::string_view status_line =
      std::string_view(answer->head).substr(0, answer->head.find('\r'));
  // Only a 101 answer goes through to the client; any other is replaced by a 502 reply.
  if (!text::is_valid_utf8(status_line) ||
      !(answer->head.starts_with("HTTP/1.1 101") || answer->head.starts_with("HTTP/1.0 101"))) {
    return write_plain_error(client, bad_gateway("upstream rejected websocket upgrade"));
  }
  // `leftover` may already hold the first frames, sent right behind the core's head; without it
  // they would be lost.
  if (!send_all(client, answer->head + "\r\n\r\n" + answer->leftover)) return;

  // Set only after the handshake, since 200 ms would be too short a wait for the core's answer.
  for (const int fd : {client, upstream.get()}) set_timeouts(fd, kUpgradedReceive, kSendTimeout);
  UniqueFd client_copy(::dup(client));
  UniqueFd upstream_copy(::dup(upstream.get()));
  if (!client_copy.valid() || !upstream_copy.valid()) return;
  // The flag and the relay record live on this stack and the second thread refers to them, so the
  // join must come before the return.
  std::atomic<bool> done{false};
  ReverseRelay reverse_relay{upstream_copy.get(), client_copy.get(), context.stop, done};
  pthread_t reverse;
  // Without a second thread the connection is given up.
  if (!start_proxy_thread(run_reverse_relay, &reverse_relay, /*detached=*/false, &reverse)) return;
  relay_one_direction(client, upstream.get(), context.stop, done);
  ::pthread_join(reverse, nullptr);
}

}  // namespace korvalen::service
