/*
 * Converts a node's network, ws-opts, tls, smux and alpn settings into the transport and TLS parts
 * of a sing-box outbound. A setting that cannot be carried over is refused by field name rather
 * than dropped, so a conversion that succeeds keeps the node's meaning. Two results feed later
 * steps: the mode from tls_mode decides whether read_alpn accepts protocols, and the transport
 * from build_ws_transport gives build_tls_options a Host to fall back on. Both therefore have to
 * be made before the calls that take them.
 */
#include "korvalen/convert/transport_tls.h"

#include <string_view>

#include "korvalen/convert/json_values.h"
#include "korvalen/convert/node_checks.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/unicode.h"

namespace korvalen::convert {
namespace {

using Json = nlohmann::json;

// Scans bytes without decoding: C2 85 (U+0085) is found by its lead byte and the one after it,
// while C3 A9 (é) passes. A C2 that ends the text has no second byte to test and passes.
bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080..U+009F, the C1 controls, are C2 80..C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// A path that sing-box would split into more than a path, or read with another meaning.
bool is_plain_ws_path(std::string_view path) {
  if (path.find_first_of("#%?") != std::string_view::npos) return false;
  // A URL reader takes what follows a leading "//" as a host, not as a path.
  if (path.starts_with("//")) return false;
  // Only the part before the first slash is tested, because a colon there reads as the end of a
  // scheme: "a:b/c" is refused, "/a:b" has an empty first part and passes.
  if (path.substr(0, path.find('/')).find(':') != std::string_view::npos) return false;
  return !holds_control_character(path);
}

// The characters HTTP allows in a header name. Explicit ranges keep the test independent of the
// locale.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_|~`").find(c) != std::string_view::npos;
}

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Tab is allowed, and so are bytes from 0x80 up, which lets UTF-8 text through. CR and LF must be
// refused, since they would end the header line early.
bool is_clean_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != 0x09) || byte == 0x7F) return false;
  }
  return true;
}

// Headers the WebSocket handshake sets itself.
bool is_handshake_header(std::string_view name) {
  // Compares in lower case, so the name has to be lowered before the call.
  return name == "upgrade" || name == "connection" || name.starts_with("sec-websocket-");
}

Result<Json, ConvertError> ws_headers(const ClashProxy& proxy, const Json& value) {
  const auto refuse = [&] { return unexpected(node_field_refusal(proxy, "ws-opts.headers")); };
  if (!value.is_object()) return refuse();
  Json headers = Json::object();
  for (const auto& [raw_name, header] : value.items()) {
    if (!header.is_string()) return refuse();
    // Header names ignore case, so they are lowered before the duplicate test: "X-Id" and "x-id"
    // both become "x-id" and the second is refused. Host alone gets a capital, the spelling under
    // which ws_transport and build_tls_options look it up.
    std::string name = text::to_lower_ascii(raw_name);
    if (name == "host") name = "Host";
    if (!is_token(name) || !is_clean_header_value(header.get_ref<const std::string&>()) ||
        is_handshake_header(name) || headers.contains(name)) {
      return refuse();
    }
    headers[name] = header;
  }
  // An empty Host counts as none, so that ws_transport fills in the server. It is erased only
  // after the loop, so that an empty "Host" beside a filled "host" is still refused as a
  // duplicate.
  const auto host = headers.find("Host");
  if (host != headers.end() && host->get_ref<const std::string&>().empty()) headers.erase(host);
  return headers;
}

// The keys of ws-opts that sing-box's WebSocket transport can only honour at their defaults.
bool is_default_ws_option(std::string_view key, const Json& value) {
  if (key == "max-early-data") return is_integer_zero(value);
  if (key == "early-data-header-name") {
    return value.is_string() && value.get_ref<const std::string&>().empty();
  }
  // What remains are the two upgrade switches: only an explicit false is the default, and null is
  // refused.
  return value.is_boolean() && !value.get<bool>();
}

Result<void, ConvertError> read_ws_option(const ClashProxy& proxy, const std::string& key,
                                          const Json& value, Json& transport) {
  if (key == "path") {
    if (!value.is_string() || !is_plain_ws_path(value.get_ref<const std::string&>())) {
      return unexpected(node_field_refusal(proxy, "ws-opts.path"));
    }
    // An empty path leaves the "/" that ws_transport has already set.
    if (!value.get_ref<const std::string&>().empty()) transport["path"] = value;
    return {};
  }
  if (key == "headers") {
    transport["headers"] = KV_TRY(ws_headers(proxy, value));
    return {};
  }
  if (key == "max-early-data" || key == "early-data-header-name" || key == "v2ray-http-upgrade" ||
      key == "v2ray-http-upgrade-fast-open") {
    if (is_default_ws_option(key, value)) return {};
    return unexpected(node_field_refusal(proxy, "ws-opts." + key));
  }
  return unexpected(
      node_field_refusal(proxy, text::pick({"ws-opts (unknown field)", "ws-opts（未知字段）"})));
}

