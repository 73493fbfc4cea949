/*
 * Converts between the text of HTTP messages and the values the handlers work with. On the way in,
 * it splits and decodes paths and queries and parses numbers and status ranges, returning an empty
 * optional for malformed numbers and ranges so that the caller picks the error reply. On the way
 * out, the small builders fill a Reply, and write_reply turns it into a response that fits the
 * request. The functions keep no state between calls.
 */
#include "controller_http.h"

#include <algorithm>
#include <charconv>

#include "text_util.h"

namespace korvalen::test_engine {

// Invalid UTF-8 is replaced instead of making dump throw, so a name with stray bytes cannot break
// a reply. The text is compact and ends in a newline.
std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

Reply json_reply(const Json& value, http::status status) {
  return {status, json_text(value), "application/json"};
}

Reply message_reply(http::status status, const std::string& message) {
  return json_reply(Json{{"message", message}}, status);
}

// The empty content type tells write_reply to leave that header out.
Reply no_content() { return {http::status::no_content, "", ""}; }
Reply body_invalid() { return message_reply(http::status::bad_request, "Body invalid"); }
Reply not_found() { return message_reply(http::status::not_found, "Resource not found"); }
Reply router_not_found() {
  return {http::status::not_found, "404 page not found\n", "text/plain; charset=utf-8"};
}

Query parse_query(std::string_view text) {
  Query query;
  for (const std::string& pair : split(text, '&')) {
    // Skips the empty parts of texts like "a=1&&b". The "b" there has no equals sign and becomes a
    // key with an empty value.
    if (pair.empty()) continue;
    const auto equals = pair.find('=');
    const auto key = percent_decode(pair.substr(0, equals), true);
    const auto value =
        percent_decode(equals == std::string::npos ? std::string() : pair.substr(equals + 1), true);
    if (!key || !value) continue;  // Go drops a pair with a broken escape
    query.emplace(*key, *value);
  }
  return query;
}

namespace {

// Go escapes a path keeping unreserved bytes and "$&+,/:;=@"; a raw path that differs from
// that form is matched as sent (so "%2F" stays inside one segment).
std::string go_escaped_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
    if (keep) {
      out += c;
      continue;
    }
    // Made unsigned before the shift, since a negative char would give a negative index into kHex.
    // A space, 0x20, becomes "%20".
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

}  // namespace

std::vector<std::string> path_segments(std::string_view raw_path) {
  const auto decoded = percent_decode(raw_path);
  // For "/proxies/a%2Fb" the decoded path escapes back to "/proxies/a/b", which differs, so the
  // raw text is split and yields "proxies" and "a%2Fb"; decoding each segment then gives "a/b".
  // For "/proxies/a%20b" both forms agree and the decoded path is split.
  const bool match_raw = !decoded || go_escaped_path(*decoded) != raw_path;
  const std::string matched = match_raw ? std::string(raw_path) : *decoded;
  std::vector<std::string> segments;
  // An empty path and "/" both give no segments.
  if (matched.size() <= 1) return segments;
  for (const std::string& segment : split(std::string_view(matched).substr(1), '/')) {
    const auto once_more = percent_decode(segment);
    // A segment that does not decode is kept as it is: "a%25" has already become "a%", whose lone
    // percent sign is no valid escape.
    segments.push_back(once_more ? *once_more : segment);
  }
  return segments;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The length difference is recorded here because the loop reads missing bytes of b as 0, so a
  // longer text ending in zero bytes would otherwise match. The loop has no early exit: its number
  // of rounds depends on a's length, not on where the texts differ.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return diff == 0;
}

bool is_websocket_upgrade(const Request& request) {
  return request[http::field::upgrade] == "websocket";
}

std::optional<std::int64_t> parse_integer(const std::string& text, std::int64_t min,
                                          std::int64_t max) {
  std::int64_t value = 0;
  const char* begin = text.data();
  // std::from_chars does not accept a leading plus sign, so it is skipped here.
  if (!text.empty() && text[0] == '+') ++begin;
  const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
  // The whole text must be consumed, so "12ms" is refused; a number too large for 64 bits sets the
  // error.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < min || value > max) return std::nullopt;
  return value;
}

// "200-299/304" gives the ranges 200 to 299 and 304 to 304. Empty text or "*" gives an empty list,
// which means no restriction, while an empty optional means the text is invalid, as for "299-200".
std::optional<std::vector<std::pair<int, int>>> parse_expected(const std::string& text) {
  std::vector<std::pair<int, int>> ranges;
  if (text.empty() || text == "*") return ranges;
  for (const std::string& part : split(text, '/')) {
    const auto dash = part.find('-');
    const auto low = parse_integer(part.substr(0, dash), 100, 599);
    const auto high =
        dash == std::string::npos ? low : parse_integer(part.substr(dash + 1), 100, 599);
    if (!low || !high || *low > *high) return std::nullopt;
    ranges.emplace_back(static_cast<int>(*low), static_cast<int>(*high));
  }
  return ranges;
}

const std::string& query_value(const Query& query, const std::string& key) {
  // Static so that the returned reference stays valid for a missing key. A missing key and an
  // empty value look the same to the caller.
  static const std::string kEmpty;
  const auto found = query.find(key);
  return found == query.end() ? kEmpty : found->second;
}

void write_reply(tcp::socket& socket, const Request& request, const Reply& reply,
                 error_code& error) {
  http::response<http::string_body> response{reply.status, request.version()};
  if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
  // The cross-origin header is sent only to requests that carry an Origin.
  if (request.find(http::field::origin) != request.end()) {
    response.set(http::field::access_control_allow_origin, "*");
  }
  response.body() = reply.body;
  // A 204 response has no body and must not carry a Content-Length.
  if (reply.status != http::status::no_content) response.content_length(reply.body.size());
  response.keep_alive(request.keep_alive());
  http::write(socket, response, error);
}

}  // namespace korvalen::test_engine
