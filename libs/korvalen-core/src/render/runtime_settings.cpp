#include "korvalen/render/runtime_settings.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/json/json_reader.h"
#include "korvalen/json/json_to_nlohmann.h"
#include "korvalen/overrides/yaml_patch_merge.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/unicode.h"
#include "korvalen/yaml/yaml.h"
#include "loopback_access.h"
#include "singbox_fields.h"
#include "singbox_inbounds.h"

namespace korvalen::render {
namespace {

using Json = nlohmann::json;
using singbox_fields::has_string;
using singbox_fields::member;
using singbox_fields::tag_of;
using yaml::Node;

constexpr std::array<const char*, 4> kPrivateIpv4Ranges = {"192.168.0.0/16", "100.64.0.0/10",
                                                           "10.0.0.0/8", "172.16.0.0/12"};
constexpr std::array<const char*, 3> kLocalIpv6Ranges = {"fe80::/10", "fc00::/7", "ff00::/8"};
// mihomo's auto-redirect turns the excluded ranges into one nftables interval set, and a range
// that reaches the end of the address space (ff00::/8) gets an interval end equal to its start
// there: with a second range in the set the kernel refuses it ("auto redirect: ... netlink
// receive: file exists") and TUN never comes up. ff00::/9 holds every multicast address in use
// (the addresses above it would set the reserved high flag bit) and ends below the top.
constexpr std::array<const char*, 3> kMihomoLocalIpv6Ranges = {"fe80::/10", "fc00::/7",
                                                               "ff00::/9"};
constexpr const char* kTunIpv4Address = "172.19.0.1/30";
constexpr const char* kTunIpv6Address = "fdfe:dcba:9876::1/126";

// Sent direct ahead of the profile's rules, so that private and carrier-grade NAT networks never
// reach a proxy, with or without TUN capture: mihomo gets one no-resolve rule per range, sing-box
// one rule with all of them.
constexpr std::array<const char*, 4> kDirectRanges = {"100.64.0.0/10", "10.0.0.0/8",
                                                      "172.16.0.0/12", "192.168.0.0/16"};

// Keys that open listeners of their own, with their own addresses, beside the mixed port, or
// capture traffic beside the TUN device: left in place they would bypass the port and the
// LAN-access choice made here. The credentials keys would make the mixed port demand a user name
// and password that the system proxy settings never give, locking the user out of their proxy.
constexpr std::array<const char*, 10> kProfileListenerKeys = {
    "port",     "socks-port", "redir-port", "tproxy-port",    "listeners",
    "tunnels",  "iptables",   "ebpf",       "authentication", "skip-auth-prefixes"};
// Further controller endpoints and extensions of a profile: they would serve the controller set
// here on an address (or, for the socket forms, without the secret) that nobody chose, open it to
// any web page (CORS), serve and download a web UI from it, or answer DNS over HTTPS on it
// without the secret.
constexpr std::array<const char*, 8> kProfileControllerKeys = {
    "external-controller-tls", "external-controller-unix", "external-controller-pipe",
    "external-controller-cors", "external-ui",             "external-ui-name",
    "external-ui-url",          "external-doh-server"};

std::string controller_address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// An error text with every occurrence of the secret replaced, so that no log or notice built
// from it can carry the controller's credentials.
std::string without_secret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + 10)) {
    text.replace(at, secret.size(), "[redacted]");
  }
  return text;
}

// ---- sing-box ----