// The defaults go in first and the options overwrite them, so the result has a path and a Host
// header whatever ws-opts leaves out.
Result<Json, ConvertError> ws_transport(const ClashProxy& proxy) {
  Json transport = Json::object();
  transport["type"] = "ws";
  transport["path"] = "/";
  if (proxy.ws_opts) {
    if (!proxy.ws_opts->is_object()) return unexpected(node_field_refusal(proxy, "ws-opts"));
    for (const auto& [key, value] : proxy.ws_opts->items()) {
      KV_TRY_VOID(read_ws_option(proxy, key, value, transport));
    }
  }
  // Indexing adds a null member when ws-opts gave no headers; it becomes a mapping before Host is
  // looked up.
  Json& headers = transport["headers"];
  if (headers.is_null()) headers = Json::object();
  if (!headers.contains("Host")) headers["Host"] = proxy.server;
  return transport;
}

bool is_set(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

// An empty optional is a success: the node uses plain TCP and needs no transport. WebSocket is
// accepted for vmess and vless only.
Result<std::optional<nlohmann::json>, ConvertError> build_ws_transport(const ClashProxy& proxy) {
  if (!proxy.network || proxy.network->empty() || *proxy.network == "tcp") {
    return std::optional<Json>();
  }
  if (*proxy.network != "ws" || (proxy.type != "vmess" && proxy.type != "vless")) {
    return unexpected(node_field_refusal(proxy, "network"));
  }
  return std::optional<Json>(KV_TRY(ws_transport(proxy)));
}

// An absent tls equals neither true nor false, so it passes both refusals below: a trojan node
// without the field gets On, an ss node Off. Only a value that contradicts the type is refused.
Result<TlsMode, ConvertError> tls_mode(const ClashProxy& proxy) {
  const std::string& type = proxy.type;
  if (type == "ss" || type == "socks5") {
    if (proxy.tls == true) return unexpected(node_field_refusal(proxy, "tls"));
    return TlsMode::Off;
  }
  if (type == "trojan" || type == "tuic" || type == "hysteria2") {
    if (proxy.tls == false) return unexpected(node_field_refusal(proxy, "tls"));
    return TlsMode::On;
  }
  if (type == "http" || type == "vmess" || type == "vless") {
    return proxy.tls.value_or(false) ? TlsMode::On : TlsMode::Off;
  }
  return TlsMode::Off;
}

// Passes only when smux is plainly off: absent, null, false, an empty mapping, or one with enabled
// set to false. A mapping with other keys but no "enabled" is refused.
Result<void, ConvertError> check_multiplex(const ClashProxy& proxy) {
  const Json* smux = extra_value(proxy.extra, "smux");
  if (smux == nullptr || smux->is_null()) return {};
  if (smux->is_boolean() && !smux->get<bool>()) return {};
  if (smux->is_object()) {
    if (smux->empty()) return {};
    const Json* enabled = find_key(*smux, "enabled");
    if (enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>()) return {};
  }
  return unexpected(node_field_refusal(proxy, "smux"));
}

Result<std::vector<std::string>, ConvertError> read_alpn(const ClashProxy& proxy, TlsMode mode) {
  const Json* alpn = extra_value(proxy.extra, "alpn");
  if (alpn == nullptr || alpn->is_null()) return std::vector<std::string>();
  // An empty list is harmless without TLS, but protocols named there would have nowhere to go.
  if (!alpn->is_array() || (!alpn->empty() && mode == TlsMode::Off)) {
    return unexpected(node_field_refusal(proxy, "alpn"));
  }
  std::vector<std::string> protocols;
  for (const Json& protocol : *alpn) {
    if (!protocol.is_string() || protocol.get_ref<const std::string&>().empty()) {
      return unexpected(node_field_refusal(proxy, "alpn"));
    }
    protocols.push_back(protocol.get<std::string>());
  }
  return protocols;
}

OutboundObject build_tls_options(const ClashProxy& proxy, const nlohmann::json* transport,
                                 const std::vector<std::string>& alpn) {
  // vmess and vless prefer servername, the other types sni; the other field is the second choice.
  // Empty text counts as unset: a vless node with servername "" and sni "a.example" gets
  // "a.example". After both come the WebSocket Host and then the server address, so server_name is
  // set on each path.
  const bool servername_first = proxy.type == "vmess" || proxy.type == "vless";
  const auto& first = servername_first ? proxy.servername : proxy.sni;
  const auto& second = servername_first ? proxy.sni : proxy.servername;
  OutboundObject tls;
  tls.set("enabled", true);
  tls.set("insecure", proxy.skip_cert_verify.value_or(false));
  if (!alpn.empty()) tls.set("alpn", Json(alpn));
  if (is_set(first)) {
    tls.set("server_name", std::string_view(*first));
    return tls;
  }
  if (is_set(second)) {
    tls.set("server_name", std::string_view(*second));
    return tls;
  }
  if (transport != nullptr) {
    const Json* headers = find_key(*transport, "headers");
    const Json* host = headers == nullptr ? nullptr : find_key(*headers, "Host");
    if (host != nullptr && host->is_string() && !host->get_ref<const std::string&>().empty()) {
      // The transport is the caller's: the name is copied.
      tls.set("server_name", host->get<std::string>());
      return tls;
    }
  }
  tls.set("server_name", std::string_view(proxy.server));
  return tls;
}

}  // namespace korvalen::convert
