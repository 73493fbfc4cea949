#include "singbox_config.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "singbox_schema.h"
#include "text_util.h"

namespace korvalen::test_engine {
namespace {

using OrderedJson = nlohmann::ordered_json;
using Json = nlohmann::json;

struct Spelling {
  std::string_view config;
  std::string_view controller;
};

constexpr std::array kTypes = {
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

std::string controller_type(const std::string& config_type) {
  for (const Spelling& spelling : kTypes) {
    if (spelling.config == config_type) return std::string(spelling.controller);
  }
  return "Unknown";
}

SingBoxVersion version_of(const std::string& text) {
  SingBoxVersion version;
  const std::vector<std::string> parts = split(text, '.');
  if (parts.size() >= 2) {
    std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), version.major);
    std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), version.minor);
  }
  return version;
}

// What Go's decoder says about text that is no JSON.
std::string syntax_error(std::string_view text, std::size_t byte) {
  if (byte == 0 || byte > text.size()) return "unexpected end of JSON input";
  const char c = text[byte - 1];
  std::string shown(1, c);
  if (c == '\n') shown = "\\n";
  if (c == '\t') shown = "\\t";
  if (c == '\r') shown = "\\r";
  return "invalid character '" + shown + "' looking for beginning of value";
}

std::string text_of(const Json& object, const char* key, std::string fallback = "") {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

std::vector<std::string> texts_of(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return {};
  if (found->is_string()) return {found->get<std::string>()};
  std::vector<std::string> texts;
  for (const Json& item : *found) {
    if (item.is_string()) texts.push_back(item.get<std::string>());
  }
  return texts;
}

// A condition's text as the engine prints it: "key=value", "key=[a b]", "key=[a b c...]".
std::string item_text(const std::string& key, const Json& value) {
  if (!value.is_array())
    return key + "=" + (value.is_string() ? value.get<std::string>() : value.dump());
  std::vector<std::string> shown;
  for (const Json& item : value)
    shown.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  if (shown.size() == 1) return key + "=" + shown[0];
  std::string joined;
  for (std::size_t i = 0; i < shown.size() && i < 3; ++i) joined += (i ? " " : "") + shown[i];
  return key + "=[" + joined + (shown.size() > 3 ? "...]" : "]");
}

std::string rule_description(const Json& rule) {
  const bool invert = rule.value("invert", false);
  std::string text;
  if (text_of(rule, "type") == "logical") {
    const std::string op = text_of(rule, "mode") == "or" ? " || " : " && ";
    for (const Json& sub : rule.value("rules", Json::array())) {
      text += (text.empty() ? "" : op) + rule_description(sub);
    }
  } else {
    static const std::set<std::string> kNotConditions = {"type",   "invert",  "action",  "outbound",
                                                         "method", "no_drop", "sniffer", "timeout",
                                                         "server", "strategy"};
    for (const auto& [key, value] : rule.items()) {
      if (kNotConditions.count(key) != 0) continue;
      text += (text.empty() ? "" : " ") + item_text(key, value);
    }
  }
  return invert ? "!(" + text + ")" : text;
}

std::string action_text(const Json& rule) {
  const std::string action = text_of(rule, "action", "route");
  if (action == "route" || action == "bypass")
    return action + "(" + text_of(rule, "outbound") + ")";
  return action;
}

// `default_mode` and every clash_mode of the route and DNS rules: the custom ones sorted, then
// Rule, Global and Direct where present.
void collect_clash_modes(const Json& rules, std::set<std::string>& modes) {
  if (!rules.is_array()) return;
  for (const Json& rule : rules) {
    if (!rule.is_object()) continue;
    if (rule.contains("clash_mode") && rule["clash_mode"].is_string()) {
      modes.insert(rule["clash_mode"].get<std::string>());
    }
    collect_clash_modes(rule.value("rules", Json()), modes);
  }
}

std::vector<std::string> mode_list(const Json& root, const std::string& default_mode) {
  std::set<std::string> modes = {default_mode};
  if (root.contains("route")) collect_clash_modes(root["route"].value("rules", Json()), modes);
  if (root.contains("dns")) collect_clash_modes(root["dns"].value("rules", Json()), modes);
  std::vector<std::string> list;
  for (const std::string& mode : modes) {
    const std::string lower = lower_ascii(mode);
    if (lower != "rule" && lower != "global" && lower != "direct") list.push_back(mode);
  }
  for (std::string_view wanted : {"rule", "global", "direct"}) {
    for (const std::string& mode : modes) {
      if (lower_ascii(mode) == wanted) list.push_back(mode);
    }
  }
  return list;
}

// Go leaves a field that is null as it was: the reading below sees it as absent.
void drop_nulls(Json& value) {
  if (value.is_array()) {
    for (Json& item : value) drop_nulls(item);
    return;
  }
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end();) {
    if (it->is_null()) {
      it = value.erase(it);
      continue;
    }
    drop_nulls(*it);
    ++it;
  }
}

Json member(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) ? object[key] : Json();
}