void set_singbox_tun(Json& config) {
  make_way_for_client_tun(config);
  Json excluded = Json::array();
  for (const char* range : kPrivateIpv4Ranges) excluded.push_back(range);
  for (const char* range : kLocalIpv6Ranges) excluded.push_back(range);
  config["inbounds"].push_back(Json{{"type", "tun"},
                                    {"tag", kClientTunTag},
                                    {"address", Json::array({kTunIpv4Address, kTunIpv6Address})},
                                    {"auto_route", true},
                                    {"strict_route", true},
                                    {"route_exclude_address", std::move(excluded)}});

  // An IPv4-only strategy would leave the IPv6 half of the TUN device without answers.
  if (const auto dns = config.find("dns"); dns != config.end() && dns->is_object()) {
    if (has_string(*dns, "strategy", "ipv4_only")) dns->erase("strategy");
  }

  Json& route = config["route"];
  if (!route.is_object()) route = Json{{"rules", Json::array()}};
  Json& rules = route["rules"];
  if (!rules.is_array()) rules = Json::array();
  auto& rule_list = rules.get_ref<Json::array_t&>();
  const bool sniffs_first = !rule_list.empty() && rule_list.front().is_object() &&
                            has_string(rule_list.front(), "action", "sniff");
  if (!sniffs_first) rule_list.insert(rule_list.begin(), Json{{"action", "sniff"}});
}

// ---- sing-box routing modes ----

// sing-box knows only the modes its rules' clash_mode items name (plus its default mode): a
// mode the controller is asked for that no rule names is dropped without an error. Global and
// Direct exist here only as the two rules below, and the user rules' guards name them too.

constexpr const char* kGlobalTag = "GLOBAL";

bool same_mode(std::string_view a, std::string_view b) {
  return text::to_lower_ascii(a) == text::to_lower_ascii(b);
}

// Every clash_mode value of `rules`, the members of logical rules included.
void collect_clash_modes(const Json& rules, std::vector<std::string>& modes) {
  if (!rules.is_array()) return;
  for (const Json& rule : rules) {
    if (!rule.is_object()) continue;
    if (const auto mode = rule.find("clash_mode"); mode != rule.end() && mode->is_string()) {
      modes.push_back(mode->get<std::string>());
    }
    if (const auto members = rule.find("rules"); members != rule.end()) {
      collect_clash_modes(*members, modes);
    }
  }
}

// The mode names as the configuration already spells them (sing-box lists every spelling apart
// but matches in any case), else as sing-box spells its own: "Rule", "Global", "Direct".
struct SingBoxModeNames {
  std::string rule = "Rule";
  std::string global = "Global";
  std::string direct = "Direct";

  const std::string& of(RoutingMode mode) const {
    return mode == RoutingMode::Global ? global : mode == RoutingMode::Direct ? direct : rule;
  }
};

SingBoxModeNames singbox_mode_names(const Json& config) {
  std::vector<std::string> used;
  for (const char* section : {"route", "dns"}) {
    if (const Json* found = member(config, section); found != nullptr) {
      if (const Json* rules = member(*found, "rules"); rules != nullptr) {
        collect_clash_modes(*rules, used);
      }
    }
  }
  SingBoxModeNames names;
  for (std::string* name : {&names.rule, &names.global, &names.direct}) {
    const auto spelled = std::find_if(used.begin(), used.end(), [&](const std::string& mode) {
      return same_mode(mode, *name);
    });
    if (spelled != used.end()) *name = *spelled;
  }
  return names;
}

// Whether a rule of the configuration's own already routes in `mode`: the user rules' guards
// (inverted items inside logical rules) do not.
bool routes_mode(const Json& rules, std::string_view mode) {
  return std::any_of(rules.begin(), rules.end(), [&](const Json& rule) {
    const Json* named = member(rule, "clash_mode");
    const Json* invert = member(rule, "invert");
    return named != nullptr && named->is_string() && same_mode(named->get<std::string>(), mode) &&
           !(invert != nullptr && invert->is_boolean() && invert->get<bool>());
  });
}

bool tag_taken(const Json& config, std::string_view tag) {
  for (const char* section : {"outbounds", "endpoints"}) {
    const Json* list = member(config, section);
    if (list == nullptr || !list->is_array()) continue;
    for (const Json& entry : *list) {
      if (const std::string* taken = tag_of(entry); taken != nullptr && *taken == tag) return true;
    }
  }
  return false;
}

