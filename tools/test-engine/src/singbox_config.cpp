/*
 * Turns the text of a sing-box configuration into an EngineConfig, or into a refusal with the
 * message to print. The stages run in a fixed order and the first to fail supplies the message:
 * blanking comments, parsing, the schema check, dropping nulls, the search for double tags,
 * building the service and, if asked, starting it. Only then do the readers for inbounds,
 * outbounds and rules fill one config from the same JSON tree, which they do not change. Rules are
 * kept twice, as text to show and as JSON to evaluate.
 */
#include "singbox_config.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <set>

#include "singbox_schema.h"
#include "singbox_json.h"
#include "singbox_service.h"
#include "text_util.h"

namespace korvalen::test_engine {
namespace {

using OrderedJson = nlohmann::ordered_json;
using Json = nlohmann::json;
using singbox::member;
using singbox::text_of;
using singbox::texts_of;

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

// What Go's decoder says about text that is no JSON, with the row and column the engine adds
// (counted up to the offending byte).
std::string syntax_error(std::string_view text, std::size_t byte) {
  // The byte counts from 1, as the parser reports it. Zero or a value past the end means that the
  // text ran out, and the whole text is then measured.
  std::size_t offset = byte == 0 || byte > text.size() ? text.size() : byte;
  std::string message = "unexpected end of JSON input";
  if (byte != 0 && byte <= text.size()) {
    const char c = text[byte - 1];
    std::string shown(1, c);
    if (c == '\n') shown = "\\n";
    if (c == '\t') shown = "\\t";
    if (c == '\r') shown = "\\r";
    message = "invalid character '" + shown + "' looking for beginning of value";
  }
  const std::string_view prefix = text.substr(0, offset);
  const auto row = std::count(prefix.begin(), prefix.end(), '\n') + 1;
  // For an opening brace, a newline, a space and x with byte 4, the prefix is 4 long and its
  // newline is at index 1, which gives row 2 and column 4 - 1 - 1 = 2.
  const std::size_t line_start = prefix.rfind('\n');
  const std::size_t column =
      line_start == std::string_view::npos ? prefix.size() : prefix.size() - line_start - 1;
  return message + ": row " + std::to_string(row) + ", column " + std::to_string(column);
}

// The engine's reader takes `//`, `/* */` and `#` comments and a comma before a closing bracket:
// they become blanks, keeping every other byte where it was.
std::string without_comments(std::string_view text) {
  std::string clean(text);
  const auto blank = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      // Line breaks stay, so rows and columns in a later syntax error still fit the text as
      // written.
      if (clean[i] != '\n' && clean[i] != '\r') clean[i] = ' ';
    }
  };
  for (std::size_t i = 0; i < clean.size();) {
    const char c = clean[i];
    if (c == '"') {
      // Strings are stepped over whole, so a # or the slashes of a URL inside one start no
      // comment. A backslash skips the character after it, so an escaped quote does not end the
      // string.
      for (++i; i < clean.size() && clean[i] != '"'; ++i) {
        if (clean[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '#' || (c == '/' && i + 1 < clean.size() && clean[i + 1] == '/')) {
      const std::size_t end = clean.find_first_of("\r\n", i);
      const std::size_t stop = end == std::string::npos ? clean.size() : end;
      blank(i, stop);
      i = stop;
    } else if (c == '/' && i + 1 < clean.size() && clean[i + 1] == '*') {
      const std::size_t end = clean.find("*/", i + 2);
      if (end == std::string::npos) break;  // left for the parser to refuse
      blank(i, end + 2);
      i = end + 2;
    } else {
      ++i;
    }
  }
  // A comma that follows a value and comes just before `]` or `}`.
  char previous = 0;
  // This pass needs the comments gone already: with a comment between the comma and the bracket,
  // the comma would not be seen as the last thing before it.
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const char c = clean[i];
    if (c == '"') {
      for (++i; i < clean.size() && clean[i] != '"'; ++i) {
        if (clean[i] == '\\') ++i;
      }
      previous = '"';
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    // Only a comma after a value is dropped. In [1,] it becomes a blank, while [,] and [1,,] keep
    // theirs, so the parser still refuses them.
    if (c == ',' && previous != ',' && previous != '[' && previous != '{' && previous != 0) {
      const std::size_t next = clean.find_first_not_of(" \n\r\t", i + 1);
      if (next != std::string::npos && (clean[next] == ']' || clean[next] == '}')) {
        clean[i] = ' ';
        continue;
      }
    }
    previous = c;
  }
  return clean;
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
  // At most three values are shown: port 80, 443, 8080 and 8443 give port=[80 443 8080...], the
  // first three alone give port=[80 443 8080].
  for (std::size_t i = 0; i < shown.size() && i < 3; ++i) joined += (i ? " " : "") + shown[i];
  return key + "=[" + joined + (shown.size() > 3 ? "...]" : "]");
}

// Describes a logical rule by joining its sub-rules, so an or of domain a.com and port 443 gives
// domain=a.com || port=443. Round brackets are added only around an inverted rule.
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
    // Json keeps its keys sorted by name, so the conditions appear in that order and not as
    // written in the configuration.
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
  // The set sorts the names and drops exact doubles only; Rule and rule would both stay. With
  // default Rule and rules using Work, Direct and Global, the list is Work, Rule, Global, Direct.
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
  // Null items in an array stay in place, so the indexes that stand in for missing tags do not
  // shift; only object members are removed.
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

// QUIC inbounds and those told to serve UDP only listen on no TCP port.
bool serves_tcp(const std::string& type, const std::string& network) {
  return type != "hysteria" && type != "hysteria2" && type != "tuic" && network != "udp";
}

void read_inbounds(const Json& root, EngineConfig& config) {
  const Json inbounds = member(root, "inbounds");
  for (std::size_t i = 0; inbounds.is_array() && i < inbounds.size(); ++i) {
    const Json& inbound = inbounds[i];
    const std::string type = text_of(inbound, "type");
    // An untagged inbound is known by its index, the third as 2. duplicate_tag uses the same
    // fallback and must stay in step.
    const std::string tag = text_of(inbound, "tag", std::to_string(i));
    // Once mixed_tag is set, a further mixed inbound falls through to the TCP inbounds below, if
    // it has a port.
    if (type == "mixed" && config.mixed_tag.empty()) {
      config.mixed_port = inbound.value("listen_port", 0);
      config.mixed_tag = tag;
      config.mixed_host = text_of(inbound, "listen", "127.0.0.1");
    } else if (type == "tun") {
      config.tun_wanted = true;
      config.tun_tag = tag;
    } else if (serves_tcp(type, text_of(inbound, "network")) && inbound.value("listen_port", 0)) {
      config.tcp_inbounds.push_back(
          {type, tag, text_of(inbound, "listen", "127.0.0.1"), inbound.value("listen_port", 0)});
    }
  }
}

void read_outbounds(const Json& root, EngineConfig& config) {
  const Json outbounds = member(root, "outbounds");
  for (std::size_t i = 0; outbounds.is_array() && i < outbounds.size(); ++i) {
    const Json& outbound = outbounds[i];
    const std::string type = text_of(outbound, "type");
    const std::string tag = text_of(outbound, "tag", std::to_string(i));
    config.outbound_order.push_back(tag);
    if (type != "selector" && type != "urltest") {
      config.proxies.push_back({tag, controller_type(type), true, ""});
      continue;
    }
    GroupDef group;
    group.name = tag;
    group.type = controller_type(type);
    group.members = texts_of(outbound, "outbounds");
    group.default_member = text_of(outbound, "default");
    group.test_url = text_of(outbound, "url");
    group.expected_status = "*";
    config.groups.push_back(std::move(group));
  }
  const Json route = member(root, "route");
  config.default_outbound = text_of(route, "final");
  // route_singbox sends whatever no rule settled to this outbound, so it needs a name:
  // route.final, else the first outbound or group listed, else direct.
  if (config.default_outbound.empty()) {
    config.default_outbound = config.outbound_order.empty() ? "direct" : config.outbound_order[0];
  }
}

void read_rules(const Json& root, EngineConfig& config) {
  const Json route = member(root, "route");
  // The array test comes first because indexing a const JSON object by a missing key is undefined
  // in nlohmann. The loop then runs over a copy, or over nothing.
  for (const Json& rule_set : member(route, "rule_set").is_array() ? route["rule_set"] : Json()) {
    RuleSetDef definition;
    definition.name = text_of(rule_set, "tag");
    definition.rules = member(rule_set, "rules");
    config.rule_sets[definition.name] = std::move(definition);
  }
  // Order is kept, since the first rule that settles a connection wins. The payload and proxy
  // texts are for showing; route_singbox evaluates the JSON in singbox and goes to target.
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

// The tags the engine checks for doubles while decoding.
std::optional<std::string> duplicate_tag(const Json& root) {
  std::set<std::string> inbounds;
  const Json in = member(root, "inbounds");
  for (std::size_t i = 0; in.is_array() && i < in.size(); ++i) {
    // An untagged entry is checked under its index, so a first inbound tagged 1 and an untagged
    // second one are doubles.
    const std::string tag = text_of(in[i], "tag", std::to_string(i));
    if (!inbounds.insert(tag).second) return "duplicate inbound tag: " + tag;
  }
  std::set<std::string> outbounds;
  for (const char* key : {"outbounds", "endpoints"}) {
    const Json list = member(root, key);
    for (std::size_t i = 0; list.is_array() && i < list.size(); ++i) {
      const std::string tag = text_of(list[i], "tag", std::to_string(i));
      if (!outbounds.insert(tag).second) return "duplicate outbound/endpoint tag: " + tag;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<EngineConfig, SingBoxRefusal> read_singbox_config(std::string_view json_text,
                                                         const SingBoxReadContext& context) {
  const auto refuse = [](std::string text, SingBoxNotes lines = {}) {
    return SingBoxRefusal{std::move(lines), std::move(text), false};
  };
  const std::string decode = "decode config at " + context.shown_path + ": ";
  // nlohmann skips a byte order mark by itself, so it has to be refused here, before parsing, for
  // the error to appear.
  if (json_text.substr(0, 3) == "\xEF\xBB\xBF") {
    return unexpected(
        refuse(decode + "invalid character 'ï' looking for beginning of value: row 1, column 1"));
  }
  const std::string clean = without_comments(json_text);
  OrderedJson document;
  try {
    // The ordered form keeps the members as written, so the schema check can meet them in the
    // order of the text.
    document = OrderedJson::parse(clean);
  } catch (const nlohmann::json::parse_error& error) {
    return unexpected(refuse(decode + syntax_error(clean, error.byte)));
  }
  if (auto checked = check_singbox_schema(document); !checked) {
    return unexpected(refuse(decode + checked.error()));
  }
  Json root = Json::parse(document.dump());
  // Must come before the readers: value() with a default falls back only when a member is absent,
  // and throws when a null cannot be converted to the wanted type.
  drop_nulls(root);
  if (auto duplicate = duplicate_tag(root)) return unexpected(refuse(decode + *duplicate));
  auto built = build_singbox_service(root);
  if (!built) {
    SingBoxRefusal refusal = std::move(built).error();
    // The prefix belongs to a real start alone, and not to a refusal marked from_logger, whose
    // text stays as it is.
    if (context.start && !refusal.from_logger) refusal.fatal = "create service: " + refusal.fatal;
    return unexpected(std::move(refusal));
  }
  SingBoxNotes notes = std::move(*built);
  if (context.start) {
    if (auto started = start_singbox_service(root, notes); !started) {
      return unexpected(refuse("start service: " + started.error(), std::move(notes)));
    }
  }
  EngineConfig config;
  config.kind = EngineKind::SingBox;
  config.notes = std::move(notes);
  const Json log = member(root, "log");
  config.log_level = text_of(log, "level", "info");
  config.log_timestamp = log.is_object() && log.value("timestamp", false);
  config.log_disabled = log.is_object() && log.value("disabled", false);
  read_inbounds(root, config);
  read_outbounds(root, config);
  read_rules(root, config);
  const Json experimental = member(root, "experimental");
  const Json clash_api = member(experimental, "clash_api");
  config.controller = text_of(clash_api, "external_controller");
  config.secret = text_of(clash_api, "secret");
  config.mode = text_of(clash_api, "default_mode", "Rule");
  // An empty default_mode counts as unset too. This has to be settled before mode_list, which puts
  // the default among the modes.
  if (config.mode.empty()) config.mode = "Rule";
  config.mode_list = mode_list(root, config.mode);
  const Json cache_file = member(experimental, "cache_file");
  if (cache_file.is_object() && cache_file.value("enabled", false)) {
    config.cache_file = text_of(cache_file, "path", "cache.db");
    // A relative path is taken from the working directory of the context, so cache.db under /work
    // becomes /work/cache.db; an absolute one stays. With the cache not enabled, the path is not
    // set here.
    if (config.cache_file.is_relative()) {
      config.cache_file = context.working_directory / config.cache_file;
    }
  }
  return config;
}

Result<EngineConfig, std::string> parse_singbox_config(std::string_view json_text,
                                                       const SingBoxReadContext& context) {
  auto config = read_singbox_config(json_text, context);
  // Keeps the fatal text alone; the notes of a refusal are dropped, whereas on success they stay
  // in config.notes.
  if (!config) return unexpected(std::move(config).error().fatal);
  return std::move(*config);
}

}  // namespace korvalen::test_engine