void read_inbounds(const Json& root, EngineConfig& config) {
  const Json inbounds = member(root, "inbounds");
  for (std::size_t i = 0; inbounds.is_array() && i < inbounds.size(); ++i) {
    const Json& inbound = inbounds[i];
    const std::string type = text_of(inbound, "type");
    const std::string tag = text_of(inbound, "tag", std::to_string(i));
    if (type == "mixed") {
      config.mixed_port = inbound.value("listen_port", 0);
      config.mixed_tag = tag;
      config.mixed_host = text_of(inbound, "listen", "127.0.0.1");
    } else if (type == "tun") {
      config.tun_wanted = true;
      config.tun_tag = tag;
    }
  }
}

Result<void, std::string> read_outbounds(const Json& root, EngineConfig& config) {
  const Json outbounds = member(root, "outbounds");
  std::set<std::string> tags;
  for (std::size_t i = 0; outbounds.is_array() && i < outbounds.size(); ++i) {
    const Json& outbound = outbounds[i];
    const std::string type = text_of(outbound, "type");
    const std::string tag = text_of(outbound, "tag", std::to_string(i));
    const std::string where = "create service: initialize outbound[" + std::to_string(i) + "]: ";
    if (!tags.insert(tag).second) {
      return unexpected(where + "duplicate outbound/endpoint tag: " + tag);
    }
    config.outbound_order.push_back(tag);
    if (type != "selector" && type != "urltest") {
      config.proxies.push_back({tag, controller_type(type), true, ""});
      continue;
    }
    GroupDef group;
    group.name = tag;
    group.type = controller_type(type);
    group.members = texts_of(outbound, "outbounds");
    if (group.members.empty()) return unexpected(where + "missing tags");
    group.default_member = text_of(outbound, "default");
    group.test_url = text_of(outbound, "url");
    group.expected_status = "*";
    config.groups.push_back(std::move(group));
  }
  const Json route = member(root, "route");
  config.default_outbound = text_of(route, "final");
  if (config.default_outbound.empty()) {
    config.default_outbound = config.outbound_order.empty() ? "direct" : config.outbound_order[0];
  }
  return {};
}

void read_rules(const Json& root, EngineConfig& config) {
  const Json route = member(root, "route");
  for (const Json& rule_set : member(route, "rule_set").is_array() ? route["rule_set"] : Json()) {
    RuleSetDef definition;
    definition.name = text_of(rule_set, "tag");
    definition.rules = member(rule_set, "rules");
    config.rule_sets[definition.name] = std::move(definition);
  }
  for (const Json& item : member(route, "rules").is_array() ? route["rules"] : Json()) {
    RuleDef rule;
    rule.type = text_of(item, "type", "default");
    rule.payload = rule_description(item);
    rule.proxy = action_text(item);
    rule.singbox = item;
    rule.target = text_of(item, "outbound");
    config.rules.push_back(std::move(rule));
  }
}

// --- tags that must name something -------------------------------------------------------------

struct Names {
  std::set<std::string> outbounds;
  std::set<std::string> dns_servers;
  std::set<std::string> rule_sets;
};

Result<void, std::string> check_rule_sets_named(const Json& rule, const Names& names,
                                                const std::string& where) {
  for (const std::string& tag : texts_of(rule, "rule_set")) {
    if (names.rule_sets.count(tag) == 0) return unexpected(where + "rule-set not found: " + tag);
  }
  for (const Json& sub : member(rule, "rules").is_array() ? rule["rules"] : Json()) {
    KV_TRY_VOID(check_rule_sets_named(sub, names, where));
  }
  return {};
}

Result<void, std::string> check_resolver(const Json& value, const Names& names,
                                         const std::string& where) {
  const std::string server =
      value.is_string() ? value.get<std::string>() : text_of(value, "server");
  if (!server.empty() && names.dns_servers.count(server) == 0) {
    return unexpected(where + "domain resolver not found: " + server);
  }
  return {};
}

