/*
 * Converts between proxy endpoints or host lists and the flat text forms that hold them. A server
 * text is either one endpoint for all schemes or a list such as "http=a:80;socks=b:1080"; a bypass
 * text is a list split at ";". Hosts are percent-encoded before they are joined and decoded only
 * after the text has been split, so a separator inside a host cannot break an entry apart.
 */
#include <array>
#include <charconv>

#include "korvalen/platform/proxy_settings.h"
#include "proxy/proxy_text.h"

namespace korvalen::platform {
namespace {

// The Unicode White_Space characters beyond ASCII, in UTF-8.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// The length of the white space at the start (or the end) of `text`, 0 when there is none.
std::size_t space_length(std::string_view text, bool at_end) {
  // Whole UTF-8 sequences are compared, lead byte included, so trimming valid text cannot cut a
  // character in half.
  if (text.empty()) return 0;
  const char c = at_end ? text.back() : text.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (const std::string_view space : kWideSpaces) {
    if (at_end ? text.ends_with(space) : text.starts_with(space)) return space.size();
  }
  return 0;
}

// Folds only "A" to "Z", independent of the locale; other bytes must match exactly.
bool equals_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // One leading "+" is allowed, so "+80" passes and "++80" does not. This test also keeps out
  // signs and blanks within the port.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports numbers too large for `unsigned`; the last test rejects the rest, from
  // 65536 up. Port 0 is accepted.
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<ProxyHostPort> parse_value(std::string_view value) {
  auto endpoint = parse_host_port(value);
  // Decoding follows parsing, so an encoded bracket belongs to the host: "a%5D:80" gives the host
  // "a]", where a plain bracket would have been stripped.
  if (endpoint) endpoint->host = decode_proxy_text(endpoint->host);
  return endpoint;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The character must have passed is_hex; there is no result for anything else.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

std::string_view trim_spaces(std::string_view text) {
  while (const std::size_t n = space_length(text, false)) text.remove_prefix(n);
  while (const std::size_t n = space_length(text, true)) text.remove_suffix(n);
  return text;
}

std::optional<ProxyHostPort> parse_host_port(std::string_view value) {
  value = trim_spaces(value);
  // The last colon is the one before the port, so "[::1]:8080" gives "::1" and 8080. An empty
  // host, as in ":8080", is accepted.
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = value.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  const auto port = parse_port(value.substr(colon + 1));
  if (!port) return std::nullopt;
  return ProxyHostPort{std::string(host), *port};
}

std::string encode_proxy_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // "%" itself is encoded too, or a host that holds "%41" would come back as "A". Bytes from
    // 0x80 up pass unchanged, which keeps UTF-8 text readable.
    if (byte <= 0x20 || byte == 0x7F || c == '%' || c == ';' || c == '=' || c == '[' || c == ']' ||
        c == ',') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

std::string decode_proxy_text(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Decoded output is not scanned again: "%2541" gives "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<ProxyHostPort> server_endpoint(std::string_view server, std::string_view scheme) {
  // Without any "=" the text is a single endpoint and the answer is the same for every scheme.
  if (server.find('=') == std::string_view::npos) return parse_value(server);
  std::size_t start = 0;
  while (start <= server.size()) {
    std::size_t end = server.find(';', start);
    if (end == std::string_view::npos) end = server.size();
    const std::string_view part = trim_spaces(server.substr(start, end - start));
    // Moves on before the `continue` lines below, which would otherwise look at the same part
    // forever.
    start = end + 1;
    const std::size_t equals = part.find('=');
    if (equals == std::string_view::npos) continue;
    if (!equals_ascii_case(trim_spaces(part.substr(0, equals)), scheme)) continue;
    // The first entry of the scheme decides: if its value does not parse, the result is none and
    // later entries are not tried.
    return parse_value(part.substr(equals + 1));
  }
  return std::nullopt;
}

std::string server_endpoint_text(const ProxyHostPort& endpoint) {
  std::string host = encode_proxy_text(endpoint.host);
  // The brackets are added after encoding, which would have turned them into "%5B" and "%5D".
  if (endpoint.host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port);
}

std::string bypass_text(const std::vector<std::string>& hosts) {
  std::string text;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    // Goes by the index, not by whether `text` is empty, so an empty first host keeps its place:
    // "" and "a" give ";a".
    if (i > 0) text += ';';
    text += encode_proxy_text(hosts[i]);
  }
  return text;
}

std::vector<std::string> bypass_hosts(std::string_view bypass) {
  std::vector<std::string> hosts;
  if (bypass.empty()) return hosts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = bypass.find(';', start);
    // For the last entry `end` is npos and the length is huge; substr cuts it to the rest of the
    // text. Empty entries are kept, so "a;" gives "a" and "".
    hosts.push_back(decode_proxy_text(bypass.substr(start, end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return hosts;
}

}  // namespace korvalen::platform
