/*
 * Turns a mihomo YAML text or a sing-box JSON text into one EngineConfig that the controller can
 * serve from. Both readers first build a JSON tree, then copy out the settings and translate the
 * type words through constant tables into the names the controller reports. For mihomo, proxies
 * and groups have to be read before group members and rules are checked, because those checks look
 * names up in the configuration filled so far. Failures come back as strings that begin the way an
 * engine's own messages would, and the two public functions also turn exceptions from the tree
 * into such strings.
 */
#include "engine_config.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <utility>

#include "korvalen/json/json_reader.h"
#include "korvalen/json/json_to_nlohmann.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::test_engine {
namespace {

using Json = nlohmann::json;

// Pairs the word used in a configuration with the one shown by the controller. The views point at
// string literals, so entries can be copied and returned freely.
struct Spelling {
  std::string_view config;
  std::string_view controller;
};

// A proxy type missing from this table makes the configuration fail to load, so supporting a new
// one starts here.
constexpr std::array kMihomoProxyTypes = {
    Spelling{"ss", "Shadowsocks"},
    Spelling{"ssr", "ShadowsocksR"},
    Spelling{"snell", "Snell"},
    Spelling{"socks5", "Socks5"},
    Spelling{"http", "Http"},
    Spelling{"vmess", "Vmess"},
    Spelling{"vless", "Vless"},
    Spelling{"trojan", "Trojan"},
    Spelling{"hysteria", "Hysteria"},
    Spelling{"hysteria2", "Hysteria2"},
    Spelling{"wireguard", "WireGuard"},
    Spelling{"tuic", "Tuic"},
    Spelling{"ssh", "Ssh"},
    Spelling{"mieru", "Mieru"},
    Spelling{"anytls", "AnyTLS"},
    Spelling{"direct", "Direct"},
    Spelling{"dns", "Dns"},
};

// The controller compares these second words directly, for instance "URLTest" when it decides
// whether a member can be pinned. Changing one here means changing those comparisons too.
constexpr std::array kMihomoGroupTypes = {
    Spelling{"select", "Selector"},   Spelling{"url-test", "URLTest"},
    Spelling{"fallback", "Fallback"}, Spelling{"load-balance", "LoadBalance"},
    Spelling{"relay", "Relay"},
};

// Two configuration words may share a controller name, as IP-CIDR and IP-CIDR6 do. The lookup is
// case-sensitive, so a rule starting with "domain" is refused.
constexpr std::array kMihomoRuleTypes = {
    Spelling{"DOMAIN", "Domain"},
    Spelling{"DOMAIN-SUFFIX", "DomainSuffix"},
    Spelling{"DOMAIN-KEYWORD", "DomainKeyword"},
    Spelling{"DOMAIN-REGEX", "DomainRegex"},
    Spelling{"GEOSITE", "GeoSite"},
    Spelling{"GEOIP", "GeoIP"},
    Spelling{"SRC-GEOIP", "SrcGeoIP"},
    Spelling{"IP-ASN", "IPASN"},
    Spelling{"SRC-IP-ASN", "SrcIPASN"},
    Spelling{"IP-CIDR", "IPCIDR"},
    Spelling{"IP-CIDR6", "IPCIDR"},
    Spelling{"SRC-IP-CIDR", "SrcIPCIDR"},
    Spelling{"IP-SUFFIX", "IPSuffix"},
    Spelling{"SRC-IP-SUFFIX", "SrcIPSuffix"},
    Spelling{"SRC-PORT", "SrcPort"},
    Spelling{"DST-PORT", "DstPort"},
    Spelling{"IN-PORT", "InPort"},
    Spelling{"IN-USER", "InUser"},
    Spelling{"IN-NAME", "InName"},
    Spelling{"IN-TYPE", "InType"},
    Spelling{"PROCESS-NAME", "ProcessName"},
    Spelling{"PROCESS-PATH", "ProcessPath"},
    Spelling{"PROCESS-NAME-REGEX", "ProcessNameRegex"},
    Spelling{"PROCESS-PATH-REGEX", "ProcessPathRegex"},
    Spelling{"MATCH", "Match"},
    Spelling{"RULE-SET", "RuleSet"},
    Spelling{"NETWORK", "Network"},
    Spelling{"DSCP", "DSCP"},
    Spelling{"UID", "Uid"},
    Spelling{"SUB-RULE", "SubRules"},
    Spelling{"AND", "AND"},
    Spelling{"OR", "OR"},
    Spelling{"NOT", "NOT"},
};

// Serves outbounds and groups alike. The controller leaves Direct, Reject and DNS out of the
// GLOBAL members by these spellings, which is why "block" has to become Reject.
constexpr std::array kSingBoxTypes = {
    Spelling{"direct", "Direct"},
    Spelling{"block", "Reject"},
    Spelling{"dns", "DNS"},
    Spelling{"socks", "SOCKS"},
    Spelling{"http", "HTTP"},
    Spelling{"shadowsocks", "Shadowsocks"},
    Spelling{"vmess", "VMess"},
    Spelling{"trojan", "Trojan"},
    Spelling{"naive", "Naive"},
    Spelling{"wireguard", "WireGuard"},
    Spelling{"hysteria", "Hysteria"},
    Spelling{"tor", "Tor"},
    Spelling{"ssh", "SSH"},
    Spelling{"shadowtls", "ShadowTLS"},
    Spelling{"shadowsocksr", "ShadowsocksR"},
    Spelling{"vless", "VLESS"},
    Spelling{"tuic", "TUIC"},
    Spelling{"hysteria2", "Hysteria2"},
    Spelling{"anytls", "AnyTLS"},
    Spelling{"tailscale", "Tailscale"},
    Spelling{"selector", "Selector"},
    Spelling{"urltest", "URLTest"},
};

// Returns a pointer into the table, valid for as long as the table is, or null when no entry
// matches exactly. Callers decide whether null is an error: the mihomo readers refuse it,
// singbox_type does not.
template <std::size_t N>
const Spelling* find_spelling(const std::array<Spelling, N>& table, std::string_view config) {
  for (const Spelling& spelling : table) {
    if (spelling.config == config) return &spelling;
  }
  return nullptr;
}

// The names every mihomo configuration can refer to without defining them.
constexpr std::array<std::string_view, 6> kMihomoBuiltins = {"DIRECT", "REJECT",     "REJECT-DROP",
                                                             "PASS",   "COMPATIBLE", "GLOBAL"};

// For the key "mode" and "string" the second line reads: cannot unmarshal `mode` into string.
std::string unmarshal_error(std::string_view key, std::string_view expected) {
  return "yaml: unmarshal errors:\n  cannot unmarshal `" + std::string(key) + "` into " +
         std::string(expected);
}

// A missing key and an explicit null, such as "mode:" with nothing after it, both give the
// fallback. A value of another type is an error and is not converted.
Result<std::string, std::string> yaml_text(const Json& root, std::string_view key,
                                           std::string fallback) {
  const auto found = root.find(key);
  if (found == root.end() || found->is_null()) return fallback;
  if (!found->is_string()) return unexpected(unmarshal_error(key, "string"));
  return found->get<std::string>();
}

// Follows the same rules as yaml_text. Only a real boolean passes; a quoted "true" is a string and
// is refused.
Result<bool, std::string> yaml_flag(const Json& root, std::string_view key, bool fallback) {
  const auto found = root.find(key);
  if (found == root.end() || found->is_null()) return fallback;
  if (!found->is_boolean()) return unexpected(unmarshal_error(key, "bool"));
  return found->get<bool>();
}

// Zero stands for a port that is not set. The unsigned test refuses negative numbers, and the
// range test has to come before the narrowing, where 65536 would turn into 0.
Result<std::uint16_t, std::string> yaml_port(const Json& root, std::string_view key) {
  const auto found = root.find(key);
  if (found == root.end() || found->is_null()) return std::uint16_t{0};
  if (!found->is_number_unsigned() || found->get<std::uint64_t>() > 65535) {
    return unexpected(unmarshal_error(key, "int"));
  }
  return found->get<std::uint16_t>();
}

// Splits a rule line at the commas outside parentheses (logical rules nest their operands).
std::vector<std::string> split_rule(std::string_view line) {
  std::vector<std::string> parts;
  std::string current;
  int depth = 0;
  for (char c : line) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    // Only commas at depth 0 split. "AND,((DOMAIN,a.com),(NETWORK,udp)),DIRECT" gives three parts,
    // because the commas in the middle are met at depth 1 or 2 and stay in the text.
    if (c == ',' && depth == 0) {
      parts.push_back(current);
      current.clear();
      continue;
    }
    current += c;
  }
  // The text after the last comma is added even when it is empty, so there is at least one part.
  // mihomo_rules depends on that when it reads parts[0].
  parts.push_back(current);
  for (std::string& part : parts) {
    const auto first = part.find_first_not_of(' ');
    const auto last = part.find_last_not_of(' ');
    // A part made only of spaces has no first character to keep and becomes empty; spaces inside a
    // part are kept.
    part = first == std::string::npos ? std::string() : part.substr(first, last - first + 1);
  }
  return parts;
}