Result<void, std::string> check_references(const Json& root, const EngineConfig& config) {
  Names names;
  names.outbounds.insert(config.outbound_order.begin(), config.outbound_order.end());
  const Json dns = member(root, "dns");
  for (const Json& server : member(dns, "servers").is_array() ? dns["servers"] : Json()) {
    names.dns_servers.insert(text_of(server, "tag"));
  }
  for (const auto& [name, unused] : config.rule_sets) names.rule_sets.insert(name);
  const std::string start = "start service: ";

  const Json outbounds = member(root, "outbounds");
  for (const Json& outbound : outbounds.is_array() ? outbounds : Json()) {
    const std::string tag = text_of(outbound, "tag");
    std::vector<std::string> needed = texts_of(outbound, "outbounds");
    if (!text_of(outbound, "detour").empty()) needed.push_back(text_of(outbound, "detour"));
    for (const std::string& dependency : needed) {
      if (names.outbounds.count(dependency) == 0) {
        return unexpected(start + "dependency[" + dependency + "] not found for outbound[" + tag +
                          "]");
      }
    }
    const std::string chosen = text_of(outbound, "default");
    if (!chosen.empty() && std::find(needed.begin(), needed.end(), chosen) == needed.end()) {
      return unexpected(start + "initialize outbound/" + text_of(outbound, "type") + "[" + tag +
                        "]: default outbound not found: " + chosen);
    }
    if (outbound.contains("domain_resolver")) {
      KV_TRY_VOID(check_resolver(outbound["domain_resolver"], names,
                                 start + "initialize outbound[" + tag + "]: "));
    }
  }
  const Json route = member(root, "route");
  const std::string final_tag = text_of(route, "final");
  if (!final_tag.empty() && names.outbounds.count(final_tag) == 0) {
    return unexpected(start + "default outbound not found: " + final_tag);
  }
  if (route.contains("default_domain_resolver")) {
    KV_TRY_VOID(check_resolver(route["default_domain_resolver"], names, start));
  }
  const Json route_rules = member(route, "rules");
  for (std::size_t i = 0; route_rules.is_array() && i < route_rules.size(); ++i) {
    const std::string where = start + "initialize rule[" + std::to_string(i) + "]: ";
    const std::string outbound = text_of(route_rules[i], "outbound");
    if (!outbound.empty() && names.outbounds.count(outbound) == 0) {
      return unexpected(where + "outbound not found: " + outbound);
    }
    KV_TRY_VOID(check_rule_sets_named(route_rules[i], names, where));
  }
  for (const Json& rule_set : member(route, "rule_set").is_array() ? route["rule_set"] : Json()) {
    const std::string detour = text_of(rule_set, "download_detour");
    if (!detour.empty() && names.outbounds.count(detour) == 0) {
      return unexpected(start + "initialize rule-set[" + text_of(rule_set, "tag") +
                        "]: download detour not found: " + detour);
    }
  }
  for (const Json& server : member(dns, "servers").is_array() ? dns["servers"] : Json()) {
    const std::string where = start + "initialize DNS server[" + text_of(server, "tag") + "]: ";
    const std::string detour = text_of(server, "detour");
    if (!detour.empty() && names.outbounds.count(detour) == 0) {
      return unexpected(where + "outbound detour not found: " + detour);
    }
    if (server.contains("domain_resolver")) {
      KV_TRY_VOID(check_resolver(server["domain_resolver"], names, where));
    }
  }
  const std::string dns_final = text_of(dns, "final");
  if (!dns_final.empty() && names.dns_servers.count(dns_final) == 0) {
    return unexpected(start + "default DNS server not found: " + dns_final);
  }
  const Json dns_rules = member(dns, "rules");
  for (std::size_t i = 0; dns_rules.is_array() && i < dns_rules.size(); ++i) {
    const std::string where = start + "initialize DNS rule[" + std::to_string(i) + "]: ";
    const std::string server = text_of(dns_rules[i], "server");
    if (!server.empty() && names.dns_servers.count(server) == 0) {
      return unexpected(where + "DNS server not found: " + server);
    }
    KV_TRY_VOID(check_rule_sets_named(dns_rules[i], names, where));
  }
  return {};
}

}  // namespace

Result<EngineConfig, std::string> parse_singbox_config(std::string_view json_text,
                                                       const SingBoxReadContext& context) {
  const std::string decode = "decode config at " + context.shown_path + ": ";
  if (json_text.substr(0, 3) == "\xEF\xBB\xBF") {
    return unexpected(decode + "invalid character 'ï' looking for beginning of value");
  }
  OrderedJson document;
  try {
    document = OrderedJson::parse(json_text);
  } catch (const nlohmann::json::parse_error& error) {
    return unexpected(decode + syntax_error(json_text, error.byte));
  }
  if (auto checked = check_singbox_schema(document, version_of(context.version)); !checked) {
    return unexpected((checked.error().decoding ? decode : "create service: ") +
                      checked.error().text);
  }
  Json root = Json::parse(document.dump());
  drop_nulls(root);
  EngineConfig config;
  config.kind = EngineKind::SingBox;
  const Json log = member(root, "log");
  config.log_level = text_of(log, "level", "info");
  config.log_timestamp = log.is_object() && log.value("timestamp", false);
  config.log_disabled = log.is_object() && log.value("disabled", false);
  read_inbounds(root, config);
  KV_TRY_VOID(read_outbounds(root, config));
  read_rules(root, config);
  const Json experimental = member(root, "experimental");
  const Json clash_api = member(experimental, "clash_api");
  config.controller = text_of(clash_api, "external_controller");
  config.secret = text_of(clash_api, "secret");
  config.mode = text_of(clash_api, "default_mode", "Rule");
  if (config.mode.empty()) config.mode = "Rule";
  config.mode_list = mode_list(root, config.mode);
  const Json cache_file = member(experimental, "cache_file");
  if (cache_file.is_object() && cache_file.value("enabled", false)) {
    config.cache_file = text_of(cache_file, "path", "cache.db");
    if (config.cache_file.is_relative()) {
      config.cache_file = context.working_directory / config.cache_file;
    }
  }
  KV_TRY_VOID(check_references(root, config));
  return config;
}

}  // namespace korvalen::test_engine
