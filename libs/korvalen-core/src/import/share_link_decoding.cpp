/*
 * Turns the pieces of a share link into checked text, query parameters and transport options for a
 * proxy entry. The functions keep no state and report failure through a result, so a caller can
 * chain them in the order its link format needs. Failure messages made here pass through
 * share_link_error, which puts them in one fixed frame; share_link_reason takes that frame off
 * again, so that a caller can quote the bare reason inside a longer message without framing it
 * twice. Input that cannot be decoded is refused, not repaired.
 */
#include "korvalen/import/share_link_decoding.h"

#include <algorithm>
#include <array>

#include "korvalen/text/base64.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/utf8.h"

namespace korvalen::import {

using store::CoreError;
using text::Bilingual;

namespace {

// Both texts must hold a "{}": share_link_reason looks for the first one to tell what stands
// before the reason from what stands after it.
constexpr Bilingual kFrame{
    "Share subscription: {} (supported: ss/vmess/trojan/vless/hy2/tuic; TCP/WS/gRPC per "
    "protocol; unsupported parameters are not ignored)",
    "分享订阅：{}（支持 ss/vmess/trojan/vless/hy2/tuic；TCP/WS/gRPC "
    "仅限对应协议；不支持的参数不会被忽略）"};

constexpr Bilingual kInvalidBase64{"invalid Base64 encoding", "无效 Base64 编码"};
constexpr Bilingual kBase64NotUtf8{"Base64 payload is not valid UTF-8", "Base64 内容不是 UTF-8"};
constexpr Bilingual kInvalidEscape{"invalid URL escape sequence", "无效 URL 转义"};
constexpr Bilingual kInvalidUtf8Escape{"invalid UTF-8 escape sequence", "无效 UTF-8 转义"};
constexpr Bilingual kUnsupportedParameter{"protocol parameter {} is not supported",
                                          "该协议参数 {} 暂不支持"};
constexpr Bilingual kUnknownParameter{"unknown query parameter", "未知查询参数"};
constexpr Bilingual kDuplicateParameter{"duplicate URI query parameter", "重复的 URI 查询参数"};
constexpr Bilingual kTcpObfuscation{"TCP carries unsupported Host/path obfuscation",
                                    "TCP 携带未支持的 Host/path 伪装"};
constexpr Bilingual kUnsupportedTransport{"unsupported transport type", "传输类型暂不支持"};

// Parameter names that an unaccepted-parameter message may name; any other name is described,
// so that a message never repeats arbitrary text from a link.
constexpr std::array<std::string_view, 3> kNameableParameters = {"type", "zero_rtt",
                                                                 "unknownParam"};

CoreError framed(const Bilingual& message) { return share_link_error(text::pick(message)); }

bool is_ascii_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Gives -1 for anything that is no hex digit, so a caller must check before it uses the value in a
// sum.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hex_digit(char c) { return hex_value(c) >= 0; }

// Must run before percent decoding: "a+b%2Bc" becomes "a b%2Bc" and then "a b+c". The other way
// round, the escaped plus would turn into a space too.
std::string plus_as_space(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '+', ' ');
  return out;
}

}  // namespace

CoreError share_link_error(std::string_view message) {
  return CoreError::network(text::format(kFrame, {message}));
}

// Undoes share_link_error by cutting the kind prefix and both halves of the frame. An error of
// another kind, or one whose text does not match the frame picked now, comes back whole.
std::string share_link_reason(const CoreError& error) {
  std::string shown = error.to_string();
  if (error.kind() != CoreError::Kind::Network) return shown;
  constexpr std::string_view kKind = "network: ";
  const std::string frame = text::pick(kFrame);
  const std::size_t hole = frame.find("{}");
  const std::string_view before = std::string_view(frame).substr(0, hole);
  const std::string_view after = std::string_view(frame).substr(hole + 2);
  std::string_view inner = shown;
  if (!inner.starts_with(kKind)) return shown;
  inner.remove_prefix(kKind.size());
  // The size test matters because the two halves could overlap in a short text; the length
  // computed below would then wrap round.
  if (!inner.starts_with(before) || !inner.ends_with(after) ||
      inner.size() < before.size() + after.size()) {
    return shown;
  }
  return std::string(inner.substr(before.size(), inner.size() - before.size() - after.size()));
}