// A missing or null list means no proxies, while a value that is not a list is an error. The first
// bad entry ends the reading, and its message usually names the entry's zero-based position.
Result<std::vector<ProxyDef>, std::string> mihomo_proxies(const Json& root) {
  std::vector<ProxyDef> proxies;
  const auto list = root.find("proxies");
  if (list == root.end() || list->is_null()) return proxies;
  if (!list->is_array()) return unexpected(unmarshal_error("proxies", "a list"));
  std::set<std::string> seen;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& item = (*list)[i];
    const std::string where = "proxy " + std::to_string(i) + ": ";
    if (!item.is_object()) return unexpected(where + "is not a mapping");
    if (!item.contains("name") || !item["name"].is_string()) {
      return unexpected(where + "missing name");
    }
    // A missing type becomes an empty word, which the table does not contain, so it is refused
    // like an unknown one.
    const std::string type = item.value("type", "");
    const Spelling* spelling = find_spelling(kMihomoProxyTypes, type);
    if (spelling == nullptr) return unexpected(where + "unsupport proxy type: " + type);
    ProxyDef proxy;
    proxy.name = item["name"].get<std::string>();
    proxy.type = std::string(spelling->controller);
    // UDP is on only for a boolean true; a missing value or one of another type reads as off,
    // without an error.
    proxy.udp = item.contains("udp") && item["udp"].is_boolean() && item["udp"].get<bool>();
    // insert reports false in second when the name was there already. This runs before the move
    // below, while the name is still in place.
    if (!seen.insert(proxy.name).second) {
      return unexpected("proxy " + proxy.name + " is the duplicate name");
    }
    proxies.push_back(std::move(proxy));
  }
  return proxies;
}

