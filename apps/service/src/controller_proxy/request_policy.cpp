/*
 * Turns the bytes of one client request into a verdict: a refusal, a forward or a websocket
 * upgrade. `examine_request_head` splits the head into lines, reads the request line and headers,
 * decodes path and query, authenticates, and only then matches a route. Routes are matched on
 * decoded segments, while calls that carry a name or query are forwarded with the raw text.
 * Parsing works on views into the caller's buffer, which must stay alive until the verdict, made
 * of owned strings, is returned. A PUT or PATCH leaves the head stage as a `PendingForward` whose
 * body `rebuild_body` has yet to produce.
 */
#include "controller_proxy/request_policy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller_proxy/proxy_thread.h"
#include "korvalen/json/json_reader.h"
#include "korvalen/text/percent.h"
#include "korvalen/text/utf8.h"
#include "service_text.h"

namespace korvalen::service {
namespace {

// Counted in raw bytes after the "?", before any escape is decoded.
constexpr std::size_t kQueryLimit = 1024;
// This limit and the next are compared with the declared Content-Length, so an oversized body is
// refused from the head alone. Exactly 256 still passes.
constexpr std::uint64_t kModePatchLimit = 256;
constexpr std::uint64_t kProxySelectionLimit = 4096;
// Applies to the decoded JSON string in bytes, so a name in a multi-byte script reaches it with
// fewer characters.
constexpr std::size_t kNodeNameLimit = 512;

PlainError unauthorized(std::string message) { return {401, "Unauthorized", std::move(message)}; }
PlainError forbidden(std::string message) { return {403, "Forbidden", std::move(message)}; }

// The sizes are compared first because `std::equal` with three iterators reads as many bytes from
// `b` as `a` has.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// Neither space nor colon is in the set, so "Host : x" fails as a header name instead of being
// read as "Host".
bool is_http_token(std::string_view text) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_|~`";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

// Connection is a comma-separated list, so the token may stand anywhere in it: "keep-alive,
// Upgrade" yields the items "keep-alive" and "Upgrade", and the second matches. A mere substring
// such as "upgrade-x" does not.
bool has_upgrade_token(std::string_view connection) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = connection.find(',', start);
    const std::string_view item = trim_http_space(
        connection.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (equals_ignoring_case(item, "upgrade")) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

// Checks only the alphabet and the length and does not decode the key. This already rules out
// spaces and line breaks in the value that `UpgradeRequest` carries on.
bool is_valid_websocket_key(std::string_view key) {
  return !key.empty() && key.size() <= 64 && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
  });
}

// False for an empty id, which is why `route_plain` tests for emptiness separately.
bool has_unsafe_id_char(std::string_view id) {
  return std::any_of(id.begin(), id.end(), [](char c) {
    return !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '_');
  });
}

// True for empty text, so both callers check for emptiness first.
bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The headers that influence the verdict. Each is optional so that an absent header stays distinct
// from one sent with an empty value.
struct HeaderFields {
  // Its presence alone, whatever the value, makes `examine_request_head` treat the request as a
  // websocket handshake.
  std::optional<std::string> upgrade;
  std::optional<std::string> connection;
  std::optional<std::string> authorization;
  // Absent and 0 are treated alike later on; the difference matters only for spotting a second
  // header.
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> websocket_key;
  std::optional<std::string> websocket_version;
};

// Both views point into the request head and own nothing.
struct RequestLine {
  std::string_view method;
  std::string_view target;
};

// Splits at CRLF only. A lone CR or LF stays inside its line, where the checks on the request line
// and headers refuse it. The result holds at least one element, even for an empty head, so the
// caller may take `front()`.
std::vector<std::string_view> split_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = head.find("\r\n", start);
    lines.push_back(head.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 2;
  }
}

// The line must hold exactly two spaces. In "GET /a b HTTP/1.1" the version becomes "b HTTP/1.1",
// whose space gets it refused. An empty target passes here and fails in `split_request_target`,
// which demands a leading "/".
Result<RequestLine, PlainError> parse_request_line(std::string_view line) {
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return unexpected(bad_request("missing target"));
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return unexpected(bad_request("missing HTTP version"));
  const std::string_view method = line.substr(0, first);
  const std::string_view version = line.substr(second + 1);
  if (version.find(' ') != std::string_view::npos || !is_http_token(method) ||
      (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return unexpected(bad_request("malformed request line"));
  }
  return RequestLine{method, line.substr(first + 1, second - first - 1)};
}

// Accepts digits only, so a sign, inner space or list such as "5, 5" is refused rather than partly
// read.
Result<std::uint64_t, PlainError> parse_content_length(std::string_view value) {
  if (value.empty() || !all_digits(value)) return unexpected(bad_request("invalid content-length"));
  std::uint64_t length = 0;
  for (const char c : value) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. With `length` at
    // 1844674407370955161 a next digit of 5 gives exactly UINT64_MAX and passes; with 6 the bound
    // drops to 1844674407370955160 and the value is refused.
    if (length > (UINT64_MAX - digit) / 10) {
      return unexpected(bad_request("content-length overflow"));
    }
    length = length * 10 + digit;
  }
  return length;
}

// Checks the syntax of each header line but stores only the headers in `HeaderFields`. Unknown
// headers must still be well formed and are then dropped.
Result<void, PlainError> read_header_line(std::string_view line, HeaderFields& fields) {
  // A leading space or tab would continue the previous header in the old folded form. Accepting it
  // would let two readers disagree on where a value ends.
  const bool folded = !line.empty() && (line.front() == ' ' || line.front() == '\t');
  const bool control = std::any_of(line.begin(), line.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7F;
  });
  if (folded || control) return unexpected(bad_request("invalid header line"));
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return unexpected(bad_request("malformed header"));
  const std::string_view name = line.substr(0, colon);
  if (!is_http_token(name)) return unexpected(bad_request("invalid header name"));
  // Header names are case-insensitive, so the comparisons below use the lowered form.
  const std::string key = ascii_lower(name);
  const std::string value(trim_http_space(line.substr(colon + 1)));
  if (key == "authorization") {
    // Tests for presence, not content, so a second header is refused even when the first was
    // empty.
    if (fields.authorization) return unexpected(bad_request("duplicate authorization header"));
    fields.authorization = value;
  } else if (key == "content-length") {
    if (fields.content_length) return unexpected(bad_request("duplicate content-length"));
    fields.content_length = KV_TRY(parse_content_length(value));
  } else if (key == "transfer-encoding") {
    // Without chunked bodies, Content-Length is the only thing that sets where a body ends.
    return unexpected(bad_request("transfer-encoding is not permitted"));
  } else if (key == "upgrade") {
    fields.upgrade = value;
  } else if (key == "connection") {
    // Repeated Connection headers mean the same as one comma-joined list, so "keep-alive" followed
    // by "Upgrade" becomes "keep-alive,Upgrade" for `has_upgrade_token`.
    fields.connection = fields.connection ? *fields.connection + "," + value : value;
  } else if (key == "sec-websocket-key") {
    fields.websocket_key = value;
  } else if (key == "sec-websocket-version") {
    fields.websocket_version = value;
  }
  return {};
}

// Must be called only when `fields.upgrade` is set, since it is dereferenced without a test.
Result<void, PlainError> check_websocket_handshake(std::string_view method,
                                                   const HeaderFields& fields) {
  // The order of the conditions matters: `connection` and `websocket_key` are tested for presence
  // before they are dereferenced. The version needs no such test, because an empty optional never
  // equals "13".
  const bool valid = method == "GET" && equals_ignoring_case(*fields.upgrade, "websocket") &&
                     fields.connection && has_upgrade_token(*fields.connection) &&
                     fields.websocket_version == "13" && fields.websocket_key &&
                     is_valid_websocket_key(*fields.websocket_key);
  if (!valid) return unexpected(bad_request("invalid websocket handshake"));
  // An explicit "Content-Length: 0" is accepted.
  if (fields.content_length.value_or(0) > 0) {
    return unexpected(bad_request("websocket handshake cannot carry body"));
  }
  return {};
}

// The path still has its escapes. `query` is empty but present for "/rules?", and absent for
// "/rules"; `route_plain` relies on the difference.
struct Target {
  std::string_view path;
  std::optional<std::string_view> query;
};

// Demands the origin form, starting with "/", so absolute URLs and "*" are refused. Bytes outside
// 0x21 to 0x7E must arrive percent-escaped.
Result<Target, PlainError> split_request_target(std::string_view target) {
  const bool visible = std::all_of(target.begin(), target.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x21 && static_cast<unsigned char>(c) <= 0x7E;
  });
  // "//" matters only in the path, where it would make an empty segment; a query is passed on
  // as it came and its values may hold anything a URL does.
  const std::string_view path = target.substr(0, target.find('?'));
  if (!target.starts_with('/') || target.find('#') != std::string_view::npos ||
      target.find('\\') != std::string_view::npos || path.find("//") != std::string_view::npos ||
      !visible) {
    return unexpected(bad_request("invalid request target"));
  }
  // Equal sizes mean no "?" was found. For "/rules?" the path has 6 bytes and the target 7, so an
  // empty query is returned.
  if (path.size() == target.size()) return Target{target, std::nullopt};
  const std::string_view query = target.substr(path.size() + 1);
  if (query.size() > kQueryLimit) return unexpected(bad_request("query string too large"));
  return Target{path, query};
}

// The shared strict decoder; its failure is named after the first bad escape.
Result<std::string, PlainError> percent_decode(std::string_view text) {
  // The name before "::" is looked up as a namespace, so the parameter `text` does not hide it.
  auto decoded = text::percent_decode(text);
  if (decoded) return std::move(*decoded);
  // Reached only after decoding failed; the loop just picks the message. "a%4" has fewer than two
  // characters after the "%" and is called truncated, while "%zz" is called invalid.
  const std::size_t escape = text.find('%');
  for (std::size_t at = escape; at != std::string_view::npos; at = text.find('%', at + 1)) {
    if (at + 2 >= text.size()) return unexpected(bad_request("truncated percent escape"));
    if (!std::isxdigit(static_cast<unsigned char>(text[at + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[at + 2]))) {
      break;
    }
    at += 2;
  }
  return unexpected(bad_request("invalid percent escape"));
}

// Whether a decoded segment would step through a path anywhere it is decoded again: it is "." or
// "..", or one of its parts between "/" and "\\" is. A node named "HK/01" or "a\\b" stays one
// segment (its separators travel escaped, the core decodes them into the name).
bool steps_through_path(std::string_view decoded) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t separator = decoded.find_first_of("/\\", start);
    // Without a separator the count is a huge number that `substr` cuts to the rest of the text,
    // so the last part is tested too.
    const std::string_view part = decoded.substr(start, separator - start);
    if (part == "." || part == "..") return true;
    if (separator == std::string_view::npos) return false;
    start = separator + 1;
  }
}

// Splits the raw path first and decodes each piece afterwards, so an escaped slash cannot create a
// segment: "/proxies/HK%2F01" gives "proxies" and "HK/01". The path must start with "/". For "/"
// alone the list is empty, which matches no route.
Result<std::vector<std::string>, PlainError> check_path_segments(std::string_view path) {
  std::vector<std::string> segments;
  if (path == "/") return segments;
  std::string_view rest = path.substr(1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view raw = rest.substr(0, slash);
    // Catches a trailing slash, as in "/proxies/", which the "//" test on the target does not see.
    if (raw.empty()) return unexpected(bad_request("empty path segment"));
    std::string decoded = KV_TRY(percent_decode(raw));
    // The explicit length of 3 is needed because the literal starts with a NUL, which would
    // otherwise end it at once.
    if (decoded.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
      return unexpected(forbidden("unsafe character in path segment"));
    }
    if (!text::is_valid_utf8(decoded)) return unexpected(bad_request("non-utf8 path segment"));
    // Runs on the decoded text, so "%2E%2E" is caught like a plain "..".
    if (steps_through_path(decoded)) {
      return unexpected(forbidden("path traversal is not allowed"));
    }
    segments.push_back(std::move(decoded));
    if (slash == std::string_view::npos) return segments;
    rest.remove_prefix(slash + 1);
  }
}

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Keeps order and duplicates, leaving it to `authenticate` and `route_upgrade` to refuse repeats.
// "a=1&&b" gives ("a", "1") and ("b", ""): empty parts are skipped and a key without "=" gets an
// empty value.
Result<QueryPairs, PlainError> parse_query_pairs(std::optional<std::string_view> query) {
  QueryPairs pairs;
  if (!query) return pairs;
  std::string_view rest = *query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first "=" separates, so a value may itself contain more of them.
    const std::size_t equals = part.find('=');
    std::string key = KV_TRY(percent_decode(part.substr(0, equals)));
    std::string value = equals == std::string_view::npos
                            ? std::string()
                            : KV_TRY(percent_decode(part.substr(equals + 1)));
    if (!text::is_valid_utf8(key)) return unexpected(bad_request("non-utf8 query key"));
    if (!text::is_valid_utf8(value)) return unexpected(bad_request("non-utf8 query value"));
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return pairs;
}

// Returns a view into the given header value, which must outlive it. The scheme is matched without
// regard to case, and everything after the first space is the token.
Result<std::string_view, PlainError> check_bearer_auth(std::string_view authorization) {
  const std::size_t space = authorization.find(' ');
  if (space == std::string_view::npos) {
    return unexpected(unauthorized("malformed Authorization header"));
  }
  if (!equals_ignoring_case(authorization.substr(0, space), "bearer") ||
      space + 1 >= authorization.size()) {
    return unexpected(unauthorized("expected Bearer authorization"));
  }
  return authorization.substr(space + 1);
}

// Every byte is compared whatever the earlier ones were, so the time taken tells nothing about
// how much of a guess was right.
bool token_matches(std::string_view token, std::string_view secret) {
  // Besides settling unequal lengths, this keeps `secret[i]` in range in the loop.
  if (token.size() != secret.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    // Differing bits accumulate with OR, so one mismatch cannot be cancelled by a later byte.
    difference |= static_cast<unsigned char>(token[i] ^ secret[i]);
  }
  return difference == 0;
}

// A plain request must bring the token in its Authorization header; a "token" in its query does
// not count. A websocket handshake may use the header, the query or both.
Result<void, PlainError> authenticate(bool websocket, const HeaderFields& fields,
                                      const QueryPairs& pairs, std::string_view secret) {
  std::optional<std::string_view> header_token;
  // A malformed header ends the check here, even for a websocket whose query token would match.
  if (fields.authorization) header_token = KV_TRY(check_bearer_auth(*fields.authorization));
  if (!websocket) {
    if (!fields.authorization) return unexpected(unauthorized("missing Authorization header"));
    if (!token_matches(*header_token, secret))
      return unexpected(unauthorized("invalid credentials"));
    return {};
  }
  std::optional<std::string_view> query_token;
  for (const auto& [key, value] : pairs) {
    if (key != "token") continue;
    if (query_token) return unexpected(unauthorized("duplicate token parameter"));
    query_token = value;
  }
  if (!header_token && !query_token) return unexpected(unauthorized("missing credentials"));
  // Each credential given must match. A correct query token does not make up for a wrong header,
  // nor the other way round.
  if (header_token && !token_matches(*header_token, secret)) {
    return unexpected(unauthorized("invalid credentials"));
  }
  if (query_token && !token_matches(*query_token, secret)) {
    return unexpected(unauthorized("invalid credentials"));
  }
  return {};
}

PlainError not_allowed() { return forbidden("endpoint not allowed"); }

// Builds the upgrade target afresh from the checked path and at most one checked parameter. The
// token served its purpose in `authenticate` and is left out of what goes to the core.
HeadVerdict route_upgrade(const std::vector<std::string>& segments, const QueryPairs& pairs,
                          std::string key) {
  if (segments.size() != 1) return not_allowed();
  const std::string& path = segments[0];
  // Stays empty for "traffic", which therefore accepts no parameter besides "token".
  std::string_view allowed_key;
  if (path == "connections") {
    allowed_key = "interval";
  } else if (path == "logs") {
    allowed_key = "level";
  } else if (path != "traffic") {
    return not_allowed();
  }
  static constexpr std::array<std::string_view, 5> kLevels = {"debug", "info", "warning", "error",
                                                              "silent"};
  std::optional<std::string> kept;
  for (const auto& [name, value] : pairs) {
    if (name == "token") continue;
    // `kept` being set means the parameter already appeared, so "interval=1&interval=2" is refused
    // instead of one value winning.
    if (allowed_key.empty() || name != allowed_key || kept) {
      return forbidden("unexpected query parameter");
    }
    // The second branch serves "logs" alone, as "traffic" was refused just above. An interval is
    // one to six digits, so "1000" passes and "1000000" does not.
    const bool valid = path == "connections"
                           ? !value.empty() && value.size() <= 6 && all_digits(value)
                           : std::find(kLevels.begin(), kLevels.end(), value) != kLevels.end();
    if (!valid) return forbidden("unexpected query parameter");
    kept = value;
  }
  std::string target = "/" + path;
  if (kept) target += "?" + std::string(allowed_key) + "=" + *kept;
  return UpgradeRequest{std::move(target), std::move(key)};
}

// Matches method and decoded segments against the permitted calls; anything that falls through
// ends in `not_allowed`. Methods are compared case-sensitively, so "get" matches nothing.
HeadVerdict route_plain(std::string_view method, const Target& target,
                        const std::vector<std::string>& segments) {
  const bool no_query = !target.query.has_value();
  // Forwarding the raw path keeps escapes intact: "HK%2F01" must reach the core as one segment,
  // which its decoded form "HK/01" would not.
  const std::string raw_path(target.path);
  const std::string with_query =
      target.query ? raw_path + "?" + std::string(*target.query) : raw_path;
  const std::size_t count = segments.size();
  // The bounds test makes an index beyond the last segment a plain mismatch.
  const auto is = [&](std::size_t index, std::string_view name) {
    return index < count && segments[index] == name;
  };
  const auto forward = [](std::string m, std::string t, bool scrub = false) -> HeadVerdict {
    return PendingForward{{std::move(m), std::move(t), {}, scrub}, BodyRule::None, 0};
  };

  if (method == "GET") {
    if (count == 1 && no_query) {
      for (const std::string_view name :
           {"version", "configs", "proxies", "rules", "connections"}) {
        // The decoded segment equals a fixed name here, so "/%76ersion" goes out as "/version".
        // Only "configs" asks for its answer to be scrubbed.
        if (segments[0] == name) return forward("GET", "/" + segments[0], name == "configs");
      }
    }
    if (count == 2 && is(0, "proxies") && no_query) return forward("GET", raw_path);
    // The middle segment is the name of a node or group and is not restricted here. The query goes
    // along unchanged, as it does for "dns/query".
    if (count == 3 && (is(0, "proxies") || is(0, "group")) && is(2, "delay")) {
      return forward("GET", with_query);
    }
    if (count == 2 && is(0, "dns") && is(1, "query")) return forward("GET", with_query);
  } else if (method == "PUT" && count == 2 && is(0, "proxies") && no_query) {
    // The length of 0 is a placeholder that `examine_request_head` replaces once the size limit is
    // checked.
    return PendingForward{{"PUT", raw_path, {}, false}, BodyRule::ProxySelection, 0};
  } else if (method == "PATCH" && count == 1 && is(0, "configs") && no_query) {
    return PendingForward{{"PATCH", "/configs", {}, false}, BodyRule::ModePatch, 0};
  } else if (method == "DELETE" && count == 2 && no_query) {
    // Ids are limited to letters, digits, "-" and "_", so the decoded segment can be put into the
    // target without escaping.
    if (is(0, "connections") && segments[1].size() <= 128 && !segments[1].empty() &&
        !has_unsafe_id_char(segments[1])) {
      return forward("DELETE", "/connections/" + segments[1]);
    }
    if (is(0, "proxies")) return forward("DELETE", raw_path);
  }
  return not_allowed();
}

// The result is assembled from the matching constant in the loop, so no byte of the client's body
// is copied. {"mode":"rule"} passes with any JSON whitespace, while "Rule" is refused.
Result<std::string, PlainError> rebuild_mode_patch(std::string_view body) {
  // The depth limit keeps the recursive parse within the small stack of a connection thread.
  auto value = json::parse(body, {.max_depth = kJsonNestingLimit});
  if (!value) return unexpected(forbidden("invalid config patch JSON"));
  if (!value->is_object() || value->members.size() != 1) {
    return unexpected(forbidden("only single-key mode patch is allowed"));
  }
  const json::Member& member = value->members.front();
  for (const std::string_view mode : {"global", "direct", "rule"}) {
    if (member.key == "mode" && member.value.is_string() && member.value.string == mode) {
      return "{\"mode\":\"" + std::string(mode) + "\"}";
    }
  }
  return unexpected(forbidden("only mode changes are permitted"));
}

// Unlike a mode, a node name is free text, so it is read out of the body and encoded again.
// Whether such a node exists is not checked here.
Result<std::string, PlainError> rebuild_proxy_selection(std::string_view body) {
  auto value = json::parse(body, {.max_depth = kJsonNestingLimit});
  if (!value) return unexpected(forbidden("invalid proxy selection JSON"));
  if (!value->is_object() || value->members.size() != 1) {
    return unexpected(forbidden("proxy selection must set only name"));
  }
  const json::Member& member = value->members.front();
  if (member.key != "name" || !member.value.is_string() ||
      member.value.string.size() > kNodeNameLimit) {
    return unexpected(forbidden("missing valid node name"));
  }
  // `dump` throws on a string that is not valid UTF-8; catching it here turns that into a refusal
  // instead of an exception leaving the policy.
  try {
    return nlohmann::json{{"name", member.value.string}}.dump();
  } catch (const nlohmann::json::exception&) {
    return unexpected(forbidden("cannot encode node selection"));
  }
}

}  // namespace

PlainError bad_request(std::string message) { return {400, "Bad Request", std::move(message)}; }

// `head` excludes the blank line. Syntax errors are answered before authentication, but the route
// is examined only after it, so a client without the secret cannot learn which endpoints are
// permitted.
HeadVerdict examine_request_head(std::string_view head, std::string_view user_secret) {
  if (!text::is_valid_utf8(head)) return bad_request("non-utf8 request headers");
  const std::vector<std::string_view> lines = split_lines(head);
  auto request_line = parse_request_line(lines.front());
  if (!request_line) return request_line.error();
  HeaderFields fields;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (auto read = read_header_line(lines[i], fields); !read) return read.error();
  }
  const std::string_view method = request_line->method;
  const bool websocket = fields.upgrade.has_value();
  if (websocket) {
    // Running this first guarantees that `websocket_key` is set when it is dereferenced for
    // `route_upgrade` below.
    if (auto checked = check_websocket_handshake(method, fields); !checked) return checked.error();
  }
  auto target = split_request_target(request_line->target);
  if (!target) return target.error();
  auto segments = check_path_segments(target->path);
  if (!segments) return segments.error();
  auto pairs = parse_query_pairs(target->query);
  if (!pairs) return pairs.error();
  if (auto auth = authenticate(websocket, fields, *pairs, user_secret); !auth) return auth.error();
  const std::uint64_t content_length = fields.content_length.value_or(0);
  if (!websocket && (method == "GET" || method == "DELETE") && content_length > 0) {
    return bad_request("unexpected request body");
  }
  if (websocket) return route_upgrade(*segments, *pairs, *fields.websocket_key);

  HeadVerdict routed = route_plain(method, *target, *segments);
  // Points into `routed`, so the length written through it below is part of the returned verdict.
  auto* pending = std::get_if<PendingForward>(&routed);
  if (pending == nullptr || pending->rule == BodyRule::None) return routed;
  if (pending->rule == BodyRule::ModePatch && content_length > kModePatchLimit) {
    return forbidden("config patch too large");
  }
  if (pending->rule == BodyRule::ProxySelection && content_length > kProxySelectionLimit) {
    return forbidden("proxy selection body too large");
  }
  // Tells the caller how many body bytes to collect before `rebuild_body`.
  pending->content_length = content_length;
  return routed;
}

// `BodyRule::None` gives an empty body and ignores `body`.
Result<std::string, PlainError> rebuild_body(BodyRule rule, std::string_view body) {
  switch (rule) {
    case BodyRule::ModePatch:
      return rebuild_mode_patch(body);
    case BodyRule::ProxySelection:
      return rebuild_proxy_selection(body);
    case BodyRule::None:
      break;
  }
  return std::string();
}

ProxyVerdict evaluate_request_bytes(std::string_view bytes, std::string_view user_secret) {
  const std::size_t end = bytes.find("\r\n\r\n");
  // The four bytes of the blank line count towards the limit, so a head may have at most 16380
  // bytes before it. The message depends on how much arrived: a short buffer counts as a
  // connection closed early.
  if (end == std::string_view::npos || end + 4 > kRequestHeadLimit) {
    return bad_request(bytes.size() >= kRequestHeadLimit ? "request headers too large"
                                                         : "unexpected EOF in headers");
  }
  const std::string_view leftover = bytes.substr(end + 4);
  HeadVerdict verdict = examine_request_head(bytes.substr(0, end), user_secret);
  if (auto* error = std::get_if<PlainError>(&verdict)) return *error;
  if (auto* upgrade = std::get_if<UpgradeRequest>(&verdict)) return *upgrade;
  PendingForward& pending = std::get<PendingForward>(verdict);
  if (pending.rule == BodyRule::None) return pending.request;
  // Body bytes must match Content-Length exactly. With a declared 15, a 16th byte is refused as
  // the start of another request and 14 bytes as incomplete.
  if (leftover.size() > pending.content_length) {
    return bad_request("unexpected pipelined request data");
  }
  if (leftover.size() < pending.content_length) return bad_request("incomplete request body");
  auto body = rebuild_body(pending.rule, leftover);
  if (!body) return body.error();
  pending.request.body = std::move(*body);
  return pending.request;
}

}  // namespace korvalen::service
