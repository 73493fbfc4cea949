#include "korvalen/convert/proxy_conversion.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvalen/convert/json_values.h"
#include "korvalen/convert/node_checks.h"
#include "korvalen/convert/transport_tls.h"

namespace korvalen::convert {
namespace {

using Json = nlohmann::json;
using std::string_view_literals::operator""sv;

// Options of each type that the sing-box outbound has no equivalent for, in checking order.
constexpr std::array<std::string_view, 3> kRefusedSs{"plugin", "plugin-opts", "client-fingerprint"};
constexpr std::array<std::string_view, 3> kRefusedVmess{"global-padding", "authenticated-length",
                                                        "encryption"};
constexpr std::array<std::string_view, 2> kRefusedVless{"flow", "encryption"};
constexpr std::array<std::string_view, 4> kRefusedTrojan{"ss-opts", "grpc-opts", "encryption",
                                                         "flow"};
constexpr std::array<std::string_view, 1> kRefusedHttp{"headers"};
constexpr std::array<std::string_view, 7> kRefusedTuic{"token",
                                                       "ip",
                                                       "disable-sni",
                                                       "fast-open",
                                                       "max-open-streams",
                                                       "max-udp-relay-packet-size",
                                                       "request-timeout"};
constexpr std::array<std::string_view, 7> kRefusedHysteria2{
    "obfs", "obfs-password", "ports", "hop-interval", "cwnd", "udp-mtu", "sni-guard"};

constexpr std::array<std::string_view, 4> kRefusedWithoutTls{"client-fingerprint", "fingerprint",
                                                             "ech-opts", "reality-opts"};
constexpr std::array<std::string_view, 13> kRefusedWithTls{
    "name-cert-verify", "fingerprint",        "certificate", "private-key",     "ca",
    "ca-str",           "client-fingerprint", "ech-opts",    "shadow-tls-opts", "restls-opts",
    "jls-opts",         "tlsmirror-opts",     "reality-opts"};

constexpr std::array<std::string_view, 3> kUdpOverTcpMethods{"aes-128-gcm", "aes-256-gcm",
                                                             "chacha20-ietf-poly1305"};

std::span<const std::string_view> refused_keys_of_type(std::string_view type) {
  if (type == "ss") return kRefusedSs;
  if (type == "vmess") return kRefusedVmess;
  if (type == "vless") return kRefusedVless;
  if (type == "trojan") return kRefusedTrojan;
  if (type == "http") return kRefusedHttp;
  if (type == "tuic") return kRefusedTuic;
  if (type == "hysteria2") return kRefusedHysteria2;
  return {};
}

// Null, false and empty values are what leaving the option out means.
bool is_set(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return true;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;
}

// The extra key's value, with null read as absent.
const Json* present_extra(const ClashProxy& proxy, std::string_view key) {
  const Json* value = extra_value(proxy.extra, key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

Result<void, ConvertError> check_refused_keys(const ClashProxy& proxy,
                                              std::span<const std::string_view> keys) {
  for (const std::string_view key : keys) {
    const Json* value = extra_value(proxy.extra, key);
    if (value == nullptr || !is_set(*value)) continue;
    if (key == "encryption" && value->is_string() &&
        value->get_ref<const std::string&>() == "none") {
      continue;
    }
    return unexpected(node_field_refusal(proxy, key));
  }
  return {};
}

Result<void, ConvertError> check_udp_over_tcp_version(const ClashProxy& proxy) {
  if (proxy.type != "ss") return {};
  const Json* version = present_extra(proxy, "udp-over-tcp-version");
  if (version == nullptr || (version->is_number_unsigned() && version->get<std::uint64_t>() == 2)) {
    return {};
  }
  return unexpected(node_field_refusal(proxy, "udp-over-tcp-version"));
}

// A text of the record, or `fallback` when it is absent.
std::string_view text_or(const std::optional<std::string>& text, std::string_view fallback) {
  return text ? std::string_view(*text) : fallback;
}

void put_credentials(OutboundObject& outbound, const ClashProxy& proxy) {
  if (proxy.username) outbound.set("username", std::string_view(*proxy.username));
  if (proxy.password) outbound.set("password", std::string_view(*proxy.password));
}

Result<void, ConvertError> put_shadowsocks(OutboundObject& outbound, const ClashProxy& proxy) {
  bool udp_over_tcp = false;
  if (const Json* value = present_extra(proxy, "udp-over-tcp")) {
    if (!value->is_boolean()) return unexpected(node_field_refusal(proxy, "udp-over-tcp"));
    udp_over_tcp = value->get<bool>();
  }
  const std::string_view method = text_or(proxy.cipher, default_shadowsocks_method());
  const bool method_has_uot = std::find(kUdpOverTcpMethods.begin(), kUdpOverTcpMethods.end(),
                                        method) != kUdpOverTcpMethods.end();
  if (method_has_uot) {
    outbound.set("udp_over_tcp", udp_over_tcp);
  } else if (udp_over_tcp) {
    return unexpected(node_field_refusal(proxy, "udp-over-tcp"));
  }
  outbound.set("method", method);
  outbound.set("password", text_or(proxy.password, ""));
  return {};
}

Result<void, ConvertError> put_tuic(OutboundObject& outbound, const ClashProxy& proxy) {
  if (!proxy.uuid || proxy.uuid->empty()) return unexpected(node_field_refusal(proxy, "uuid"));
  outbound.set("uuid", std::string_view(*proxy.uuid));
  if (proxy.password && !proxy.password->empty()) {
    outbound.set("password", std::string_view(*proxy.password));
  }
  const auto text_of = [](const Json* value) -> std::optional<std::string_view> {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get_ref<const std::string&>();
  };
  if (const Json* value = present_extra(proxy, "congestion-controller")) {
    const auto control = tuic_congestion_control(text_of(value));
    if (!control) return unexpected(node_field_refusal(proxy, "congestion-controller"));
    outbound.set("congestion_control", *control);
  }
  if (const Json* value = present_extra(proxy, "udp-relay-mode")) {
    const auto mode = tuic_udp_relay_mode(text_of(value));
    if (!mode) return unexpected(node_field_refusal(proxy, "udp-relay-mode"));
    outbound.set("udp_relay_mode", *mode);
  }
  if (const Json* value = present_extra(proxy, "reduce-rtt")) {
    if (!value->is_boolean()) return unexpected(node_field_refusal(proxy, "reduce-rtt"));
    if (value->get<bool>()) outbound.set("zero_rtt_handshake", true);
  }
  if (const Json* value = present_extra(proxy, "heartbeat-interval")) {
    if (!value->is_number_unsigned() || value->get<std::uint64_t>() == 0) {
      return unexpected(node_field_refusal(proxy, "heartbeat-interval"));
    }
    outbound.set("heartbeat", std::to_string(value->get<std::uint64_t>()) + "ms");
  }
  return {};
}

Result<void, ConvertError> put_hysteria2(OutboundObject& outbound, const ClashProxy& proxy) {
  outbound.set("password", text_or(proxy.password, ""));
  if (const auto up = KV_TRY(bandwidth_mbps(proxy, "up"))) outbound.set("up_mbps", *up);
  if (const auto down = KV_TRY(bandwidth_mbps(proxy, "down"))) outbound.set("down_mbps", *down);
  return {};
}

// The outbound of the proxy's type, without the shared "network" restriction.
Result<OutboundObject, ConvertError> protocol_outbound(const ClashProxy& proxy,
                                                       std::optional<Json> transport,
                                                       std::optional<OutboundObject> tls) {
  OutboundObject outbound;
  outbound.set("tag", std::string_view(proxy.name));
  outbound.set("server", std::string_view(proxy.server));
  outbound.set("server_port", std::uint64_t{proxy.port});
  const std::string& type = proxy.type;
  if (type == "ss") {
    outbound.set("type", "shadowsocks"sv);
    KV_TRY_VOID(put_shadowsocks(outbound, proxy));
  } else if (type == "socks5") {
    outbound.set("type", "socks"sv);
    outbound.set("version", "5"sv);
    put_credentials(outbound, proxy);
  } else if (type == "http") {
    outbound.set("type", "http"sv);
    put_credentials(outbound, proxy);
  } else if (type == "vmess") {
    outbound.set("type", "vmess"sv);
    outbound.set("uuid", text_or(proxy.uuid, ""));
    outbound.set("security", text_or(proxy.cipher, default_vmess_security()));
    outbound.set("alter_id", proxy.alter_id_camel.value_or(proxy.alter_id.value_or(0)));
  } else if (type == "vless") {
    outbound.set("type", "vless"sv);
    outbound.set("uuid", text_or(proxy.uuid, ""));
  } else if (type == "trojan") {
    outbound.set("type", "trojan"sv);
    outbound.set("password", text_or(proxy.password, ""));
  } else if (type == "tuic") {
    outbound.set("type", "tuic"sv);
    KV_TRY_VOID(put_tuic(outbound, proxy));
  } else if (type == "hysteria2") {
    outbound.set("type", "hysteria2"sv);
    KV_TRY_VOID(put_hysteria2(outbound, proxy));
  } else {
    return unexpected(ConvertError::unsupported_proxy_type(type));
  }
  if (transport) outbound.set("transport", std::move(*transport));
  if (tls) outbound.set("tls", std::make_unique<OutboundObject>(std::move(*tls)));
  return outbound;
}

}  // namespace

Result<OutboundObject, ConvertError> convert_proxy(const ClashProxy& proxy) {
  std::optional<Json> transport = KV_TRY(build_ws_transport(proxy));
  const TlsMode mode = KV_TRY(tls_mode(proxy));
  if (const Json* dialer = extra_value(proxy.extra, "dialer-proxy"); dialer && is_set(*dialer)) {
    return unexpected(node_field_refusal(proxy, "dialer-proxy"));
  }
  KV_TRY_VOID(check_multiplex(proxy));
  KV_TRY_VOID(check_refused_keys(proxy, refused_keys_of_type(proxy.type)));
  KV_TRY_VOID(check_refused_keys(
      proxy, mode == TlsMode::On ? std::span<const std::string_view>(kRefusedWithTls)
                                 : std::span<const std::string_view>(kRefusedWithoutTls)));
  KV_TRY_VOID(check_udp_over_tcp_version(proxy));
  const std::vector<std::string> alpn = KV_TRY(read_alpn(proxy, mode));
  std::optional<OutboundObject> tls;
  if (mode == TlsMode::On) {
    tls = build_tls_options(proxy, transport ? &*transport : nullptr, alpn);
  }
  OutboundObject outbound = KV_TRY(protocol_outbound(proxy, std::move(transport), std::move(tls)));
  if (proxy.udp == false && proxy.type != "http") outbound.set("network", "tcp"sv);
  return outbound;
}

}  // namespace korvalen::convert