// A tag nothing else uses: `tag`, else the first "<tag>-<n>" that is free.
std::string free_tag(const Json& config, const std::string& tag) {
  std::string free = tag;
  for (int n = 2; tag_taken(config, free); ++n) free = tag + "-" + std::to_string(n);
  return free;
}

// The tag of the configuration's first outbound of `type`; without one, such an outbound is
// added under `tag` (or the first "<tag>-<n>" nothing else uses).
std::string builtin_outbound(Json& outbounds, const Json& config, const char* type,
                             const std::string& tag) {
  for (const Json& outbound : outbounds) {
    if (!has_string(outbound, "type", type)) continue;
    if (const std::string* found = tag_of(outbound); found != nullptr) return *found;
  }
  std::string added = free_tag(config, tag);
  outbounds.push_back(Json{{"type", type}, {"tag", added}});
  return added;
}

std::string direct_outbound(Json& outbounds, const Json& config) {
  return builtin_outbound(outbounds, config, "direct", "DIRECT");
}

// Outbound types that are policies rather than nodes or groups; GLOBAL offers the direct and the
// block one under their own names, first, as mihomo's GLOBAL offers DIRECT and REJECT.
bool is_policy_outbound(const Json& outbound) {
  return has_string(outbound, "type", "direct") || has_string(outbound, "type", "block") ||
         has_string(outbound, "type", "dns");
}

// What Global routes through: the configuration's own GLOBAL (a profile's group of that name, as
// mihomo uses it), else a selector added under that name. sing-box's controller lists its own
// GLOBAL entry, a listing of where unmatched traffic goes that takes no choice, unless an outbound
// is tagged GLOBAL: the selector stands in its place, and the user picks in it as in mihomo's.
// It offers what mihomo's offers for the same profile (DIRECT, REJECT, then every node and group
// in the profile's order) and starts where mihomo's starts, on DIRECT; sing-box's cache file then
// keeps the pick across restarts, as it keeps every selector's.
std::string global_outbound(Json& outbounds, const Json& config) {
  if (tag_taken(config, kGlobalTag)) return kGlobalTag;
  Json members = Json::array();
  members.push_back(direct_outbound(outbounds, config));
  members.push_back(builtin_outbound(outbounds, config, "block", "REJECT"));
  for (const char* section : {"outbounds", "endpoints"}) {
    const Json* list = member(config, section);
    if (list == nullptr || !list->is_array()) continue;
    for (const Json& entry : *list) {
      const std::string* tag = tag_of(entry);
      if (tag != nullptr && !is_policy_outbound(entry)) members.push_back(*tag);
    }
  }
  std::string first = members.front().get<std::string>();
  outbounds.push_back(Json{{"type", "selector"},
                           {"tag", kGlobalTag},
                           {"outbounds", std::move(members)},
                           {"default", std::move(first)}});
  return kGlobalTag;
}

// A rule that only names a mode: the Global and Direct rules, a configuration's own, and the
// logical rule that names Rule.
bool is_mode_rule(const Json& rule) {
  if (const Json* named = member(rule, "clash_mode"); named != nullptr && named->is_string()) {
    const Json* invert = member(rule, "invert");
    return !(invert != nullptr && invert->is_boolean() && invert->get<bool>());
  }
  const Json* members = member(rule, "rules");
  return has_string(rule, "type", "logical") && members != nullptr && members->is_array() &&
         !members->empty() && std::all_of(members->begin(), members->end(), [](const Json& one) {
           return one.is_object() && one.size() == 1 && one.contains("clash_mode");
         });
}

