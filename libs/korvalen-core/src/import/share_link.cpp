/*
 * Turns one share link into a proxy object keyed for a Clash-style config, or into a bilingual
 * error. parse_share_link picks the route by scheme: vmess carries Base64 JSON and has its own
 * parser, while the other schemes become a UrlLink that parse_url_link fills with the common
 * fields and one finish function completes. An ss link whose whole authority is Base64 is first
 * rebuilt as a URL and then joins that route. Parameters that cannot be honoured are mostly
 * refused with a specific message instead of being dropped, so the order of the checks decides
 * which message the user sees.
 */
#include "korvalen/import/share_link.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "korvalen/import/share_link_decoding.h"
#include "korvalen/json/json_reader.h"
#include "korvalen/text/base64.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/utf8.h"
#include "korvalen/url/url.h"

namespace korvalen::import {

using store::CoreError;
using text::Bilingual;
using Proxy = nlohmann::json;

namespace {

constexpr Bilingual kNotShareLink{"line is not a share link", "节点不是分享链接"};
// The share-link frame names the supported schemes.
constexpr Bilingual kUnsupportedScheme{"unsupported URI scheme", "未支持的 URI 协议"};

constexpr Bilingual kVmessNotJson{"vmess Base64 is not valid JSON", "vmess Base64 不是有效 JSON"};
constexpr Bilingual kVmessNotObject{"vmess JSON must be an object", "vmess JSON 必须是对象"};
constexpr Bilingual kVmessExtension{"vmess contains unsupported extension fields",
                                    "vmess 含暂不支持的扩展字段"};
constexpr Bilingual kVmessStringType{"vmess string field has invalid type",
                                     "vmess 文本字段类型错误"};
// The braces are filled with the JSON key by vmess_missing.
constexpr Bilingual kVmessMissingField{"vmess missing field {}", "vmess 缺少字段 {}"};
constexpr Bilingual kVmessUuid{"invalid vmess UUID", "vmess UUID 无效"};
constexpr Bilingual kVmessPort{"invalid vmess port", "vmess 端口无效"};
constexpr Bilingual kVmessHeaderType{"unsupported vmess transport header type",
                                     "vmess 传输伪装 type 暂不支持"};
constexpr Bilingual kVmessAlterId{"invalid vmess alterId", "vmess alterId 无效"};
constexpr Bilingual kVmessTls{"unsupported vmess TLS mode", "vmess TLS 类型暂不支持"};
constexpr Bilingual kVmessBoolType{"vmess boolean field has invalid type",
                                   "vmess 布尔字段类型错误"};
constexpr Bilingual kVmessGrpcHost{"vmess gRPC Host is unsupported", "vmess gRPC Host 暂不支持"};

constexpr Bilingual kInvalidUri{"invalid URI syntax", "URI 结构无效"};
constexpr Bilingual kMissingHost{"missing server host", "缺少服务器地址"};
constexpr Bilingual kInvalidPort{"missing or invalid port", "缺少端口或端口无效"};
constexpr Bilingual kPathNotInQuery{"URI path must be passed via the `path` query parameter",
                                    "URI 路径未通过 path 查询参数指定"};

constexpr Bilingual kSsParameters{"ss plugin/transport parameters are not supported",
                                  "ss 插件/传输参数暂不支持"};
constexpr Bilingual kSsCredentials{"ss missing cipher or password", "ss 缺少加密方法或密码"};

constexpr Bilingual kTrojanEncryption{"trojan does not support encryption/flow parameters",
                                      "trojan 不支持 encryption/flow 参数"};
constexpr Bilingual kTrojanColon{"colon in trojan password must be URL-escaped",
                                 "trojan 密码中的冒号需要 URL 转义"};
constexpr Bilingual kTrojanPassword{"trojan missing password", "trojan 缺少密码"};
constexpr Bilingual kTrojanTls{"trojan only supports TLS", "trojan 仅支持 TLS"};

constexpr Bilingual kVlessUuid{"invalid vless UUID", "vless UUID 无效"};
constexpr Bilingual kVlessEncryption{"vless encryption is not supported",
                                     "vless encryption 暂不支持"};
// Used for trojan and vless, where aliases are compared as text; tuic has its own message,
// kCertAliasConflict, for flags that disagree after parsing.
constexpr Bilingual kAliasConflict{"conflicting URI alias parameters", "URI 别名参数互相冲突"};
constexpr Bilingual kRealityOnly{"pbk/sid/spx are only supported for REALITY",
                                 "pbk/sid/spx 仅支持 REALITY"};
constexpr Bilingual kFlowNeedsTls{"vless flow/fp requires TLS or REALITY",
                                  "vless flow/fp 需要 TLS 或 REALITY"};
constexpr Bilingual kVisionTcpOnly{"vless vision only supports TCP transport",
                                   "vless vision 仅支持 TCP 传输"};
constexpr Bilingual kUnsupportedFlow{"unsupported vless flow", "vless flow 暂不支持"};
constexpr Bilingual kUnsupportedSecurity{
    "unsupported security mode (REALITY requires vless); refusing plaintext fallback",
    "security 暂不支持（REALITY 仅 vless），不会降级为明文"};
constexpr Bilingual kRealityMissingPbk{"vless REALITY missing pbk (public-key)",
                                       "vless REALITY 缺少 pbk（public-key）"};
constexpr Bilingual kRealitySpx{"vless REALITY spx parameter is not supported",
                                "vless REALITY spx 参数暂不支持"};
constexpr Bilingual kRealityPbk{"invalid vless REALITY pbk", "vless REALITY pbk 无效"};
constexpr Bilingual kRealityPbkLength{"invalid vless REALITY pbk length",
                                      "vless REALITY pbk 长度无效"};
constexpr Bilingual kRealitySid{"invalid vless REALITY sid", "vless REALITY sid 无效"};
// Shared by the trojan, vless, hy2 and tuic paths when a flag is not a boolean text.
constexpr Bilingual kInvalidCertCheck{"invalid certificate verification parameter",
                                      "证书校验参数无效"};
constexpr Bilingual kServiceNameGrpcOnly{"serviceName is only supported for gRPC",
                                         "serviceName 仅支持 gRPC"};
constexpr Bilingual kGrpcHostPath{"gRPC Host/path is not supported; use serviceName",
                                  "gRPC Host/path 暂不支持，请使用 serviceName"};

constexpr Bilingual kHy2Password{"hy2 missing authentication password", "hy2 缺少认证密码"};
constexpr Bilingual kHy2ObfsPassword{"hy2 obfs=salamander missing obfs-password",
                                     "hy2 obfs=salamander 缺少 obfs-password"};
constexpr Bilingual kHy2Obfs{"unsupported hy2 obfs", "hy2 obfs 暂不支持"};
constexpr Bilingual kHy2ObfsNeeded{"hy2 obfs-password requires obfs=salamander",
                                   "hy2 obfs-password 需要 obfs=salamander"};
constexpr Bilingual kHy2Pin{"hy2 pinSHA256 (certificate pinning) is not supported",
                            "hy2 pinSHA256（证书指纹固定）暂不支持"};

constexpr Bilingual kTuicPassword{"tuic missing password", "tuic 缺少 password"};
constexpr Bilingual kTuicUuid{"invalid tuic UUID", "tuic UUID 无效"};
constexpr Bilingual kTuicEmptyPassword{"tuic password cannot be empty", "tuic 密码不能为空"};
constexpr Bilingual kTuicCongestion{"tuic congestion_control is not supported",
                                    "tuic congestion_control 暂不支持"};
constexpr Bilingual kTuicRelayMode{"tuic udp_relay_mode is not supported",
                                   "tuic udp_relay_mode 暂不支持"};
constexpr Bilingual kTuicAlpn{"tuic alpn is empty", "tuic alpn 为空"};
constexpr Bilingual kCertAliasConflict{
    "conflicting certificate verification alias parameters in URI",
    "URI 证书校验别名参数互相冲突"};

// Also handed out for ss, although finish_ss refuses a link with parameters. `encryption` and
// `flow` are listed even though finish_trojan turns them down with a message of its own.
constexpr std::array<std::string_view, 11> kTrojanParameters = {
    "type", "security", "sni",  "peer",          "host",           "path",
    "serviceName", "encryption", "flow", "allowInsecure", "skip-cert-verify"};
constexpr std::array<std::string_view, 15> kVlessParameters = {
    "type", "security", "sni",           "peer",             "host", "path", "serviceName",
    "encryption", "flow", "allowInsecure", "skip-cert-verify", "pbk",  "sid",  "spx",
    "fp"};
constexpr std::array<std::string_view, 7> kTuicParameters = {
    "sni", "alpn", "congestion_control", "udp_relay_mode", "insecure", "allow_insecure",
    "allowInsecure"};
// `pinSHA256` is accepted as a name here and then refused by finish_hy2.
constexpr std::array<std::string_view, 5> kHy2Parameters = {"sni", "insecure", "obfs",
                                                            "obfs-password", "pinSHA256"};

// Matching is exact and case-sensitive; a key outside this list refuses the whole link. `v` is
// allowed but its value is not read.
constexpr std::array<std::string_view, 15> kVmessFields = {
    "v", "ps", "id", "add", "aid", "scy", "net", "tls", "sni", "udp", "port", "type", "host",
    "path", "allowInsecure"};
// `id` and `add` are left out because parse_vmess tests their type itself and reports a wrong type
// as a missing field.
constexpr std::array<std::string_view, 8> kVmessTextFields = {"ps",   "scy",  "net", "type",
                                                              "host", "path", "tls", "sni"};

// The returned Unexpected converts to the Result of whichever function returns it, so one helper
// serves parsers with different value types.
Unexpected<CoreError> refuse(const Bilingual& message) {
  return unexpected(share_link_error(text::pick(message)));
}

// --- query parameters -------------------------------------------------------------------------

bool present(const LinkParams& params, std::string_view name) { return params.contains(name); }

// The value of a parameter that is present with a non-empty value.
std::optional<std::string_view> set_value(const LinkParams& params, std::string_view name) {
  // Use this where `sni=` should count as not given, and present() where the mere name matters.
  // The view points into `params` and must not outlive it.
  const auto it = params.find(name);
  if (it == params.end() || it->second.empty()) return std::nullopt;
  return std::string_view(it->second);
}

// Merges absent and empty into an empty view, for callers that need no distinction. The view has
// the same lifetime limit as the one from set_value.
std::string_view value_or_empty(const LinkParams& params, std::string_view name) {
  const auto it = params.find(name);
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

// --- vmess ------------------------------------------------------------------------------------

// A JSON integer of at least 0, or decimal digits with at most one leading '+', within 64 bits.
std::optional<std::uint64_t> vmess_number(const json::Value& value) {
  if (value.kind == json::ValueKind::Number) {
    // Negative and fractional JSON numbers are refused here, so -1 does not wrap into a huge port.
    if (value.number_kind != json::NumberKind::Unsigned) return std::nullopt;
    return value.unsigned_number;
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view digits = value.string;
  // from_chars does not take a leading plus, so one is removed first: "+443" gives 443, while "+"
  // and "++1" fail the digit test below.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                     [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // With the digits already checked, what is left to catch is overflow: "18446744073709551615"
  // still fits, and one more is refused.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

const json::Value* vmess_field(const json::Value& object, std::string_view name) {
  return object.find(name);
}

// Relies on check_vmess_fields having run, since it reads `string` without testing the kind. A
// field present with an empty text gives an empty string, so the value_or defaults of parse_vmess
// apply only when the key is absent.
std::optional<std::string> vmess_text(const json::Value& object, std::string_view name) {
  const json::Value* field = vmess_field(object, name);
  if (field == nullptr) return std::nullopt;
  return field->string;
}

// Must run before the first vmess_text call. JSON null is not a string, so a text field set to
// null is refused rather than treated as absent.
Result<void, CoreError> check_vmess_fields(const json::Value& object) {
  for (const json::Member& member : object.members) {
    if (std::find(kVmessFields.begin(), kVmessFields.end(), member.key) == kVmessFields.end()) {
      return refuse(kVmessExtension);
    }
  }
  for (std::string_view name : kVmessTextFields) {
    const json::Value* field = vmess_field(object, name);
    if (field != nullptr && !field->is_string()) return refuse(kVmessStringType);
  }
  return {};
}

Unexpected<CoreError> vmess_missing(std::string_view field) {
  return unexpected(share_link_error(text::format(kVmessMissingField, {field})));
}

// "allowInsecure" and "udp": a JSON boolean or a boolean text, written only when present.
Result<void, CoreError> add_vmess_boolean(Proxy& proxy, const json::Value& object,
                                          std::string_view field, const char* key) {
  const json::Value* value = vmess_field(object, field);
  if (value == nullptr) return {};
  // Stays empty for other JSON kinds, so the number 1 is refused even though it might be meant as
  // true.
  std::optional<bool> flag;
  if (value->kind == json::ValueKind::Bool) flag = value->boolean;
  if (value->is_string()) flag = parse_bool_text(value->string);
  if (!flag) return refuse(kVmessBoolType);
  proxy[key] = *flag;
  return {};
}

// Checks the fields one by one and builds the proxy only once the required ones hold. Where
// several fields are bad, the first test that fails names the error.
Result<Proxy, CoreError> parse_vmess(std::string_view rest) {
  // A fragment is cut off before decoding and otherwise ignored, because a vmess name comes from
  // `ps`. Without a '#', find returns npos and substr keeps the whole text.
  const std::string decoded = KV_TRY(decode_base64_text(rest.substr(0, rest.find('#'))));
  auto parsed = json::parse(decoded);
  if (!parsed) return refuse(kVmessNotJson);
  const json::Value& object = *parsed;
  if (!object.is_object()) return refuse(kVmessNotObject);
  KV_TRY_VOID(check_vmess_fields(object));

  const json::Value* id = vmess_field(object, "id");
  if (id == nullptr || !id->is_string() || id->string.empty()) return vmess_missing("id");
  if (!is_uuid_text(id->string)) return refuse(kVmessUuid);

  const json::Value* port_field = vmess_field(object, "port");
  // Accepts 443 and "443" alike and stores a number in both cases. The range test works on the
  // 64-bit value, so 65537 is refused instead of being narrowed to 1.
  const std::optional<std::uint64_t> port =
      port_field == nullptr ? std::nullopt : vmess_number(*port_field);
  if (!port || *port < 1 || *port > 65535) return refuse(kVmessPort);

  const std::string header_type = vmess_text(object, "type").value_or("");
  if (!header_type.empty() && header_type != "none") return refuse(kVmessHeaderType);

  // A missing `aid` means 0, but one that is present and unreadable is an error rather than a
  // fallback to 0.
  std::uint64_t alter_id = 0;
  if (const json::Value* aid = vmess_field(object, "aid")) {
    const auto number = vmess_number(*aid);
    if (!number) return refuse(kVmessAlterId);
    alter_id = *number;
  }

  const std::string tls_mode = vmess_text(object, "tls").value_or("");
  // Empty, "none" and absent all end as `tls` false below; another mode is refused, so it cannot
  // silently turn into a plaintext node.
  if (!tls_mode.empty() && tls_mode != "none" && tls_mode != "tls") return refuse(kVmessTls);

  const json::Value* server = vmess_field(object, "add");
  if (server == nullptr || !server->is_string() || server->string.empty()) {
    return vmess_missing("add");
  }

  Proxy proxy = Proxy::object();
  proxy["name"] = vmess_text(object, "ps").value_or("VMess");
  proxy["type"] = "vmess";
  proxy["server"] = server->string;
  proxy["port"] = *port;
  proxy["uuid"] = id->string;
  proxy["alterId"] = alter_id;
  proxy["cipher"] = vmess_text(object, "scy").value_or("auto");
  proxy["tls"] = tls_mode == "tls";
  // The link's name for the flag is translated to the config's key; `udp` keeps its name.
  KV_TRY_VOID(add_vmess_boolean(proxy, object, "allowInsecure", "skip-cert-verify"));
  KV_TRY_VOID(add_vmess_boolean(proxy, object, "udp", "udp"));

  const std::string sni = vmess_text(object, "sni").value_or("");
  if (!sni.empty()) proxy["servername"] = sni;

  const std::string network = vmess_text(object, "net").value_or("tcp");
  const std::string host = vmess_text(object, "host").value_or("");
  // Tested here because the shared transport helper gets the host for other networks too, and a
  // gRPC host is to be reported with the vmess message.
  if (network == "grpc" && !host.empty()) return refuse(kVmessGrpcHost);
  // For gRPC the vmess `path` goes into the same argument that finish_tls_link fills from
  // `serviceName`.
  KV_TRY_VOID(
      apply_transport_options(proxy, network, vmess_text(object, "path").value_or(""), host));
  return proxy;
}

// --- URL-form links ---------------------------------------------------------------------------

struct UrlLink {
  // A view into the caller's line or a literal, so a UrlLink must not outlive the text it was
  // parsed from.
  std::string_view scheme;
  // User name and password are still percent-encoded here; each finish function decodes them
  // itself.
  url::Url url;
  LinkParams params;
  // Holds name, type, server and port after parse_url_link; the finish function adds the rest and
  // then moves it out.
  Proxy proxy;
  // The URL standard keeps no empty password: a password here is a non-empty one.
  bool has_password() const { return !url.password.empty(); }
};

// The spans refer to constant arrays at namespace scope, so they stay valid after the return.
// Unrecognised schemes get the trojan list, which means a new scheme needs its own branch here.
std::span<const std::string_view> accepted_parameters(std::string_view scheme) {
  if (scheme == "vless") return kVlessParameters;
  if (scheme == "tuic") return kTuicParameters;
  if (scheme == "hy2" || scheme == "hysteria2") return kHy2Parameters;
  return kTrojanParameters;  // trojan and ss
}

bool is_hy2(std::string_view scheme) { return scheme == "hy2" || scheme == "hysteria2"; }

// An IPv6 host is written in brackets in a URL, while the server field takes the bare address:
// "[::1]" becomes "::1".
std::string_view strip_brackets(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return host;
}

// Does the work common to the URL-form schemes and leaves credentials and parameter values to the
// finish functions.
Result<UrlLink, CoreError> parse_url_link(std::string_view line, std::string_view scheme) {
  auto parsed = url::parse_url(line);
  if (!parsed) return refuse(kInvalidUri);
  UrlLink link{scheme, std::move(*parsed), {}, Proxy::object()};
  const url::Url& u = link.url;

  if (!u.host || u.host->empty()) return refuse(kMissingHost);
  const std::string server(strip_brackets(*u.host));

  std::uint64_t port = 0;
  if (u.port && *u.port != 0) {
    port = *u.port;
  } else if (!u.port && is_hy2(scheme)) {
    port = 443;
  } else {
    return refuse(kInvalidPort);
  }

  // A lone "/" is tolerated because it carries no information. A longer path is refused, as the
  // transport path is read from the query.
  if (!u.path.empty() && u.path != "/") return refuse(kPathNotInQuery);
  const std::optional<std::string_view> query =
      u.query ? std::optional<std::string_view>(*u.query) : std::nullopt;
  link.params = KV_TRY(parse_link_query(query, accepted_parameters(scheme)));

  // A link without a fragment is named after its scheme, for example "trojan". A fragment with
  // broken percent-encoding fails the whole link.
  const std::string name =
      u.fragment ? KV_TRY(percent_decode_strict(*u.fragment)) : std::string(scheme);
  link.proxy["name"] = name;
  // finish_hy2 later replaces this, so that "hy2" links also end up with the type "hysteria2".
  link.proxy["type"] = scheme;
  link.proxy["server"] = server;
  link.proxy["port"] = port;
  return link;
}

// Brings both credential spellings to one "cipher:password" text, so the split and the emptiness
// checks exist once.
Result<Proxy, CoreError> finish_ss(UrlLink link) {
  if (!link.params.empty()) return refuse(kSsParameters);
  std::string credentials;
  if (link.has_password()) {
    credentials = KV_TRY(percent_decode_strict(link.url.username)) + ":" +
                  KV_TRY(percent_decode_strict(link.url.password));
  } else {
    // Percent-decoding comes first because the padding '=' of a Base64 user name may arrive as
    // %3D, which is not Base64 text.
    credentials = KV_TRY(decode_base64_text(KV_TRY(percent_decode_strict(link.url.username))));
  }
  // The first colon separates, so a password may contain more of them: "aes-128-gcm:a:b" gives the
  // password "a:b". A colon at either end means an empty cipher or password.
  const std::size_t colon = credentials.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == credentials.size()) {
    return refuse(kSsCredentials);
  }
  link.proxy["cipher"] = credentials.substr(0, colon);
  link.proxy["password"] = credentials.substr(colon + 1);
  // The explicit move matters: a member of a local object is not moved implicitly on return and
  // would be copied.
  return std::move(link.proxy);
}

// A REALITY public key: URL-safe Base64 of 32 bytes, unpadded or canonically padded.
Result<std::string, CoreError> reality_public_key(std::string_view pbk) {
  // 32 bytes encode to 43 characters, or 44 with one '='. Both spellings are tried, and the key is
  // written back unpadded so that the config sees a single form. Undecodable text and a wrong
  // length get different messages.
  auto key = text::decode_base64(pbk, text::Base64Variant::UrlSafeNoPad);
  if (!key) key = text::decode_base64(pbk, text::Base64Variant::UrlSafe);
  if (!key) return refuse(kRealityPbk);
  if (key->size() != 32) return refuse(kRealityPbkLength);
  return text::encode_base64(*key, text::Base64Variant::UrlSafeNoPad);
}

// Takes up to 8 bytes in hex, two digits per byte: "ab12" passes, "abc" does not. Empty passes as
// well, and add_reality then leaves `short-id` out.
bool is_reality_short_id(std::string_view sid) {
  return sid.size() <= 16 && sid.size() % 2 == 0 &&
         std::all_of(sid.begin(), sid.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

Result<void, CoreError> add_reality(UrlLink& link) {
  const LinkParams& params = link.params;
  const auto pbk = set_value(params, "pbk");
  if (!pbk) return refuse(kRealityMissingPbk);
  // An empty `spx=` is let through, since it asks for nothing.
  if (set_value(params, "spx")) return refuse(kRealitySpx);
  const std::string public_key = KV_TRY(reality_public_key(*pbk));
  const std::string_view sid = value_or_empty(params, "sid");
  if (!is_reality_short_id(sid)) return refuse(kRealitySid);
  // Set here so that finish_tls_link finds the key and does not overwrite it with false, as the
  // security mode is not "tls".
  link.proxy["tls"] = true;
  Proxy options = {{"public-key", public_key}};
  if (!sid.empty()) options["short-id"] = std::string(sid);
  link.proxy["reality-opts"] = std::move(options);
  return {};
}

// Names given twice under different spellings must match as raw text. `allowInsecure=1` with
// `skip-cert-verify=0` conflicts, and so does an empty value next to a filled one. This has to
// precede the lookups in finish_tls_link, which take the first filled alias and would hide a
// disagreement.
Result<void, CoreError> check_aliases(const LinkParams& params) {
  auto conflict = [&](std::string_view a, std::string_view b) {
    return present(params, a) && present(params, b) &&
           value_or_empty(params, a) != value_or_empty(params, b);
  };
  if (conflict("sni", "peer") || conflict("allowInsecure", "skip-cert-verify")) {
    return refuse(kAliasConflict);
  }
  return {};
}

// Applies the vless rules that tie parameters to the security mode, and writes `flow` once they
// hold.
Result<void, CoreError> check_vless_flow(UrlLink& link) {
  const LinkParams& params = link.params;
  const std::string_view security = value_or_empty(params, "security");
  // Presence alone counts, so even an empty `sid=` is refused outside REALITY.
  if (security != "reality" &&
      (present(params, "pbk") || present(params, "sid") || present(params, "spx"))) {
    return refuse(kRealityOnly);
  }
  const auto flow = set_value(params, "flow");
  if (security != "reality" && security != "tls" && (flow || present(params, "fp"))) {
    return refuse(kFlowNeedsTls);
  }
  if (!flow) return {};
  const auto network = set_value(params, "type");
  // An absent or empty `type` counts as TCP. This runs before the flow name is looked at, so an
  // unknown flow over ws is reported as a transport problem.
  if (network && *network != "tcp") return refuse(kVisionTcpOnly);
  if (*flow != "xtls-rprx-vision") return refuse(kUnsupportedFlow);
  link.proxy["flow"] = "xtls-rprx-vision";
  return {};
}

// Security, server name and transport of trojan and vless links.
Result<Proxy, CoreError> finish_tls_link(UrlLink link) {
  // A reference into `link`, as are the views taken from it below; `link` must therefore stay in
  // place until the proxy is moved out at the end.
  const LinkParams& params = link.params;
  const bool vless = link.scheme == "vless";
  KV_TRY_VOID(check_aliases(params));
  if (vless) KV_TRY_VOID(check_vless_flow(link));

  const auto security = set_value(params, "security");
  // Absent, "none" and "tls" pass without further work. REALITY is open to vless alone, and
  // finish_trojan has already narrowed trojan to TLS.
  if (security && *security != "none" && *security != "tls") {
    if (!vless || *security != "reality") return refuse(kUnsupportedSecurity);
    KV_TRY_VOID(add_reality(link));
  }
  if (vless) {
    // vless gets an explicit true or false unless add_reality has set the key. A trojan proxy is
    // given no `tls` key at all.
    if (!link.proxy.contains("tls")) link.proxy["tls"] = security && *security == "tls";
    if (const auto fp = set_value(params, "fp")) link.proxy["client-fingerprint"] = *fp;
  }

  auto server_name = set_value(params, "sni");
  // check_aliases has ensured that the two agree when both are present, so the order decides
  // nothing but which one is read.
  if (!server_name) server_name = set_value(params, "peer");
  if (server_name) {
    // The name is stored under both keys, as add_server_name does for hy2 and tuic.
    link.proxy["sni"] = *server_name;
    link.proxy["servername"] = *server_name;
  }

  auto insecure = set_value(params, "allowInsecure");
  if (!insecure) insecure = set_value(params, "skip-cert-verify");
  if (insecure) {
    const auto flag = parse_bool_text(*insecure);
    if (!flag) return refuse(kInvalidCertCheck);
    link.proxy["skip-cert-verify"] = *flag;
  }

  const std::string_view network = value_or_empty(params, "type");
  const bool grpc = network == "grpc";
  // A service name on another network would have no effect, so it is refused instead of dropped;
  // the gRPC test below does the same for host and path.
  if (!grpc && set_value(params, "serviceName")) return refuse(kServiceNameGrpcOnly);
  if (grpc && (set_value(params, "host") || set_value(params, "path"))) {
    return refuse(kGrpcHostPath);
  }
  // The third argument has two meanings: the service name for gRPC, the path otherwise. An absent
  // `type` is passed on as an empty network name, not as "tcp".
  KV_TRY_VOID(apply_transport_options(
      link.proxy, network, value_or_empty(params, grpc ? "serviceName" : "path"),
      value_or_empty(params, "host")));
  return std::move(link.proxy);
}

Result<Proxy, CoreError> finish_trojan(UrlLink link) {
  // Checked by presence, so even `flow=` is refused.
  if (present(link.params, "encryption") || present(link.params, "flow")) {
    return refuse(kTrojanEncryption);
  }
  if (link.has_password()) return refuse(kTrojanColon);
  const std::string password = KV_TRY(percent_decode_strict(link.url.username));
  if (password.empty()) return refuse(kTrojanPassword);
  link.proxy["password"] = password;
  const auto security = set_value(link.params, "security");
  // Stricter than the shared code that follows, which would let "none" through.
  if (security && *security != "tls") return refuse(kTrojanTls);
  return finish_tls_link(std::move(link));
}

Result<Proxy, CoreError> finish_vless(UrlLink link) {
  const std::string uuid = KV_TRY(percent_decode_strict(link.url.username));
  // The id is the whole user info, so a password part makes the link invalid even if the id itself
  // is well formed.
  if (link.has_password() || !is_uuid_text(uuid)) return refuse(kVlessUuid);
  const auto encryption = set_value(link.params, "encryption");
  // Absent, empty and "none" are equal here, and nothing is written to the proxy for them.
  if (encryption && *encryption != "none") return refuse(kVlessEncryption);
  link.proxy["uuid"] = uuid;
  return finish_tls_link(std::move(link));
}

void add_server_name(UrlLink& link) {
  if (const auto sni = set_value(link.params, "sni")) {
    link.proxy["sni"] = *sni;
    link.proxy["servername"] = *sni;
  }
}

Result<Proxy, CoreError> finish_hy2(UrlLink link) {
  const LinkParams& params = link.params;
  std::string auth = KV_TRY(percent_decode_strict(link.url.username));
  if (link.has_password()) auth += ":" + KV_TRY(percent_decode_strict(link.url.password));
  if (auth.empty()) return refuse(kHy2Password);
  link.proxy["type"] = "hysteria2";
  link.proxy["password"] = auth;
  add_server_name(link);

  if (const auto insecure = set_value(params, "insecure")) {
    const auto flag = parse_bool_text(*insecure);
    if (!flag) return refuse(kInvalidCertCheck);
    link.proxy["skip-cert-verify"] = *flag;
  }

  // Both values count as absent when empty. The branches below allow either neither of them or
  // "salamander" with its password; a password alone is refused because it would not be used.
  const auto obfs = set_value(params, "obfs");
  const auto obfs_password = set_value(params, "obfs-password");
  if (obfs && *obfs == "salamander") {
    if (!obfs_password) return refuse(kHy2ObfsPassword);
    link.proxy["obfs"] = "salamander";
    link.proxy["obfs-password"] = *obfs_password;
  } else if (obfs) {
    return refuse(kHy2Obfs);
  } else if (obfs_password) {
    return refuse(kHy2ObfsNeeded);
  }
  // Refused even when empty: dropping a pin would leave the connection checked less strictly than
  // the link asks for.
  if (present(params, "pinSHA256")) return refuse(kHy2Pin);
  return std::move(link.proxy);
}

// "alpn": comma-separated names, each trimmed, empty ones dropped.
Result<void, CoreError> add_tuic_alpn(UrlLink& link) {
  const auto alpn = set_value(link.params, "alpn");
  if (!alpn) return {};
  Proxy names = Proxy::array();
  std::string_view rest = *alpn;
  while (true) {
    const std::size_t comma = rest.find(',');
    // For the last piece `comma` is npos, and substr then takes the whole remainder. "h3, ,h2"
    // gives ["h3", "h2"].
    const std::string_view piece = text::trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) names.push_back(std::string(piece));
    // Has to come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would not end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Reached by a value such as ",", which is filled in but names no protocol. An empty `alpn=` has
  // already returned above without an error.
  if (names.empty()) return refuse(kTuicAlpn);
  link.proxy["alpn"] = std::move(names);
  return {};
}

// "insecure", "allow_insecure" and "allowInsecure" must each be a boolean and agree.
Result<void, CoreError> add_tuic_cert_check(UrlLink& link) {
  // Holds the flag from the first spelling found. Later ones are compared by parsed value rather
  // than by text, unlike in check_aliases, so different spellings of the same boolean can stand
  // together.
  std::optional<bool> agreed;
  for (std::string_view name : {"insecure", "allow_insecure", "allowInsecure"}) {
    if (!present(link.params, name)) continue;
    // Presence is enough to get here, so an empty value goes to parse_bool_text too instead of
    // being skipped as in finish_hy2.
    const auto flag = parse_bool_text(value_or_empty(link.params, name));
    if (!flag) return refuse(kInvalidCertCheck);
    if (agreed && *agreed != *flag) return refuse(kCertAliasConflict);
    agreed = flag;
  }
  if (agreed) link.proxy["skip-cert-verify"] = *agreed;
  return {};
}

Result<Proxy, CoreError> finish_tuic(UrlLink link) {
  const LinkParams& params = link.params;
  const std::string user = KV_TRY(percent_decode_strict(link.url.username));
  std::string uuid;
  std::string password;
  if (link.has_password()) {
    uuid = user;
    password = KV_TRY(percent_decode_strict(link.url.password));
  } else {
    // An escaped colon keeps both parts in the user name, so "id%3Apw" is split here after
    // decoding. The first colon separates, and later ones belong to the password.
    const std::size_t colon = user.find(':');
    if (colon == std::string::npos) return refuse(kTuicPassword);
    uuid = user.substr(0, colon);
    password = user.substr(colon + 1);
  }
  if (!is_uuid_text(uuid)) return refuse(kTuicUuid);
  // Needed for the escaped form, where "id%3A" leaves nothing after the colon.
  if (password.empty()) return refuse(kTuicEmptyPassword);
  link.proxy["uuid"] = uuid;
  link.proxy["password"] = password;
  add_server_name(link);

  // Left out of the proxy when absent or empty, so no default is chosen here. `udp_relay_mode` is
  // handled the same way.
  if (const auto congestion = set_value(params, "congestion_control")) {
    if (*congestion != "bbr" && *congestion != "cubic") return refuse(kTuicCongestion);
    link.proxy["congestion-controller"] = *congestion;
  }
  if (const auto relay = set_value(params, "udp_relay_mode")) {
    if (*relay != "native" && *relay != "quic") return refuse(kTuicRelayMode);
    link.proxy["udp-relay-mode"] = *relay;
  }
  KV_TRY_VOID(add_tuic_alpn(link));
  KV_TRY_VOID(add_tuic_cert_check(link));
  return std::move(link.proxy);
}

Result<Proxy, CoreError> parse_url_form(std::string_view line, std::string_view scheme) {
  UrlLink link = KV_TRY(parse_url_link(line, scheme));
  if (scheme == "ss") return finish_ss(std::move(link));
  if (scheme == "trojan") return finish_trojan(std::move(link));
  if (scheme == "vless") return finish_vless(std::move(link));
  if (scheme == "tuic") return finish_tuic(std::move(link));
  // The final return takes whatever is left, so callers must pass only the schemes named above or
  // the two hy2 spellings.
  return finish_hy2(std::move(link));
}

// "ss" is in URL form when an at sign stands before the fragment; otherwise the whole
// authority is Base64 of "cipher:password@server:port".
Result<Proxy, CoreError> parse_ss(std::string_view line, std::string_view rest) {
  const std::size_t hash = rest.find('#');
  const std::string_view authority = rest.substr(0, hash);
  // The search stops at the '#', so an at sign in the node name does not make a Base64 link look
  // like a URL.
  if (authority.find('@') != std::string_view::npos) return parse_url_form(line, "ss");
  const std::string decoded = KV_TRY(decode_base64_text(authority));
  const std::string_view fragment =
      hash == std::string_view::npos ? std::string_view() : rest.substr(hash + 1);
  const std::string rebuilt = "ss://" + decoded + "#" + std::string(fragment);
  return parse_url_form(rebuilt, "ss");
}

}  // namespace

Result<Proxy, CoreError> parse_share_link(std::string_view line) {
  const std::size_t separator = line.find("://");
  if (separator == std::string_view::npos) return refuse(kNotShareLink);
  const std::string_view scheme = line.substr(0, separator);
  const std::string_view rest = line.substr(separator + 3);
  // parse_ss needs both texts: the remainder to tell the two forms apart, and the full line to
  // pass on when it is already a URL.
  if (scheme == "ss") return parse_ss(line, rest);
  if (scheme == "vmess") return parse_vmess(rest);
  if (scheme == "trojan" || scheme == "vless" || scheme == "hy2" || scheme == "hysteria2" ||
      scheme == "tuic") {
    return parse_url_form(line, scheme);
  }
  return refuse(kUnsupportedScheme);
}

}  // namespace korvalen::import
