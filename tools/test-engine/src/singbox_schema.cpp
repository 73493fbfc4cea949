/*
 * Describes a whole sing-box configuration as a tree of checks and runs it over a parsed JSON
 * document. The root check hands each section to its own check, and sections whose entries have a
 * type choose the list of accepted members by that type. Route rules, DNS rules and rule sets come
 * from the rule schema, while the other sections are put together here from shared field lists.
 * The tree is built anew for each document, and the caller gets back either success or the text of
 * one fault. Settings the engine has dropped are still recognized, so that they can be answered
 * with its own migration message.
 */
#include "singbox_schema.h"

#include <map>
#include <memory>
#include <string>

#include "singbox_decoding.h"
#include "singbox_rule_schema.h"

namespace korvalen::test_engine {
namespace {

using namespace singbox;

// The option types of sing-box 1.14, as far as the client writes them.

const Check S = text();
// The constants hold only the simple checks; the larger ones below are functions that build their
// result when called. LS uses S, so it has to come after it: constants in one file are initialized
// from top to bottom.
const Check B = flag();
const Check D = duration();
// The bounds are inclusive and follow the width of the engine's type, so a uint8 goes up to 255.
// INT takes the full 64-bit range, as Go's int does on 64-bit platforms.
const Check U8 = integer("uint8", 0, 0xFF);
const Check U16 = integer("uint16", 0, 0xFFFF);
const Check U32 = integer("uint32", 0, 0xFFFFFFFFu);
const Check INT = integer("int", INT64_MIN, INT64_MAX);
const Check LS = listable(S);

// Joined into the outbounds that connect to a proxy server and into the DNS servers reached over
// the network, so a change here affects both.
Fields server_fields() { return {{"server", S}, {"server_port", U16}}; }

// The client side of TLS, used by outbounds and by the encrypted DNS server types alike.
// Certificates and keys can be given inline, as a string or a list of strings, or through a member
// ending in "_path", which takes one string. Only the form of each member is looked at here, not
// whether two of them go together.
Check outbound_tls() {
  return object(
      {{"enabled", B},
       {"engine", S},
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
       {"spoof", S},
       {"spoof_method", S},
       {"kernel_tx", B},
       {"kernel_rx", B},
       {"handshake_timeout", D},
       {"ech", object({{"enabled", B},
                       {"config", LS},
                       {"config_path", S},
                       {"query_server_name", S},
                       {"pq_signature_schemes_enabled", B},
                       {"dynamic_record_sizing_disabled", B}},
                      "option.OutboundECHOptions")},
       {"utls", object({{"enabled", B}, {"fingerprint", S}}, "option.OutboundUTLSOptions")},
       {"reality", object({{"enabled", B}, {"public_key", S}, {"short_id", S}},
                          "option.OutboundRealityOptions")}},
      "option.OutboundTLSOptions");
}

// The same options serve shadowsocks, vmess, trojan and vless. The stream and connection limits
// are checked as plain integers, so a negative number passes here.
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

// The V2Ray-style transports of vmess, trojan and vless. Each type has its own full list, as they
// share little beyond "type", and a member valid for one can be unknown to another: "service_name"
// belongs to grpc alone.
Check transport() {
  // A header's value may be one string or a list of strings. The one check is used by the http, ws
  // and httpupgrade types.
  const Check headers = map_of(LS);
  auto spec = std::make_shared<Typed>();
  spec->what = "transport";
  // "host" differs by type: http accepts a list of hosts, httpupgrade a single string. The quic
  // type has no options beyond its name.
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
  // Accepts the short form as well as the full one: true, or an object such as {"enabled": true,
  // "version": 2}. The version must fit in a uint8.
  return flag_or(object({{"enabled", B}, {"version", U8}}, "option.UDPOverTCPOptions"));
}

// The QUIC options hysteria2 and tuic share.
Fields quic_fields() {
  // The two receive windows are accepted in any form, so a malformed size is not caught here. The
  // other members are checked as durations, integers or a flag.
  return {{"idle_timeout", D},
          {"keep_alive_period", D},
          {"stream_receive_window", anything()},
          {"connection_receive_window", anything()},
          {"max_concurrent_streams", INT},
          {"initial_packet_size", INT},
          {"disable_path_mtu_discovery", B}};
}

// Each outbound type is a sum of field lists: the type and tag, then the dialer's options if it
// opens connections, then the server's address if it goes through a proxy, then its own options. A
// new proxy type should start from `proxied`.
Check outbound() {
  const Fields common = {{"type", S}, {"tag", S}};
  // Only for types that connect to a server. The direct outbound dials but has no server, so it
  // joins the dialer's fields by itself; selector and urltest pick among other outbounds and take
  // neither.
  const Fields proxied = common + dial_fields() + server_fields();
  const Check network = network_list();
  auto spec = std::make_shared<Typed>();
  spec->what = "outbound";
  // The type names are the keys that "type" is matched with. Some members look alike but differ in
  // form: "outbounds" of a group is a real list of strings, where members checked with LS also
  // accept a single string, and "server_ports" of hysteria2 is a list that stands beside the
  // single "server_port" from the shared fields.
  spec->types = {
      {"direct",
       common + dial_fields() +
           Fields{{"override_address", S}, {"override_port", U16}, {"proxy_protocol", U8}}},
      // Still registered, as a rejecting outbound; rule actions are the newer form.
      {"block", common},
      // What is left of the removed WireGuard outbound: its type, refused when it is built.
      {"wireguard", common},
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
                                 {"network", network},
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
                                       {"network", network},
                                       {"udp_over_tcp", udp_over_tcp()},
                                       {"multiplex", multiplex()}}},
      {"vmess", proxied + Fields{{"uuid", S},
                                 {"security", S},
                                 {"alter_id", INT},
                                 {"global_padding", B},
                                 {"authenticated_length", B},
                                 {"network", network},
                                 {"tls", outbound_tls()},
                                 {"packet_encoding", S},
                                 {"multiplex", multiplex()},
                                 {"transport", transport()}}},
      {"trojan", proxied + Fields{{"password", S},
                                  {"network", network},
                                  {"tls", outbound_tls()},
                                  {"multiplex", multiplex()},
                                  {"transport", transport()}}},
      {"vless", proxied + Fields{{"uuid", S},
                                 {"flow", S},
                                 {"network", network},
                                 {"tls", outbound_tls()},
                                 {"multiplex", multiplex()},
                                 {"transport", transport()},
                                 {"packet_encoding", S}}},
      {"hysteria2",
       proxied + quic_fields() +
           Fields{{"server_ports", LS},
                  {"hop_interval", D},
                  {"hop_interval_max", D},
                  {"up_mbps", INT},
                  {"down_mbps", INT},
                  {"obfs", object({{"type", S}, {"password", S}}, "option.Hysteria2Obfs")},
                  {"password", S},
                  {"network", network},
                  {"tls", outbound_tls()},
                  {"bbr_profile", S},
                  {"brutal_debug", B},
                  {"disable_chrome_parrot", B},
                  {"realm", anything()}}},
      {"tuic", proxied + quic_fields() +
                   Fields{{"uuid", S},
                          {"password", S},
                          {"congestion_control", S},
                          {"udp_relay_mode", S},
                          {"udp_over_stream", B},
                          {"zero_rtt_handshake", B},
                          {"heartbeat", D},
                          {"network", network},
                          {"tls", outbound_tls()}}},
  };
  // Type names the schema knows without describing their members. To have the members of one of
  // them checked, move it from here to `types` with a field list.
  spec->opaque = {"hysteria", "naive", "ssh", "shadowtls", "tor", "anytls", "shadowsocksr"};
  // Maps a type to the fault text it is refused with, so a dns outbound gets the engine's advice
  // to use rule actions and not a complaint about an unknown type.
  spec->refused = {
      {"dns",
       "dns outbound is deprecated in sing-box 1.11.0 and removed in sing-box 1.13.0, use rule "
       "actions instead"}};
  return typed(spec);
}