// The private and carrier-grade NAT ranges go direct ahead of the configuration's rules, as the
// four no-resolve rules in front of a mihomo configuration's send them: matched on the address
// only, so ahead of any lookup of a name, and behind the mode rules (Global and Direct take
// everything, as mihomo's modes do). Loopback has no rule here: neither engine treats it apart,
// a MATCH to a node sends it to the node in both.
Json private_ranges_rule(const std::string& direct) {
  Json ranges = Json::array();
  for (const char* range : kDirectRanges) ranges.push_back(range);
  return Json{{"ip_cidr", std::move(ranges)}, {"outbound", direct}};
}

// The Global and Direct rules go in front of every rule of the configuration, behind only the
// sniff and DNS hijack rules at its head, which work in every mode (as mihomo sniffs and answers
// DNS in every mode); the private ranges' rule goes behind every mode rule.
void add_mode_rules(Json& config, const SingBoxModeNames& names) {
  Json& outbounds = config["outbounds"];
  if (outbounds.is_null()) outbounds = Json::array();
  if (!outbounds.is_array()) return;  // sing-box refuses such a configuration anyway
  Json& route = config["route"];
  if (!route.is_object()) route = Json::object();
  Json& rules = route["rules"];
  if (!rules.is_array()) rules = Json::array();

  std::vector<Json> mode_rules;
  if (!routes_mode(rules, names.global)) {
    mode_rules.push_back(
        Json{{"clash_mode", names.global}, {"outbound", global_outbound(outbounds, config)}});
  }
  const std::string direct = direct_outbound(outbounds, config);
  if (!routes_mode(rules, names.direct)) {
    mode_rules.push_back(Json{{"clash_mode", names.direct}, {"outbound", direct}});
  }
  // The Rule mode must be named by a rule too, or a core whose default mode is Global or Direct
  // (a restart after the user picked it) could never be set back to Rule: a logical rule that
  // asks for two modes at once names it and matches nothing.
  std::vector<std::string> named;
  collect_clash_modes(rules, named);
  for (const Json& rule : mode_rules) named.push_back(rule["clash_mode"].get<std::string>());
  if (std::none_of(named.begin(), named.end(),
                   [&](const std::string& mode) { return same_mode(mode, names.rule); })) {
    mode_rules.push_back(Json{{"type", "logical"},
                              {"mode", "and"},
                              {"rules", Json::array({Json{{"clash_mode", names.rule}},
                                                     Json{{"clash_mode", names.direct}}})},
                              {"outbound", direct}});
  }
  auto& list = rules.get_ref<Json::array_t&>();
  const auto head = std::find_if(list.begin(), list.end(), [](const Json& rule) {
    return !has_string(rule, "action", "sniff") && !has_string(rule, "action", "hijack-dns");
  });
  const auto inserted = list.insert(head, std::make_move_iterator(mode_rules.begin()),
                                    std::make_move_iterator(mode_rules.end()));
  const auto behind_modes = std::find_if_not(inserted, list.end(), is_mode_rule);
  list.insert(behind_modes, private_ranges_rule(direct));
}

// The picked mode is the controller's mode from the start: sing-box keeps no mode across starts
// but the one its cache file stored when the mode last changed.
void set_default_mode(Json& config, const std::string& mode) {
  const auto experimental = config.find("experimental");
  if (experimental == config.end() || !experimental->is_object()) return;
  const auto clash_api = experimental->find("clash_api");
  if (clash_api == experimental->end() || !clash_api->is_object()) return;
  (*clash_api)["default_mode"] = mode;
}

Result<void, std::string> apply_singbox_settings(Json& config, const RuntimeSettings& settings) {
  if (!config.is_object()) {
    return unexpected(
        text::pick({"sing-box config must be a JSON object", "sing-box 配置必须是 JSON 对象"}));
  }
  set_singbox_inbounds(config, settings);
  if (const auto log = config.find("log"); log != config.end() && log->is_object()) {
    (*log)["level"] = settings.log_level;
  }
  if (settings.controller_port != 0) {
    Json& experimental = config["experimental"];
    if (!experimental.is_object()) experimental = Json::object();
    experimental["clash_api"] =
        Json{{"external_controller", controller_address(settings.controller_port)},
             {"secret", settings.secret}};
  }
  const SingBoxModeNames modes = singbox_mode_names(config);
  add_mode_rules(config, modes);
  set_default_mode(config, modes.of(settings.mode));
  if (settings.tun) set_singbox_tun(config);
  return {};
}

