/*
 * Builds, sends and reads requests to the controller on 127.0.0.1. A JSON read goes through a
 * ControllerClient, whose loopback form fills in a request from its endpoint and agent and hands
 * it to send_controller_request, where the wait is timed and the body made valid UTF-8. For an
 * error answer, the reason helpers reduce the engine's JSON message to one bounded line that is
 * added to the error text. The only state shared between calls is an atomic total of the time
 * waited.
 */
#include "controller/controller_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "controller/controller_wait.h"
#include "korvalen/json/json_reader.h"
#include "korvalen/text/utf8.h"

namespace korvalen::desktop {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{5'000};
constexpr std::size_t kReasonCharacters = 300;

bool is_unreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

// Summed over every controller request this process made.
std::atomic<std::int64_t> g_controller_wait_nanos{0};

// The two digits are the high and the low four bits, so 0x2F gives "%2F". The byte must be
// unsigned: a negative value would index outside kHex.
void append_escaped(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

}  // namespace

// Copies bytes but counts characters: a UTF-8 continuation byte (10xxxxxx) is added without being
// counted, so the cut cannot fall inside a character.
std::string engine_reason_line(std::string_view text) {
  std::string line;
  std::size_t characters = 0;
  bool pending_space = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte <= 0x20 || byte == 0x7F) {
      // The space is only noted here and written once another character follows, so leading and
      // trailing runs leave nothing behind.
      pending_space = !line.empty();
      continue;
    }
    const bool starts_character = (byte & 0xC0) != 0x80;
    if (starts_character) {
      // A pending space counts too: after 299 characters, a space and one more character would
      // make 301, so the line ends here. A text of exactly 300 characters gets no mark, because
      // this runs only when a further character starts.
      if (characters + (pending_space ? 1 : 0) >= kReasonCharacters) return line + "…";
      if (pending_space) {
        line += ' ';
        ++characters;
        pending_space = false;
      }
      ++characters;
    }
    line += text[at];
  }
  return line;
}

std::string engine_error_reason(std::string_view body) {
  auto parsed = json::parse(body);
  // A body that is not JSON, is not an object or has no string "message" gives an empty string,
  // which with_engine_message takes as no reason.
  if (!parsed || !parsed->is_object()) return {};
  const json::Value* message = parsed->find("message");
  if (message == nullptr || !message->is_string()) return {};
  return engine_reason_line(message->string);
}

std::string with_engine_message(std::string text, std::string_view body) {
  if (const std::string reason = engine_error_reason(body); !reason.empty()) text += ": " + reason;
  return text;
}

std::string controller_status_error(std::string_view what, int status, std::string_view body) {
  return with_engine_message(std::string(what) + ": HTTP " + std::to_string(status), body);
}

std::string controller_transport_error(const platform::HttpFailure& failure) {
  // The name of the failure's kind stands in only when there is no detail text.
  if (!failure.detail.empty()) return failure.detail;
  return std::string(platform::http_failure_kind_name(failure.kind));
}

ControllerRequest controller_request(const ControllerAgent& agent, std::string_view method,
                                     std::uint16_t port, std::string_view secret,
                                     std::string_view path) {
  ControllerRequest request;
  request.method = std::string(method);
  request.url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  request.headers.emplace_back("Authorization", "Bearer " + std::string(secret));
  request.total_timeout = agent.total_timeout;
  request.connect_timeout = std::min(agent.total_timeout, kConnectTimeout);
  request.max_body_bytes = agent.max_body_bytes;
  request.max_redirects = 0;
  request.plain_http_only = true;
  request.read_error_body = true;
  return request;
}

ControllerRequest new_controller_request(const ControllerEndpoint& endpoint,
                                         std::string_view method, std::string_view path) {
  return controller_request(ControllerAgent{}, method, endpoint.port, endpoint.secret, path);
}

Result<platform::HttpResponse, platform::HttpFailure> LoopbackControllerClient::send(
    std::string_view method, std::string_view path, const std::optional<std::string>& body) const {
  ControllerRequest request =
      controller_request(agent_, method, endpoint_.port, endpoint_.secret, path);
  request.body = body;
  return send_controller_request(request);
}

Result<platform::HttpResponse, platform::HttpFailure> send_controller_request(
    const ControllerRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  auto answer = platform::http_send(request);
  // Failed requests add their time as well. Requests running at once each add their full duration,
  // so the total can exceed the time elapsed. Relaxed order is enough because the counter
  // publishes no other data.
  g_controller_wait_nanos.fetch_add(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count(),
      std::memory_order_relaxed);
  // What the engine answers is shown and parsed as text, and it need not be UTF-8.
  if (answer && !text::is_valid_utf8(answer->body)) {
    answer->body = text::to_utf8_lossy(answer->body);
  }
  return answer;
}

std::chrono::nanoseconds controller_wait_time() {
  return std::chrono::nanoseconds(g_controller_wait_nanos.load(std::memory_order_relaxed));
}

Result<json::Value, std::string> controller_get_json(const ControllerClient& client,
                                                     std::string_view path) {
  const std::string shown(path);
  auto answer = client.send("GET", path);
  if (!answer) {
    const auto& failure = answer.error();
    // A status with a failure means the head arrived and the body broke off.
    if (failure.status >= 400) {
      return korvalen::unexpected("GET " + shown + ": HTTP " + std::to_string(failure.status));
    }
    // A lower status with a failure, such as 200 with the body cut short, is a "read" error.
    // Status 0 falls through to the "GET" text below.
    if (failure.status > 0) {
      return korvalen::unexpected("read " + shown + ": " + controller_transport_error(failure));
    }
    return korvalen::unexpected("GET " + shown + ": " + controller_transport_error(failure));
  }
  if (answer->status >= 400) {
    return korvalen::unexpected(controller_status_error("GET " + shown, answer->status,
                                                        answer->body));
  }
  auto parsed = json::parse(answer->body);
  if (!parsed) return korvalen::unexpected("decode " + shown + ": " + parsed.error().to_string());
  return std::move(*parsed);
}

Result<json::Value, std::string> controller_get_json(const ControllerEndpoint& endpoint,
                                                     std::string_view path) {
  // This client has the default agent's limits, 5 s and 10 MiB. A read that needs
  // kStateReadAgent's must build its own client and use the other overload.
  return controller_get_json(LoopbackControllerClient(endpoint), path);
}

// {"proxies", "a/b", "delay"} gives "/proxies/a%2Fb/delay": a slash inside a segment is escaped,
// so it cannot start a new one. An empty segment still adds its "/".
std::string encode_path_segments(const std::vector<std::string_view>& segments) {
  std::string path;
  for (std::string_view segment : segments) {
    path += '/';
    while (!segment.empty() && segment.front() == '/') segment.remove_prefix(1);
    // Tested after the leading slashes are gone, so "/.." is caught as well. "..." is no dot
    // segment and keeps its dots.
    const bool dot_segment = segment == "." || segment == "..";
    for (const char c : segment) {
      const auto byte = static_cast<unsigned char>(c);
      if (is_unreserved(byte) && !(dot_segment && byte == '.')) {
        path += c;
      } else {
        append_escaped(path, byte);
      }
    }
  }
  return path;
}

}  // namespace korvalen::desktop