// The fields rule actions replaced: still decoded, refused when any of them is set.
Fields legacy_inbound_fields() {
  // One list serves both purposes: the mixed and tun inbounds accept these names with it, and
  // refuse_legacy_inbound_fields() walks it to find those that are set. Dropping a field here
  // would turn the migration message into an unknown-name fault.
  return {{"sniff", B},
          {"sniff_override_destination", B},
          {"sniff_timeout", D},
          {"domain_strategy", domain_strategy()},
          {"udp_disable_domain_unmapping", B}};
}

// Looks at the inbound as a whole and stops at the first legacy field that is set. The message is
// the same for all of them and does not name the field; the path in front tells which inbound it
// is.
Check refuse_legacy_inbound_fields() {
  return [](const Json& value, const std::string& path) -> Outcome {
    for (const auto& [name, unused] : legacy_inbound_fields()) {
      // Presence alone is not refused: a field that is left out or holds its zero value passes, so
      // a configuration that spells out the defaults still loads.
      if (!is_zero_member(value, name)) {
        return Fault{path +
                     ": legacy inbound fields are deprecated in sing-box 1.11.0 and removed in "
                     "sing-box 1.13.0, checkout migration: "
                     "https://sing-box.sagernet.org/migration/"
                     "#migrate-legacy-inbound-fields-to-rule-actions"};
      }
    }
    return std::nullopt;
  };
}