Result<std::string, std::string> write_singbox(const Json& config,
                                               const rules::InlineRuleLists& lists,
                                               const RuntimeSettings& settings) {
  auto written = lists.write(config, true);
  if (!written) return unexpected(without_secret(std::move(written).error(), settings.secret));
  return std::move(*written);
}

Result<std::string, std::string> apply_runtime_settings_singbox(
    std::string_view text, const RuntimeSettings& settings,
    std::vector<ConfigListener>* listeners) {
  auto parsed = json::parse(text);
  if (!parsed) {
    return unexpected(
        text::format({"Invalid sing-box config JSON: {}", "sing-box 配置非法 JSON: {}"},
                     {parsed.error().to_string()}));
  }
  Json config = json::to_nlohmann(std::move(*parsed));
  KV_TRY_VOID(apply_singbox_settings(config, settings));
  if (listeners != nullptr) *listeners = singbox_config_listeners(config);
  return write_singbox(config, rules::InlineRuleLists(), settings);
}

// ---- mihomo ----

Node text_node(std::string_view value) { return Node::string(std::string(value)); }

Node text_list(std::initializer_list<const char*> values) {
  std::vector<Node> items;
  for (const char* value : values) items.push_back(text_node(value));
  return Node::sequence(std::move(items));
}

template <std::size_t N>
Node text_list(const std::array<const char*, N>& values) {
  std::vector<Node> items;
  for (const char* value : values) items.push_back(text_node(value));
  return Node::sequence(std::move(items));
}

Node mihomo_tun() {
  Node tun = Node::mapping();
  tun.set("enable", Node::boolean(true));
  tun.set("stack", text_node("gvisor"));
  tun.set("device", text_node("Korvalen"));
  tun.set("auto-route", Node::boolean(true));
  tun.set("auto-redirect", Node::boolean(true));
  tun.set("auto-detect-interface", Node::boolean(true));
  tun.set("inet6-address", text_list({kTunIpv6Address}));
  tun.set("inet6-route-address", text_list({"::/1", "8000::/1"}));
  tun.set("inet6-route-exclude-address", text_list(kMihomoLocalIpv6Ranges));
  tun.set("route-exclude-address", text_list(kPrivateIpv4Ranges));
  tun.set("dns-mode", text_node("native"));
  tun.set("dns-hijack", text_list({"any:53", "tcp://any:53"}));
  return tun;
}

Node mihomo_tun_dns() {
  Node dns = Node::mapping();
  dns.set("enable", Node::boolean(true));
  dns.set("enhanced-mode", text_node("fake-ip"));
  dns.set("ipv6", Node::boolean(true));
  return dns;
}

Node sniff_ports(std::vector<Node> ports) {
  Node protocol = Node::mapping();
  protocol.set("ports", Node::sequence(std::move(ports)));
  return protocol;
}

Node mihomo_sniffer() {
  Node sniffer = Node::mapping();
  sniffer.set("enable", Node::boolean(true));
  sniffer.set("override-destination", Node::boolean(true));
  sniffer.set("force-dns-mapping", Node::boolean(true));
  sniffer.set("parse-pure-ip", Node::boolean(true));
  Node http = sniff_ports({Node::unsigned_integer(80), text_node("8080-8880")});
  http.set("override-destination", Node::boolean(true));
  Node sniff = Node::mapping();
  sniff.set("TLS", sniff_ports({Node::unsigned_integer(443), Node::unsigned_integer(8443)}));
  sniff.set("HTTP", std::move(http));
  sniffer.set("sniff", std::move(sniff));
  return sniffer;
}