// Reads the groups without checking that their members exist, because a group may name another
// that comes later in the list. check_group_members does that once all are known.
Result<std::vector<GroupDef>, std::string> mihomo_groups(const Json& root) {
  std::vector<GroupDef> groups;
  const auto list = root.find("proxy-groups");
  if (list == root.end() || list->is_null()) return groups;
  if (!list->is_array()) return unexpected(unmarshal_error("proxy-groups", "a list"));
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& item = (*list)[i];
    const std::string where = "proxy group[" + std::to_string(i) + "]: ";
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) {
      return unexpected(where + "missing name");
    }
    const std::string type = item.value("type", "");
    const Spelling* spelling = find_spelling(kMihomoGroupTypes, type);
    if (spelling == nullptr) return unexpected(where + "unsupported group type: " + type);
    GroupDef group;
    group.name = item["name"].get<std::string>();
    group.type = std::string(spelling->controller);
    if (item.contains("proxies") && item["proxies"].is_array()) {
      for (const Json& member : item["proxies"]) {
        if (!member.is_string()) return unexpected(where + "proxy names must be strings");
        group.members.push_back(member.get<std::string>());
      }
    }
    // A missing, empty or non-list `proxies` ends here, so a loaded mihomo group has at least one
    // member.
    if (group.members.empty()) return unexpected(where + "`use` or `proxies` missing");
    // The defaults cover missing keys only. A key that is present with an unconvertible type makes
    // value() throw, which parse_mihomo_config turns into an error.
    group.test_url = item.value("url", "");
    group.expected_status = item.value("expected-status", "*");
    group.hidden = item.value("hidden", false);
    group.icon = item.value("icon", "");
    groups.push_back(std::move(group));
  }
  return groups;
}