// White space goes first, so Base64 wrapped over several lines reads as one run.
Result<std::string, CoreError> decode_base64_text(std::string_view input) {
  std::string compact;
  compact.reserve(input.size());
  for (char c : input) {
    if (!is_ascii_white_space(c)) compact.push_back(c);
  }
  constexpr text::Base64Variant kOrder[] = {
      text::Base64Variant::Standard, text::Base64Variant::StandardNoPad,
      text::Base64Variant::UrlSafe, text::Base64Variant::UrlSafeNoPad};
  for (text::Base64Variant variant : kOrder) {
    auto decoded = text::decode_base64(compact, variant);
    if (!decoded) continue;
    // The first variant that decodes settles the result. The alphabets differ only in "+/" against
    // "-_", so another variant would not give other bytes.
    if (!text::is_valid_utf8(*decoded)) return unexpected(framed(kBase64NotUtf8));
    return std::move(decoded).value();
  }
  return unexpected(framed(kInvalidBase64));
}

// Leaves '+' as it is. UTF-8 is checked on the whole output, since one character may span several
// escapes, as in "%E4%BD%A0".
Result<std::string, CoreError> percent_decode_strict(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] != '%') {
      out.push_back(input[i]);
      continue;
    }
    // Two characters must follow the '%': "%4" is refused, while "%41" gives 4 * 16 + 1 = 65, an
    // 'A'.
    if (i + 2 >= input.size() || !is_hex_digit(input[i + 1]) || !is_hex_digit(input[i + 2])) {
      return unexpected(framed(kInvalidEscape));
    }
    out.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
    i += 2;
  }
  if (!text::is_valid_utf8(out)) return unexpected(framed(kInvalidUtf8Escape));
  return out;
}

// An absent or empty query gives no parameters, and empty pieces are skipped: "a=1&&b" yields a as
// "1" and b as an empty value. One bad piece fails the whole query.
Result<LinkParams, CoreError> parse_link_query(std::optional<std::string_view> query,
                                               std::span<const std::string_view> accepted) {
  LinkParams params;
  if (!query || query->empty()) return params;
  std::string_view rest = *query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;

    // The cut is made at the first '=' and before decoding, so "path=a=b" keeps "a=b", and an
    // escaped "%26" or "%3D" cannot split anything.
    const std::size_t eq = piece.find('=');
    const std::string_view raw_name = piece.substr(0, eq);
    const std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    std::string name = KV_TRY(percent_decode_strict(plus_as_space(raw_name)));
    std::string value = KV_TRY(percent_decode_strict(plus_as_space(raw_value)));

    // Names are compared after decoding and with their case, so "%74ype" counts as "type" but
    // "Type" does not.
    if (std::find(accepted.begin(), accepted.end(), name) == accepted.end()) {
      const bool nameable = std::find(kNameableParameters.begin(), kNameableParameters.end(),
                                      name) != kNameableParameters.end();
      const std::string described = nameable ? name : text::pick(kUnknownParameter);
      return unexpected(share_link_error(text::format(kUnsupportedParameter, {described})));
    }
    if (params.contains(name)) return unexpected(framed(kDuplicateParameter));
    params.emplace(std::move(name), std::move(value));
  }
  return params;
}

// Takes 32 hex digits, bare or with dashes at 8, 13, 18 and 23. A dash anywhere else leaves fewer
// than 32 digits, which the final count refuses.
bool is_uuid_text(std::string_view text) {
  if (text.size() != 36 && text.size() != 32) return false;
  if (text.size() == 36) {
    for (std::size_t dash : {8u, 13u, 18u, 23u}) {
      if (text[dash] != '-') return false;
    }
  }
  std::size_t digits = 0;
  for (char c : text) {
    if (c == '-') continue;
    if (!is_hex_digit(c)) return false;
    ++digits;
  }
  return digits == 32;
}

// No value means the text is neither form, which a caller can tell from false. Case counts, so
// "True" has no value.
std::optional<bool> parse_bool_text(std::string_view text) {
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return std::nullopt;
}

// Changes the proxy only on success; a refused transport leaves it as it was. For TCP nothing is
// written.
Result<void, CoreError> apply_transport_options(nlohmann::json& proxy, std::string_view network,
                                                std::string_view path, std::string_view host) {
  if (network.empty() || network == "tcp") {
    if (!path.empty() || !host.empty()) return unexpected(framed(kTcpObfuscation));
    return {};
  }
  if (network == "ws") {
    nlohmann::json options = nlohmann::json::object();
    options["path"] = path.empty() ? std::string("/") : std::string(path);
    // The nested braces build a JSON object with one pair, not an array. Without a host the key is
    // left out altogether.
    if (!host.empty()) options["headers"] = {{"Host", std::string(host)}};
    proxy["network"] = "ws";
    proxy["ws-opts"] = std::move(options);
    return {};
  }
  if (network == "grpc") {
    proxy["network"] = "grpc";
    // For gRPC the path argument carries the service name, and an empty one is written as it is.
    proxy["grpc-opts"] = {{"grpc-service-name", std::string(path)}};
    return {};
  }
  return unexpected(framed(kUnsupportedTransport));
}

}  // namespace korvalen::import