Node mihomo_patch(const RuntimeSettings& settings) {
  Node patch = Node::mapping();
  patch.set("mixed-port", Node::unsigned_integer(settings.mixed_port));
  patch.set("allow-lan", Node::boolean(settings.allow_lan));
  patch.set("unified-delay", Node::boolean(settings.unified_delay));
  patch.set("tcp-concurrent", Node::boolean(true));
  patch.set("bind-address", text_node(settings.allow_lan ? "*" : "127.0.0.1"));
  patch.set("mode", text_node(routing_mode_name(settings.mode)));
  patch.set("log-level", text_node(settings.log_level));
  if (settings.tun) {
    patch.set("tun", mihomo_tun());
    patch.set("dns", mihomo_tun_dns());
    patch.set("sniffer", mihomo_sniffer());
  }
  Node profile = Node::mapping();
  profile.set("store-selected", Node::boolean(true));
  patch.set("profile", std::move(profile));
  if (settings.controller_port != 0) {
    patch.set("external-controller", text_node(controller_address(settings.controller_port)));
    patch.set("secret", text_node(settings.secret));
  }
  return patch;
}

// Root keys the profile must not keep beside the patch: the listener and controller keys above,
// and "tun" while TUN capture is off.
std::set<std::string, std::less<>> removed_untagged_keys(const RuntimeSettings& settings) {
  std::set<std::string, std::less<>> keys(kProfileListenerKeys.begin(), kProfileListenerKeys.end());
  if (settings.controller_port != 0) {
    keys.insert(kProfileControllerKeys.begin(), kProfileControllerKeys.end());
  }
  if (!settings.tun) keys.insert("tun");
  return keys;
}

// A DNS server of the profile's own ("dns.listen", e.g. 0.0.0.0:53) is a listener too.
void remove_dns_listener(Node& root) {
  Node* dns = root.find("dns");
  if (dns == nullptr || !dns->untagged().is_mapping()) return;
  std::erase_if(dns->untagged().members(), [](const std::pair<Node, Node>& member) {
    const Node& key = member.first.untagged();
    return key.is_string() && key.as_string() == "listen";
  });
}

// Removes those keys, in any spelling, and a tagged spelling of any key the patch set: the merge
// tells "!custom secret" from "secret", so both would reach the engine.
void remove_profile_owned_keys(Node& document, const Node& patch, const RuntimeSettings& settings) {
  Node& root = document.untagged();
  if (!root.is_mapping()) return;
  remove_dns_listener(root);
  const std::set<std::string, std::less<>> removed = removed_untagged_keys(settings);
  std::erase_if(root.members(), [&](const std::pair<Node, Node>& member) {
    const Node& key = member.first.untagged();
    if (!key.is_string()) return false;
    if (removed.contains(key.as_string())) return true;
    return member.first.kind() == yaml::NodeKind::Tagged && patch.find(key.as_string());
  });
}

void prepend_direct_rules(Node& document) {
  Node& root = document.untagged();
  if (!root.is_mapping()) return;
  Node* rules = root.find("rules");
  if (rules == nullptr || !rules->untagged().is_sequence()) return;
  std::vector<Node>& items = rules->untagged().items();
  std::vector<Node> direct;
  for (const char* range : kDirectRanges) {
    direct.push_back(text_node("IP-CIDR," + std::string(range) + ",DIRECT,no-resolve"));
  }
  items.insert(items.begin(), std::make_move_iterator(direct.begin()),
               std::make_move_iterator(direct.end()));
}

Result<std::string, std::string> write_mihomo(const Node& document,
                                              const yaml::SplicedLists& lists,
                                              const RuntimeSettings& settings) {
  auto written = yaml::write_yaml(document, lists);
  if (!written) {
    return unexpected(without_secret(overrides::yaml_error_text(written.error()), settings.secret));
  }
  return std::move(*written);
}

}  // namespace