// Proxies, groups and built-ins share one set of names. The answer depends on how far the
// configuration has been filled, so call it only after proxies and groups are in place.
bool is_known_target(const EngineConfig& config, const std::string& name) {
  if (std::find(kMihomoBuiltins.begin(), kMihomoBuiltins.end(), name) != kMihomoBuiltins.end()) {
    return true;
  }
  for (const ProxyDef& proxy : config.proxies) {
    if (proxy.name == name) return true;
  }
  for (const GroupDef& group : config.groups) {
    if (group.name == name) return true;
  }
  return false;
}

// Takes the partly filled configuration in order to check targets; its proxies and groups must
// already be there. Rules keep their order from the file.
Result<std::vector<RuleDef>, std::string> mihomo_rules(const Json& root,
                                                       const EngineConfig& config) {
  std::vector<RuleDef> rules;
  const auto list = root.find("rules");
  if (list == root.end() || list->is_null()) return rules;
  if (!list->is_array()) return unexpected(unmarshal_error("rules", "a list"));
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (!(*list)[i].is_string()) return unexpected(unmarshal_error("rules", "a list of strings"));
    const std::string line = (*list)[i].get<std::string>();
    const std::string where = "rules[" + std::to_string(i) + "] [" + line + "] error: ";
    const std::vector<std::string> parts = split_rule(line);
    const Spelling* spelling = find_spelling(kMihomoRuleTypes, parts[0]);
    if (spelling == nullptr) return unexpected(where + "unsupported rule type " + parts[0]);
    RuleDef rule;
    rule.type = std::string(spelling->controller);
    const bool is_match = rule.type == "Match";
    // MATCH has only a target, so two parts are enough; other types need a payload as well.
    // Further parts are ignored: "GEOIP,CN,DIRECT,no-resolve" gives the payload "CN" and the
    // target DIRECT.
    if (parts.size() < (is_match ? 2u : 3u)) return unexpected(where + "format invalid");
    rule.payload = is_match ? "" : parts[1];
    rule.proxy = is_match ? parts[1] : parts[2];
    // The payload "CN" is stored as "cn". SRC-GEOIP has a different controller name and keeps its
    // case.
    if (rule.type == "GeoIP") rule.payload = lower_ascii(rule.payload);
    if (!is_known_target(config, rule.proxy)) {
      return unexpected(where + "proxy [" + rule.proxy + "] not found");
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

// Runs after all groups are read, so the order of groups in the file does not matter. The message
// gives the group's zero-based position and the member that was not found.
Result<void, std::string> check_group_members(const EngineConfig& config) {
  for (std::size_t i = 0; i < config.groups.size(); ++i) {
    for (const std::string& member : config.groups[i].members) {
      if (!is_known_target(config, member)) {
        return unexpected("proxy group[" + std::to_string(i) + "]: '" + member + "' not found");
      }
    }
  }
  return {};
}

}  // namespace

// Changes only A to Z and ignores the locale, so the bytes of other UTF-8 characters stay as they
// are.
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Expects text already in lower case: "Rule" is refused unless it goes through lower_ascii first,
// as the configuration reader does.
bool is_mihomo_mode(const std::string& lower_mode) {
  return lower_mode == "rule" || lower_mode == "global" || lower_mode == "direct";
}

// Exact words only: "warn" is not accepted here, "warning" is. The /logs stream uses this check
// too, on the client's word without lowering it.
bool is_mihomo_log_level(const std::string& lower_level) {
  return lower_level == "debug" || lower_level == "info" || lower_level == "warning" ||
         lower_level == "error" || lower_level == "silent";
}

namespace {

Result<EngineConfig, std::string> read_mihomo_config(std::string_view yaml_text_input) {
  auto parsed = yaml::read_yaml_sorted(yaml_text_input);
  if (!parsed) {
    const yaml::YamlError& error = parsed.error();
    if (error.line == 0) return unexpected("yaml: " + error.message);
    return unexpected("yaml: line " + std::to_string(error.line) + ": " + error.message);
  }
  // An empty document parses to null and is treated as an empty mapping, so it loads with the
  // defaults below.
  const Json root = parsed->is_null() ? Json::object() : std::move(*parsed);
  if (!root.is_object()) return unexpected(unmarshal_error("the document", "a mapping"));

  EngineConfig config;
  config.kind = EngineKind::Mihomo;
  config.controller = KV_TRY(yaml_text(root, "external-controller", ""));
  config.secret = KV_TRY(yaml_text(root, "secret", ""));
  config.mixed_port = KV_TRY(yaml_port(root, "mixed-port"));
  config.port = KV_TRY(yaml_port(root, "port"));
  config.socks_port = KV_TRY(yaml_port(root, "socks-port"));
  config.redir_port = KV_TRY(yaml_port(root, "redir-port"));
  config.tproxy_port = KV_TRY(yaml_port(root, "tproxy-port"));
  // Lowered before the check, so "Global" is accepted and stored as "global". The log level below
  // is handled the same way.
  config.mode = lower_ascii(KV_TRY(yaml_text(root, "mode", "rule")));
  if (!is_mihomo_mode(config.mode)) return unexpected(std::string("invalid mode"));
  config.log_level = lower_ascii(KV_TRY(yaml_text(root, "log-level", "info")));
  if (!is_mihomo_log_level(config.log_level)) return unexpected(std::string("invalid mode"));
  config.allow_lan = KV_TRY(yaml_flag(root, "allow-lan", false));
  config.bind_address = KV_TRY(yaml_text(root, "bind-address", "*"));
  config.ipv6 = KV_TRY(yaml_flag(root, "ipv6", true));
  // Kept as a whole tree instead of separate fields; a value that is not a mapping is ignored and
  // leaves the default.
  if (root.contains("tun") && root["tun"].is_object()) config.tun = root["tun"];
  if (root.contains("dns") && root["dns"].is_object()) {
    config.dns_enabled = root["dns"].value("enable", false);
  }
  config.proxies = KV_TRY(mihomo_proxies(root));
  config.groups = KV_TRY(mihomo_groups(root));
  // A proxy and a group may not share a name, because group members and rules refer to both by
  // name alone. Duplicates among the proxies were already refused by mihomo_proxies.
  for (const GroupDef& group : config.groups) {
    for (const ProxyDef& proxy : config.proxies) {
      if (proxy.name == group.name)
        return unexpected("proxy " + group.name + " is the duplicate name");
    }
  }
  // Members and rules are checked only now, with proxies and groups both in the configuration; any
  // earlier, valid names would be reported as not found.
  KV_TRY_VOID(check_group_members(config));
  config.rules = KV_TRY(mihomo_rules(root, config));
  return config;
}

// An unlisted type becomes "Unknown" and loading goes on, unlike in the mihomo readers, which
// refuse it.
std::string singbox_type(const std::string& config_type) {
  const Spelling* spelling = find_spelling(kSingBoxTypes, config_type);
  return spelling == nullptr ? "Unknown" : std::string(spelling->controller);
}

// The set removes repeated modes by exact spelling, so "rule" and "Rule" would both stay. Anything
// that is not an object with a string clash_mode is skipped.
void collect_clash_modes(const Json& rules, std::set<std::string>& modes) {
  if (!rules.is_array()) return;
  for (const Json& rule : rules) {
    if (rule.is_object() && rule.contains("clash_mode") && rule["clash_mode"].is_string()) {
      modes.insert(rule["clash_mode"].get<std::string>());
    }
  }
}

// `default_mode` and every clash_mode of the route and DNS rules: the custom ones sorted, then
// Rule, Global and Direct where present.
std::vector<std::string> singbox_mode_list(const Json& root, const std::string& default_mode) {
  // Starting with the default mode keeps the list from being empty when no rule names a mode.
  std::set<std::string> modes = {default_mode};
  if (root.contains("route") && root["route"].is_object()) {
    collect_clash_modes(root["route"].value("rules", Json::array()), modes);
  }
  if (root.contains("dns") && root["dns"].is_object()) {
    collect_clash_modes(root["dns"].value("rules", Json::array()), modes);
  }
  std::vector<std::string> list;
  for (const std::string& mode : modes) {
    const std::string lower = lower_ascii(mode);
    if (lower == "rule" || lower == "global" || lower == "direct") continue;
    list.push_back(mode);
  }
  // With the default "Rule" and rules naming "Work", "direct" and "Global", the result is Work,
  // Rule, Global, direct. The comparison ignores case, but the spelling from the file is what gets
  // listed.
  for (std::string_view wanted : {"rule", "global", "direct"}) {
    for (const std::string& mode : modes) {
      if (lower_ascii(mode) == wanted) list.push_back(mode);
    }
  }
  return list;
}

std::vector<RuleDef> singbox_rules(const Json& root) {
  std::vector<RuleDef> rules;
  if (!root.contains("route") || !root["route"].is_object()) return rules;
  const Json list = root["route"].value("rules", Json::array());
  if (!list.is_array()) return rules;
  for (const Json& item : list) {
    if (!item.is_object()) continue;
    RuleDef rule;
    rule.type = item.value("type", "default");
    // Works on a copy: what is left after removing these three keys is the rule's condition, shown
    // as compact JSON. For {"domain":"a.com","outbound":"x"} the payload is {"domain":"a.com"} and
    // the target below is route(x).
    Json condition = item;
    condition.erase("type");
    condition.erase("outbound");
    condition.erase("action");
    rule.payload = condition.dump();
    if (item.contains("outbound") && item["outbound"].is_string()) {
      rule.proxy = "route(" + item["outbound"].get<std::string>() + ")";
    } else {
      // A rule without an outbound shows its action instead, or "route" when it has none.
      rule.proxy = item.value("action", "route");
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

// shown_path appears only in messages; the text itself comes from the caller.
Result<EngineConfig, std::string> read_singbox_config(std::string_view json_text,
                                                      const std::string& shown_path) {
  auto parsed = json::parse(json_text);
  if (!parsed) {
    return unexpected("decode config at " + shown_path + ": " + parsed.error().to_string());
  }
  const Json root = json::to_nlohmann(*parsed);
  if (!root.is_object()) {
    return unexpected("decode config at " + shown_path + ": expected an object");
  }
  EngineConfig config;
  config.kind = EngineKind::SingBox;
  // Holds when there is no log section; inside one, a missing level falls back to the same word.
  config.log_level = "info";
  if (root.contains("log") && root["log"].is_object()) {
    const Json& log = root["log"];
    config.log_level = log.value("level", "info");
    config.log_timestamp = log.value("timestamp", false);
    config.log_disabled = log.value("disabled", false);
  }
  if (root.contains("inbounds") && root["inbounds"].is_array()) {
    for (const Json& inbound : root["inbounds"]) {
      // Later mixed inbounds overwrite earlier ones, so the last in the file decides both the port
      // and the tag.
      if (inbound.is_object() && inbound.value("type", "") == "mixed") {
        config.mixed_port = static_cast<std::uint16_t>(inbound.value("listen_port", 0u) & 0xFFFF);
        config.mixed_tag = inbound.value("tag", "mixed");
      }
    }
  }
  std::string default_mode = "Rule";
  if (root.contains("experimental") && root["experimental"].is_object() &&
      root["experimental"].contains("clash_api")) {
    const Json& api = root["experimental"]["clash_api"];
    if (api.is_object()) {
      config.controller = api.value("external_controller", "");
      config.secret = api.value("secret", "");
      default_mode = api.value("default_mode", "Rule");
    }
  }
  // Kept in the spelling of the file, unlike the mihomo mode, which is lowered.
  config.mode = default_mode;
  config.mode_list = singbox_mode_list(root, default_mode);

  std::set<std::string> tags;
  const Json outbounds = root.value("outbounds", Json::array());
  for (std::size_t i = 0; i < outbounds.size(); ++i) {
    const Json& outbound = outbounds[i];
    if (!outbound.is_object()) continue;
    const std::string type = outbound.value("type", "");
    // An outbound without a tag is named after its position, so the second one becomes "1". Such a
    // name takes part in the duplicate check like a written one.
    const std::string tag = outbound.value("tag", std::to_string(i));
    if (!tags.insert(tag).second) {
      return unexpected("create service: initialize outbound[" + std::to_string(i) +
                        "]: duplicate outbound/endpoint tag: " + tag);
    }
    // Groups and proxies go into separate lists, so this is the only record of their common order.
    // The controller walks it for /proxies and for the GLOBAL members.
    config.outbound_order.push_back(tag);
    if (type == "selector" || type == "urltest") {
      GroupDef group;
      group.name = tag;
      group.type = singbox_type(type);
      for (const Json& member : outbound.value("outbounds", Json::array())) {
        // Entries that are not strings are skipped, whereas the mihomo reader reports them as an
        // error.
        if (member.is_string()) group.members.push_back(member.get<std::string>());
      }
      group.default_member = outbound.value("default", "");
      group.test_url = outbound.value("url", "");
      group.expected_status = "*";
      config.groups.push_back(std::move(group));
    } else {
      // Types that are not groups all end up here, including unlisted ones shown as "Unknown".
      config.proxies.push_back({tag, singbox_type(type), true});
    }
  }
  if (root.contains("route") && root["route"].is_object()) {
    config.default_outbound = root["route"].value("final", "");
  }
  // Without route.final the first outbound becomes the default. The "0" used for a missing tag
  // matches the position name that the loop above gave it.
  if (config.default_outbound.empty() && !outbounds.empty() && outbounds[0].is_object()) {
    config.default_outbound = outbounds[0].value("tag", "0");
  }
  config.rules = singbox_rules(root);
  return config;
}

}  // namespace

// A value of the wrong type somewhere the readers above take one for granted makes the
// tree throw; that is a configuration error like any other.
Result<EngineConfig, std::string> parse_mihomo_config(std::string_view yaml_text_input) {
  // For instance, a group whose `hidden` is a text makes value() throw a type error, which ends up
  // in the message below.
  try {
    return read_mihomo_config(yaml_text_input);
  } catch (const nlohmann::json::exception& error) {
    return unexpected("yaml: unmarshal errors:\n  " + std::string(error.what()));
  }
}

Result<EngineConfig, std::string> parse_singbox_config(std::string_view json_text,
                                                       const std::string& shown_path) {
  // A numeric log level would throw here in the same way; the message starts like the reader's own
  // decode errors, with the shown path.
  try {
    return read_singbox_config(json_text, shown_path);
  } catch (const nlohmann::json::exception& error) {
    return unexpected("decode config at " + shown_path + ": " + error.what());
  }
}

}  // namespace korvalen::test_engine