Check inbound() {
  // The listening socket's options, used by the mixed inbound. A tun inbound has no listening
  // address and writes out its own list, including its own "netns" and "udp_timeout".
  // "proxy_protocol" is a flag here, while the direct outbound takes a number under the same name.
  const Fields listen = {{"listen", S},
                         {"listen_port", U16},
                         {"bind_interface", S},
                         {"routing_mark", anything()},
                         {"reuse_addr", B},
                         {"netns", S},
                         {"disable_tcp_keep_alive", B},
                         {"tcp_keep_alive", D},
                         {"tcp_keep_alive_interval", D},
                         {"tcp_fast_open", B},
                         {"tcp_multi_path", B},
                         {"udp_fragment", B},
                         {"udp_timeout", D},
                         {"detour", S},
                         {"proxy_protocol", B},
                         {"proxy_protocol_accept_no_header", B}};
  auto spec = std::make_shared<Typed>();
  spec->what = "inbound";
  // The TLS block of a mixed inbound is accepted in any form, as outbound_tls() describes only the
  // client side. In the tun inbound, user ids must fit in a uint32, each given alone or in a list,
  // while ranges of ids are strings.
  spec->types = {
      {"mixed", Fields{{"type", S}, {"tag", S}} + listen + legacy_inbound_fields() +
                    Fields{{"users", list(object({{"username", S}, {"password", S}}, "auth.User"))},
                           {"domain_resolver", domain_resolver()},
                           {"set_system_proxy", B},
                           {"tls", anything()}}},
      // The legacy fields of a tun inbound are refused when the inbound is built.
      {"tun", Fields{{"type", S},
                     {"tag", S},
                     {"interface_name", S},
                     {"netns", S},
                     {"mtu", U32},
                     {"address", LS},
                     {"dns_mode", S},
                     {"dns_address", LS},
                     {"auto_route", B},
                     {"iproute2_table_index", INT},
                     {"iproute2_rule_index", INT},
                     {"auto_redirect", B},
                     {"auto_redirect_input_mark", anything()},
                     {"auto_redirect_output_mark", anything()},
                     {"auto_redirect_reset_mark", anything()},
                     {"auto_redirect_nfqueue", U16},
                     {"auto_redirect_iproute2_fallback_rule_index", INT},
                     {"exclude_mptcp", B},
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
                     {"include_mac_address", LS},
                     {"exclude_mac_address", LS},
                     {"udp_timeout", D},
                     {"udp_mapping", anything()},
                     {"udp_filtering", anything()},
                     {"udp_nat_max", U32},
                     {"stack", S},
                     {"platform", anything()},
                     {"gso", B},
                     {"inet4_address", LS},
                     {"inet6_address", LS},
                     {"inet4_route_address", LS},
                     {"inet6_route_address", LS},
                     {"inet4_route_exclude_address", LS},
                     {"inet6_route_exclude_address", LS},
                     {"endpoint_independent_nat", B}} +
                  legacy_inbound_fields()},
  };
  // Only the mixed inbound gets this extra check, so a tun inbound with "sniff": true passes the
  // schema even though the field is on its list.
  spec->after = {{"mixed", refuse_legacy_inbound_fields()}};
  // Inbound types known by name only. They differ from the outbound list: socks, http, vmess and
  // others are described in full as outbounds but not as inbounds.
  spec->opaque = {"socks",       "http",  "direct", "redirect", "tproxy",
                  "shadowsocks", "vmess", "trojan", "naive",    "hysteria",
                  "hysteria2",   "tuic",  "vless",  "anytls",   "shadowtls"};
  return typed(spec);
}