std::optional<RoutingMode> parse_routing_mode(std::string_view name) {
  const std::string lower = text::to_lower_ascii(name);
  if (lower == "rule") return RoutingMode::Rule;
  if (lower == "global") return RoutingMode::Global;
  if (lower == "direct") return RoutingMode::Direct;
  return std::nullopt;
}

std::string_view routing_mode_name(RoutingMode mode) {
  switch (mode) {
    case RoutingMode::Global:
      return "global";
    case RoutingMode::Direct:
      return "direct";
    case RoutingMode::Rule:
      break;
  }
  return "rule";
}

Result<std::string, std::string> apply_runtime_settings(std::string_view config,
                                                        const RuntimeSettings& settings,
                                                        std::vector<ConfigListener>* listeners) {
  if (settings.engine != store::EngineKind::Mihomo) {
    return apply_runtime_settings_singbox(config, settings, listeners);
  }
  auto document = yaml::read_yaml(config, yaml::kConfigReadLimits);
  if (!document) {
    return unexpected(
        without_secret(overrides::yaml_error_text(document.error()), settings.secret));
  }
  apply_runtime_settings_mihomo(*document, settings);
  if (listeners != nullptr) *listeners = mihomo_config_listeners(*document);
  return write_mihomo(*document, yaml::SplicedLists(), settings);
}

Result<std::string, std::string> apply_runtime_settings_mihomo(std::string_view config,
                                                               const RuntimeSettings& settings) {
  RuntimeSettings mihomo = settings;
  mihomo.engine = store::EngineKind::Mihomo;
  return apply_runtime_settings(config, mihomo);
}

void apply_runtime_settings_mihomo(yaml::Node& document, const RuntimeSettings& settings) {
  const Node patch = mihomo_patch(settings);
  overrides::deep_merge_yaml(document, patch);
  remove_profile_owned_keys(document, patch, settings);
  keep_loopback_allowed(document.untagged());
  prepend_direct_rules(document);
}

Result<std::string, std::string> apply_runtime_settings(ConfigDocument document,
                                                        const RuntimeSettings& settings,
                                                        std::vector<ConfigListener>* listeners) {
  if (document.engine != settings.engine) {
    auto text = write_config_document(document);
    if (!text) return unexpected(render_error_message(text.error()));
    return apply_runtime_settings(*text, settings, listeners);
  }
  if (settings.engine == store::EngineKind::Mihomo) {
    apply_runtime_settings_mihomo(document.mihomo, settings);
    if (listeners != nullptr) *listeners = mihomo_config_listeners(document.mihomo);
    return write_mihomo(document.mihomo, document.mihomo_lists, settings);
  }
  KV_TRY_VOID(apply_singbox_settings(document.singbox, settings));
  if (listeners != nullptr) *listeners = singbox_config_listeners(document.singbox);
  return write_singbox(document.singbox, document.inline_rules, settings);
}

Result<std::string, std::string> set_routing_mode(std::string_view config, store::EngineKind engine,
                                                  RoutingMode mode) {
  if (engine == store::EngineKind::SingBox) {
    auto parsed = json::parse(config);
    if (!parsed) return unexpected(parsed.error().to_string());
    Json document = json::to_nlohmann(std::move(*parsed));
    if (!document.is_object()) return std::string(config);
    set_default_mode(document, singbox_mode_names(document).of(mode));
    return rules::InlineRuleLists().write(document, true);
  }
  auto document = yaml::read_yaml(config, yaml::kConfigReadLimits);
  if (!document) return unexpected(overrides::yaml_error_text(document.error()));
  Node& root = document->untagged();
  if (!root.is_mapping()) return std::string(config);
  root.set("mode", text_node(routing_mode_name(mode)));
  auto written = yaml::write_yaml(*document);
  if (!written) return unexpected(overrides::yaml_error_text(written.error()));
  return std::move(*written);
}

}  // namespace korvalen::render
