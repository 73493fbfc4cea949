#include "singbox_schema.h"

#include <map>
#include <memory>
#include <string>

#include "singbox_decoding.h"

namespace korvalen::test_engine {
namespace {

using namespace singbox;

// The option types, as far as the client writes them.

const Check S = text();
const Check B = flag();
const Check D = duration();
const Check U8 = integer("uint8", 0, 0xFF);
const Check U16 = integer("uint16", 0, 0xFFFF);
const Check U32 = integer("uint32", 0, 0xFFFFFFFFu);
const Check I32 = integer("int32", INT32_MIN, INT32_MAX);
const Check INT = integer("int", INT64_MIN, INT64_MAX);
const Check LS = listable(S);
const Check LU16 = listable(U16);

// A DNS server's tag, or the server with options of its own.
Check domain_resolver() {
  return text_or(object({{"server", S},
                         {"strategy", S},
                         {"disable_cache", B},
                         {"rewrite_ttl", U32},
                         {"client_subnet", S}},
                        "option.DomainResolveOptions"));
}

Check removed_geo(const std::string& database) {
  return removed(database +
                 " database is deprecated in sing-box 1.8.0 and removed in sing-box 1.12.0");
}

Fields dial_fields() {
  return {{"detour", S},
          {"bind_interface", S},
          {"inet4_bind_address", S},
          {"inet6_bind_address", S},
          {"bind_address_no_port", B},
          {"protect_path", S},
          {"routing_mark", anything()},
          {"reuse_addr", B},
          {"netns", S},
          {"connect_timeout", D},
          {"tcp_fast_open", B},
          {"tcp_multi_path", B},
          {"disable_tcp_keep_alive", B},
          {"tcp_keep_alive", D},
          {"tcp_keep_alive_interval", D},
          {"udp_fragment", B},
          {"domain_resolver", domain_resolver()},
          {"network_strategy", S},
          {"network_type", LS},
          {"fallback_network_type", LS},
          {"fallback_delay", D},
          {"domain_strategy", S}};
}

Fields server_fields() { return {{"server", S}, {"server_port", U16}}; }

Check outbound_tls() {
  return object(
      {{"enabled", B},
       {"disable_sni", B},
       {"server_name", S},
       {"insecure", B},
       {"alpn", LS},
       {"min_version", S},
       {"max_version", S},
       {"cipher_suites", LS},
       {"curve_preferences", LS},
       {"certificate", LS},
       {"certificate_path", S},
       {"certificate_public_key_sha256", LS},
       {"client_certificate", LS},
       {"client_certificate_path", S},
       {"client_key", LS},
       {"client_key_path", S},
       {"fragment", B},
       {"fragment_fallback_delay", D},
       {"record_fragment", B},
       {"ech",
        object({{"enabled", B}, {"config", LS}, {"config_path", S}, {"query_server_name", S}},
               "option.OutboundECHOptions")},
       {"utls", object({{"enabled", B}, {"fingerprint", S}}, "option.OutboundUTLSOptions")},
       {"reality", object({{"enabled", B}, {"public_key", S}, {"short_id", S}},
                          "option.OutboundRealityOptions")}},
      "option.OutboundTLSOptions");
}

Check multiplex() {
  return object({{"enabled", B},
                 {"protocol", S},
                 {"max_connections", INT},
                 {"min_streams", INT},
                 {"max_streams", INT},
                 {"padding", B},
                 {"brutal", object({{"enabled", B}, {"up_mbps", INT}, {"down_mbps", INT}},
                                   "option.BrutalOptions")}},
                "option.OutboundMultiplexOptions");
}

Check transport() {
  const Check headers = map_of(LS);
  auto spec = std::make_shared<Typed>();
  spec->what = "transport";
  spec->types = {
      {"http",
       {{"type", S},
        {"host", LS},
        {"path", S},
        {"method", S},
        {"headers", headers},
        {"idle_timeout", D},
        {"ping_timeout", D}}},
      {"ws",
       {{"type", S},
        {"path", S},
        {"headers", headers},
        {"max_early_data", U32},
        {"early_data_header_name", S}}},
      {"quic", {{"type", S}}},
      {"grpc",
       {{"type", S},
        {"service_name", S},
        {"idle_timeout", D},
        {"ping_timeout", D},
        {"permit_without_stream", B}}},
      {"httpupgrade", {{"type", S}, {"host", S}, {"path", S}, {"headers", headers}}},
  };
  return typed(spec);
}

Check udp_over_tcp() {
  return flag_or(object({{"enabled", B}, {"version", U8}}, "option.UDPOverTCPOptions"));
}

Check outbound(SingBoxVersion version) {
  const Fields common = {{"type", S}, {"tag", S}};
  const Fields proxied = common + dial_fields() + server_fields();
  auto spec = std::make_shared<Typed>();
  spec->what = "outbound";
  spec->types = {
      {"direct", common + dial_fields()},
      {"selector", common + Fields{{"outbounds", list(S, "[]string")},
                                   {"default", S},
                                   {"interrupt_exist_connections", B}}},
      {"urltest", common + Fields{{"outbounds", list(S, "[]string")},
                                  {"url", S},
                                  {"interval", D},
                                  {"tolerance", U16},
                                  {"idle_timeout", D},
                                  {"interrupt_exist_connections", B}}},
      {"socks", proxied + Fields{{"version", S},
                                 {"username", S},
                                 {"password", S},
                                 {"network", S},
                                 {"udp_over_tcp", udp_over_tcp()}}},
      {"http", proxied + Fields{{"username", S},
                                {"password", S},
                                {"path", S},
                                {"headers", map_of(LS)},
                                {"tls", outbound_tls()}}},
      {"shadowsocks", proxied + Fields{{"method", S},
                                       {"password", S},
                                       {"plugin", S},
                                       {"plugin_opts", S},
                                       {"network", S},
                                       {"udp_over_tcp", udp_over_tcp()},
                                       {"multiplex", multiplex()}}},
      {"vmess", proxied + Fields{{"uuid", S},
                                 {"security", S},
                                 {"alter_id", INT},
                                 {"global_padding", B},
                                 {"authenticated_length", B},
                                 {"network", S},
                                 {"tls", outbound_tls()},
                                 {"packet_encoding", S},
                                 {"multiplex", multiplex()},
                                 {"transport", transport()}}},
      {"trojan", proxied + Fields{{"password", S},
                                  {"network", S},
                                  {"tls", outbound_tls()},
                                  {"multiplex", multiplex()},
                                  {"transport", transport()}}},
      {"vless", proxied + Fields{{"uuid", S},
                                 {"flow", S},
                                 {"network", S},
                                 {"tls", outbound_tls()},
                                 {"multiplex", multiplex()},
                                 {"transport", transport()},
                                 {"packet_encoding", S}}},
      {"hysteria2",
       proxied + Fields{{"server_ports", LS},
                        {"hop_interval", D},
                        {"up_mbps", INT},
                        {"down_mbps", INT},
                        {"obfs", object({{"type", S}, {"password", S}}, "option.Hysteria2Obfs")},
                        {"password", S},
                        {"network", S},
                        {"tls", outbound_tls()},
                        {"brutal_debug", B}}},
      {"tuic", proxied + Fields{{"uuid", S},
                                {"password", S},
                                {"congestion_control", S},
                                {"udp_relay_mode", S},
                                {"udp_over_stream", B},
                                {"zero_rtt_handshake", B},
                                {"heartbeat", D},
                                {"network", S},
                                {"tls", outbound_tls()}}},
  };
  spec->opaque = {"hysteria", "naive",  "ssh",       "shadowtls",
                  "tor",      "anytls", "wireguard", "tailscale"};
  // The special outbounds gave way to rule actions.
  if (version.major == 1 && version.minor < 13) {
    spec->types["block"] = common;
    spec->types["dns"] = common;
  }
  return typed(spec);
}

Check inbound() {
  const Fields listen = {{"listen", S},         {"listen_port", U16},
                         {"bind_interface", S}, {"routing_mark", anything()},
                         {"reuse_addr", B},     {"netns", S},
                         {"tcp_fast_open", B},  {"tcp_multi_path", B},
                         {"udp_fragment", B},   {"udp_timeout", D},
                         {"detour", S}};
  const Check legacy_tun = removed(
      "legacy tun address fields is deprecated in sing-box 1.10.0 and removed in sing-box "
      "1.12.0");
  auto spec = std::make_shared<Typed>();
  spec->what = "inbound";
  spec->types = {
      {"mixed", Fields{{"type", S}, {"tag", S}} + listen +
                    Fields{{"users", list(object({{"username", S}, {"password", S}}, "auth.User"))},
                           {"set_system_proxy", B},
                           {"domain_resolver", anything()}}},
      {"tun", Fields{{"type", S},
                     {"tag", S},
                     {"interface_name", S},
                     {"mtu", U32},
                     {"address", LS},
                     {"auto_route", B},
                     {"iproute2_table_index", INT},
                     {"iproute2_rule_index", INT},
                     {"auto_redirect", B},
                     {"auto_redirect_input_mark", anything()},
                     {"auto_redirect_output_mark", anything()},
                     {"loopback_address", LS},
                     {"strict_route", B},
                     {"route_address", LS},
                     {"route_address_set", LS},
                     {"route_exclude_address", LS},
                     {"route_exclude_address_set", LS},
                     {"include_interface", LS},
                     {"exclude_interface", LS},
                     {"include_uid", listable(U32)},
                     {"include_uid_range", LS},
                     {"exclude_uid", listable(U32)},
                     {"exclude_uid_range", LS},
                     {"include_android_user", listable(INT)},
                     {"include_package", LS},
                     {"exclude_package", LS},
                     {"udp_timeout", D},
                     {"stack", S},
                     {"platform", anything()},
                     {"inet4_address", legacy_tun},
                     {"inet6_address", legacy_tun},
                     {"inet4_route_address", legacy_tun},
                     {"inet6_route_address", legacy_tun},
                     {"inet4_route_exclude_address", legacy_tun},
                     {"inet6_route_exclude_address", legacy_tun}}},
  };
  spec->opaque = {"socks",       "http",  "direct", "redirect", "tproxy",
                  "shadowsocks", "vmess", "trojan", "naive",    "hysteria",
                  "hysteria2",   "tuic",  "vless",  "anytls",   "shadowtls"};
  return typed(spec);
}

// Conditions a rule may hold; `dns` adds the DNS-only ones.
Fields rule_items(bool dns) {
  const Check geo = removed_geo("geoip");
  const Check geosite = removed_geo("geosite");
  Fields items = {{"inbound", LS},
                  {"ip_version", INT},
                  {"network", LS},
                  {"auth_user", LS},
                  {"protocol", LS},
                  {"client", LS},
                  {"domain", LS},
                  {"domain_suffix", LS},
                  {"domain_keyword", LS},
                  {"domain_regex", LS},
                  {"geosite", geosite},
                  {"source_geoip", geo},
                  {"geoip", geo},
                  {"source_ip_cidr", LS},
                  {"source_ip_is_private", B},
                  {"ip_cidr", LS},
                  {"ip_is_private", B},
                  {"source_port", LU16},
                  {"source_port_range", LS},
                  {"port", LU16},
                  {"port_range", LS},
                  {"process_name", LS},
                  {"process_path", LS},
                  {"process_path_regex", LS},
                  {"package_name", LS},
                  {"user", LS},
                  {"user_id", listable(I32)},
                  {"clash_mode", S},
                  {"network_type", LS},
                  {"network_is_expensive", B},
                  {"network_is_constrained", B},
                  {"wifi_ssid", LS},
                  {"wifi_bssid", LS},
                  {"rule_set", LS},
                  {"rule_set_ip_cidr_match_source", B},
                  {"rule_set_ip_cidr_accept_empty", B},
                  {"invert", B}};
  if (dns) {
    items = items + Fields{{"query_type", listable(anything())}, {"ip_accept_any", B}};
  }
  return items;
}

Fields route_options() {
  return {{"override_address", S},
          {"override_port", U16},
          {"network_strategy", S},
          {"fallback_delay", D},
          {"udp_disable_domain_unmapping", B},
          {"udp_connect", B},
          {"udp_timeout", D},
          {"tls_fragment", B},
          {"tls_fragment_fallback_delay", D},
          {"tls_record_fragment", B}};
}

Fields dns_route_options() {
  return {{"strategy", S}, {"disable_cache", B}, {"rewrite_ttl", U32}, {"client_subnet", S}};
}

// The actions of a route rule (`dns` false) or a DNS rule, each with the fields it takes.
std::map<std::string, Fields> actions(bool dns) {
  const Fields reject = {{"method", S}, {"no_drop", B}};
  if (dns) {
    return {{"route", Fields{{"server", S}} + dns_route_options()},
            {"route-options", dns_route_options()},
            {"reject", reject},
            {"predefined", {{"rcode", S}, {"answer", LS}, {"ns", LS}, {"extra", LS}}}};
  }
  return {{"route", Fields{{"outbound", S}} + route_options()},
          {"route-options", route_options()},
          {"reject", reject},
          {"hijack-dns", {}},
          {"sniff", {{"sniffer", LS}, {"timeout", D}}},
          {"resolve", Fields{{"server", S}} + dns_route_options()},
          {"bypass", Fields{{"outbound", S}} + route_options()}};
}

// A rule: a default or logical one, its fields depending on its action. Sub-rules of a logical
// rule take conditions only.
Check rule(bool dns, bool with_action) {
  return [dns, with_action](const Json& value, const std::string& path) -> Outcome {
    if (value.is_null()) return std::nullopt;
    if (!value.is_object()) return type_error(value, path, "option.Rule");
    const std::string type = member_text(value, "type");
    Fields fields = {{"type", S}};
    if (type.empty() || type == "default") {
      fields = fields + rule_items(dns);
    } else if (type == "logical") {
      fields = fields + Fields{{"mode", S}, {"rules", list(rule(dns, false))}, {"invert", B}};
    } else {
      return Fault{path + ": unknown rule type: " + type};
    }
    if (with_action) {
      std::string action = member_text(value, "action");
      if (action.empty()) action = "route";
      const std::map<std::string, Fields> known = actions(dns);
      const auto found = known.find(action);
      if (found == known.end()) return Fault{path + ": unknown rule action: " + action};
      fields = fields + Fields{{"action", S}} + found->second;
    }
    return check_members(value, path, fields, "option.Rule");
  };
}

Check rule_set() {
  auto spec = std::make_shared<Typed>();
  spec->what = "rule-set";
  const Fields common = {{"type", S}, {"tag", S}, {"format", S}};
  spec->types = {
      {"inline", common + Fields{{"rules", list(rule(false, false))}}},
      {"local", common + Fields{{"path", S}}},
      {"remote", common + Fields{{"url", S}, {"download_detour", S}, {"update_interval", D}}},
  };
  return typed(spec);
}

Check route() {
  return object({{"rules", list(rule(false, true))},
                 {"rule_set", list(rule_set())},
                 {"final", S},
                 {"find_process", B},
                 {"auto_detect_interface", B},
                 {"override_android_vpn", B},
                 {"default_interface", S},
                 {"default_mark", anything()},
                 {"default_domain_resolver", domain_resolver()},
                 {"default_network_strategy", S},
                 {"default_network_type", LS},
                 {"default_fallback_network_type", LS},
                 {"default_fallback_delay", D},
                 {"geoip", removed_geo("geoip")},
                 {"geosite", removed_geo("geosite")}},
                "option.RouteOptions");
}

Check dns_server() {
  auto spec = std::make_shared<Typed>();
  spec->what = "DNS server";
  const Fields common = {{"type", S}, {"tag", S}};
  const Fields remote = common + dial_fields() + server_fields();
  const Fields tls = {{"tls", outbound_tls()}};
  const Fields http = {{"path", S}, {"headers", map_of(LS)}};
  spec->types = {
      {"local", common + dial_fields() + Fields{{"prefer_go", B}}},
      {"hosts", common + Fields{{"path", LS}, {"predefined", map_of(LS)}}},
      {"tcp", remote},
      {"udp", remote},
      {"tls", remote + tls},
      {"quic", remote + tls},
      {"https", remote + tls + http},
      {"h3", remote + tls + http},
      {"dhcp", common + dial_fields() + Fields{{"interface", S}}},
      {"fakeip", common + Fields{{"inet4_range", S}, {"inet6_range", S}}},
      // The form before typed servers: an address and its own resolver and strategy.
      {"legacy", Fields{{"tag", S},
                        {"address", S},
                        {"address_resolver", S},
                        {"address_strategy", S},
                        {"address_fallback_delay", D},
                        {"strategy", S},
                        {"detour", S},
                        {"client_subnet", S}}},
  };
  spec->opaque = {"tailscale", "resolved"};
  spec->fallback = "legacy";
  return typed(spec);
}

Check dns() {
  return object({{"servers", list(dns_server())},
                 {"rules", list(rule(true, true))},
                 {"final", S},
                 {"reverse_mapping", B},
                 {"fakeip", object({{"enabled", B}, {"inet4_range", S}, {"inet6_range", S}},
                                   "option.LegacyDNSFakeIPOptions")},
                 {"strategy", S},
                 {"disable_cache", B},
                 {"disable_expire", B},
                 {"independent_cache", B},
                 {"cache_capacity", U32},
                 {"client_subnet", S}},
                "option.DNSOptions");
}

Check experimental() {
  const Check clash_cache = removed(
      "cache_file and related fields in Clash API is deprecated in sing-box 1.8.0, use "
      "experimental.cache_file instead.");
  return object({{"cache_file", object({{"enabled", B},
                                        {"path", S},
                                        {"cache_id", S},
                                        {"store_fakeip", B},
                                        {"store_rdrc", B},
                                        {"rdrc_timeout", D}},
                                       "option.CacheFileOptions")},
                 {"clash_api", object({{"external_controller", S},
                                       {"external_ui", S},
                                       {"external_ui_download_url", S},
                                       {"external_ui_download_detour", S},
                                       {"secret", S},
                                       {"default_mode", S},
                                       {"access_control_allow_origin", LS},
                                       {"access_control_allow_private_network", B},
                                       {"store_mode", clash_cache},
                                       {"store_selected", clash_cache},
                                       {"store_fakeip", clash_cache},
                                       {"cache_file", clash_cache},
                                       {"cache_id", clash_cache}},
                                      "option.ClashAPIOptions")},
                 {"v2ray_api", anything()},
                 {"debug", anything()}},
                "option.ExperimentalOptions");
}

Check root(SingBoxVersion version) {
  return object({{"$schema", S},
                 {"log", object({{"disabled", B}, {"level", S}, {"output", S}, {"timestamp", B}},
                                "option.LogOptions")},
                 {"dns", dns()},
                 {"ntp", anything()},
                 {"certificate", anything()},
                 {"endpoints", list(anything())},
                 {"inbounds", list(inbound())},
                 {"outbounds", list(outbound(version))},
                 {"route", route()},
                 {"services", list(anything())},
                 {"experimental", experimental()}},
                "option.Options");
}

}  // namespace

Result<void, SchemaFault> check_singbox_schema(const nlohmann::ordered_json& document,
                                               SingBoxVersion version) {
  const Outcome fault = root(version)(document, "");
  if (!fault) return {};
  return unexpected(SchemaFault{fault->text, fault->decoding});
}

}  // namespace korvalen::test_engine