// Ties in the rule schema: each entry of "rules" goes through route_rule() and each entry of
// "rule_set" through rule_set(), and their faults carry the entry's position in the path.
Check route() {
  // The old geoip and geosite blocks are accepted in any form here. "default_fallback_delay" is a
  // duration, unlike the "fallback_delay" of a route action, which is a number.
  return object({{"geoip", anything()},
                 {"geosite", anything()},
                 {"rules", list(route_rule())},
                 {"rule_set", list(rule_set())},
                 {"final", S},
                 {"find_process", B},
                 {"find_neighbor", B},
                 {"dhcp_lease_files", LS},
                 {"auto_detect_interface", B},
                 {"override_android_vpn", B},
                 {"default_interface", S},
                 {"default_mark", anything()},
                 {"default_domain_resolver", domain_resolver()},
                 {"default_network_strategy", S},
                 {"default_network_type", LS},
                 {"default_fallback_network_type", LS},
                 {"default_fallback_delay", D},
                 {"default_http_client", S}},
                "option.RouteOptions");
}

// Builds the server types in layers: the type and tag, the dialer's options, the server's address,
// TLS, and the HTTP request options. Each protocol takes the layers it needs, so tcp and udp share
// one list, and https and h3 share another.
Check dns_server() {
  auto spec = std::make_shared<Typed>();
  spec->what = "transport";
  const Fields common = {{"type", S}, {"tag", S}};
  const Fields remote = common + dial_fields() + server_fields();
  const Fields tls = {{"tls", outbound_tls()}};
  const Fields http = {{"path", S}, {"method", S}, {"headers", map_of(LS)}};
  // Options of servers that rely on the system's own resolution. The dhcp type takes them too and
  // adds the interface to ask on.
  const Fields local = {{"prefer_go", B}, {"neighbor_domain", LS}};
  // "path" has two meanings by type: for hosts it is one or more hosts files, for https and h3 it
  // is the single path of the HTTP request. Likewise "tls" is both a server type and the block of
  // TLS options that four of the types accept.
  spec->types = {
      {"local", common + dial_fields() + local},
      {"hosts", common + Fields{{"path", LS}, {"predefined", map_of(LS)}}},
      {"tcp", remote},
      {"udp", remote},
      {"tls", remote + tls},
      {"quic", remote + tls},
      {"https", remote + tls + http},
      {"h3", remote + tls + http},
      {"dhcp", common + dial_fields() + local + Fields{{"interface", S}}},
      {"fakeip", common + Fields{{"inet4_range", S}, {"inet6_range", S}}},
  };
  spec->opaque = {"tailscale", "resolved", "mdns"};
  // Kept in one string because two entries of `refused` give the same answer.
  const std::string legacy =
      "legacy DNS server formats are deprecated in sing-box 1.12.0 and removed in sing-box "
      "1.14.0, checkout migration: "
      "https://sing-box.sagernet.org/migration/#migrate-to-new-dns-server-formats";
  spec->refused = {{"", legacy}, {"legacy", legacy}};
  return typed(spec);
}

Check dns() {
  // The member check is built once, when dns() is called, and the lambda returned below holds its
  // own copy, since this local is gone by the time the check runs. "optimistic" may be a flag or
  // an object with a timeout.
  const Check fields = object({{"servers", list(dns_server())},
                               {"rules", list(dns_rule())},
                               {"final", S},
                               {"reverse_mapping", B},
                               {"strategy", domain_strategy()},
                               {"timeout", D},
                               {"disable_cache", B},
                               {"disable_expire", B},
                               {"independent_cache", B},
                               {"cache_capacity", U32},
                               {"optimistic", flag_or(object({{"enabled", B}, {"timeout", D}},
                                                             "option._OptimisticDNSOptions"))},
                               {"client_subnet", S}},
                              "option.DNSOptions");
  // The fake-IP block of the old form is refused outright, even empty or null.
  return [fields](const Json& value, const std::string& path) -> Outcome {
    // Tested before the members, because "fakeip" is not in the field list and would otherwise be
    // reported as an unknown name without the migration hint. This concerns the block directly
    // under "dns"; a DNS server of type "fakeip" is still accepted.
    if (find_member(value, "fakeip") != nullptr) {
      return Fault{path +
                   ": legacy DNS fakeip options are deprecated in sing-box 1.12.0 and removed in "
                   "sing-box 1.14.0, checkout migration: "
                   "https://sing-box.sagernet.org/migration/#migrate-to-new-dns-server-formats"};
    }
    return fields(value, path);
  };
}

Check experimental() {
  // "cache_file" appears twice with different forms: here it is an object with the cache's
  // options, while inside "clash_api" it is a single string.
  return object({{"cache_file", object({{"enabled", B},
                                        {"path", S},
                                        {"cache_id", S},
                                        {"store_fakeip", B},
                                        {"store_rdrc", B},
                                        {"rdrc_timeout", D},
                                        {"store_dns", B}},
                                       "option.CacheFileOptions")},
                 // The cache fields of the Clash API are decoded, and refused when it is built.
                 {"clash_api", object({{"external_controller", S},
                                       {"external_ui", S},
                                       {"external_ui_download_url", S},
                                       {"external_ui_download_detour", S},
                                       {"secret", S},
                                       {"default_mode", S},
                                       {"access_control_allow_origin", LS},
                                       {"access_control_allow_private_network", B},
                                       {"cache_file", S},
                                       {"cache_id", S},
                                       {"store_mode", B},
                                       {"store_selected", B},
                                       {"store_fakeip", B}},
                                      "option.ClashAPIOptions")},
                 {"v2ray_api", anything()},
                 {"debug", anything()}},
                "option.ExperimentalOptions");
}

// The top of the tree, with one entry for each section the engine accepts. A new section has to be
// added here before a document may contain it.
Check root() {
  // Sections given as list(anything()) must be lists, but their entries are not examined. Those
  // given as plain anything(), such as "ntp", are not examined at all.
  return object({{"$schema", S},
                 {"log", object({{"disabled", B}, {"level", S}, {"output", S}, {"timestamp", B}},
                                "option.LogOptions")},
                 {"dns", dns()},
                 {"ntp", anything()},
                 {"certificate", anything()},
                 {"certificate_providers", list(anything())},
                 {"http_clients", list(anything())},
                 {"network_namespaces", list(anything())},
                 {"endpoints", list(anything())},
                 {"inbounds", list(inbound())},
                 {"outbounds", list(outbound())},
                 {"route", route()},
                 {"services", list(anything())},
                 {"experimental", experimental()}},
                "option.Options");
}

}  // namespace

Result<void, std::string> check_singbox_schema(const nlohmann::ordered_json& document) {
  // The path starts empty, so the sections' names come first in a fault, as in "route.rules[0]".
  // An Outcome holds at most one fault, so a document with several mistakes shows them one at a
  // time as each is corrected.
  const Outcome fault = root()(document, "");
  if (!fault) return {};
  return unexpected(fault->text);
}

}  // namespace korvalen::test_engine
