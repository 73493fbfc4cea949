/*
 * Decides for one connection which rule applies and which target it goes to, by walking the
 * configured rules in order until one settles it. route_connection hands the facts to the mihomo
 * or the sing-box walk, according to the kind of configuration. Both walks use the same small
 * helpers for names and addresses, which answer false when the host or address is missing. Rule
 * sets lead back into the same condition tests, one entry at a time. Nothing is stored between
 * calls.
 */
#include "rules.h"

#include <algorithm>
#include <set>

#include "text_util.h"

namespace korvalen::test_engine {
namespace {

using Json = nlohmann::json;
namespace asio = boost::asio;

// Lower case here means that the domain helpers below need to fold only the rule's side; they
// expect a host that went through this.
std::string host_of(const ConnectionFacts& facts) { return lower_ascii(facts.host); }

// The destination address, with "localhost" the one name the test engine knows.
std::optional<asio::ip::address> destination_of(const ConnectionFacts& facts, bool may_resolve) {
  // An address given with the connection wins over the name. The name counts only if may_resolve
  // is set, which mihomo's no-resolve turns off; with no value returned, address conditions do not
  // match.
  if (facts.destination) return facts.destination;
  if (may_resolve && host_of(facts) == "localhost") return asio::ip::address_v4::loopback();
  return std::nullopt;
}

bool domain_is(const std::string& host, const std::string& domain) {
  return !host.empty() && host == lower_ascii(domain);
}

// Matches the suffix itself and names below it. The character before the suffix must be a dot:
// with example.com, a.example.com has it at index 13 - 11 - 1 = 1 and matches, while
// notexample.com has a t at index 2 and does not. The size test keeps that index from going below
// zero.
bool domain_under(const std::string& host, const std::string& suffix) {
  const std::string lower = lower_ascii(suffix);
  if (host.empty() || lower.empty()) return false;
  if (host == lower) return true;
  return host.size() > lower.size() && host.ends_with(lower) &&
         host[host.size() - lower.size() - 1] == '.';
}

bool in_prefix(const std::optional<asio::ip::address>& address, const std::string& prefix_text) {
  if (!address) return false;
  const auto prefix = parse_ip_prefix(prefix_text);
  return prefix && prefix->contains(*address);
}

// "80", "80-90", "80/443/8000-9000".
bool in_port_ranges(std::uint16_t port, const std::string& ranges) {
  for (const std::string& range : split(ranges, '/')) {
    // A single port has the same front and back, so 80 is read as 80 to 80. In 80/443/8000-9000,
    // port 8080 fails the first two ranges and passes the third. stoul throws on text without a
    // number; the catch inside the loop drops that one range and goes on with the next.
    const std::vector<std::string> bounds = split(trim_spaces(range), '-');
    try {
      const unsigned long low = std::stoul(bounds.front());
      const unsigned long high = std::stoul(bounds.back());
      if (port >= low && port <= high) return true;
    } catch (const std::exception&) {
    }
  }
  return false;
}

bool is_private(const std::optional<asio::ip::address>& address) {
  if (!address) return false;
  for (const char* prefix :
       {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16",
        "100.64.0.0/10", "fc00::/7", "fe80::/10", "::1/128"}) {
    if (in_prefix(address, prefix)) return true;
  }
  return false;
}

// --- mihomo ---------------------------------------------------------------------------------

bool mihomo_condition(const std::string& word, const std::string& payload,
                      const std::vector<std::string>& params, const EngineConfig& config,
                      const ConnectionFacts& facts);

// One entry of a rule provider, by its behaviour.
bool provider_entry_matches(const RuleSetDef& set, const std::string& entry,
                            const EngineConfig& config, const ConnectionFacts& facts) {
  const std::string host = host_of(facts);
  if (set.behavior == "domain") {
    if (entry.starts_with("+.")) return domain_under(host, entry.substr(2));
    if (entry.starts_with("."))
      return host.size() > entry.size() && host.ends_with(lower_ascii(entry));
    if (entry.starts_with("*.")) {
      // The star stands for exactly one label. For *.example.com the rest is .example.com, 12
      // long: a.example.com (13) has its first dot at 1 = 13 - 12 and matches, a.b.example.com
      // (15) has it at 1 instead of 3 and does not.
      const std::string rest = lower_ascii(entry.substr(1));
      return host.ends_with(rest) && host.find('.') == host.size() - rest.size();
    }
    return domain_is(host, entry);
  }
  if (set.behavior == "ipcidr") return in_prefix(destination_of(facts, false), entry);
  std::vector<std::string> parts = split(entry, ',');
  for (std::string& part : parts) part = trim_spaces(part);
  // An entry without a payload matches nothing, not even a bare MATCH. The check also makes
  // begin() + 2 below valid.
  if (parts.size() < 2) return false;
  std::string word = parts[0];
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return mihomo_condition(word, parts[1], {parts.begin() + 2, parts.end()}, config, facts);
}

// Shared by the top-level rules and by rule-provider entries, so both read a condition alike. The
// word is compared as it stands, in upper case; one that is not listed here gives false.
bool mihomo_condition(const std::string& word, const std::string& payload,
                      const std::vector<std::string>& params, const EngineConfig& config,
                      const ConnectionFacts& facts) {
  const std::string host = host_of(facts);
  const bool no_resolve = std::find(params.begin(), params.end(), "no-resolve") != params.end();
  const bool source = std::find(params.begin(), params.end(), "src") != params.end();
  if (word == "MATCH") return true;
  if (word == "DOMAIN") return domain_is(host, payload);
  if (word == "DOMAIN-SUFFIX") return domain_under(host, payload);
  if (word == "DOMAIN-KEYWORD") {
    return !host.empty() && host.find(lower_ascii(payload)) != std::string::npos;
  }
  if (word == "IP-CIDR" || word == "IP-CIDR6") {
    return in_prefix(source ? facts.source : destination_of(facts, !no_resolve), payload);
  }
  if (word == "SRC-IP-CIDR") return in_prefix(facts.source, payload);
  if (word == "DST-PORT") return in_port_ranges(facts.port, payload);
  if (word == "SRC-PORT") return in_port_ranges(facts.source_port, payload);
  if (word == "NETWORK") return lower_ascii(payload) == facts.network;
  if (word == "PROCESS-NAME") return !facts.process.empty() && facts.process == payload;
  if (word == "PROCESS-PATH") return !facts.process_path.empty() && facts.process_path == payload;
  if (word == "GEOIP") {
    return lower_ascii(payload) == "lan" && is_private(destination_of(facts, !no_resolve));
  }
  if (word == "RULE-SET") {
    const auto set = config.rule_sets.find(payload);
    if (set == config.rule_sets.end()) return false;
    return std::any_of(set->second.payload.begin(), set->second.payload.end(),
                       [&](const std::string& entry) {
                         return provider_entry_matches(set->second, entry, config, facts);
                       });
  }
  return false;
}

// The first matching rule wins, so the order of config.rules decides. Global and direct mode
// answer before a rule is looked at and leave the rule fields empty, as does reaching the end of
// the list, which means DIRECT.
RouteDecision route_mihomo(const EngineConfig& config, const std::string& mode,
                           const std::string& global_choice, const ConnectionFacts& facts) {
  if (mode == "global") return {"", "", global_choice};
  if (mode == "direct") return {"", "", "DIRECT"};
  for (const RuleDef& rule : config.rules) {
    if (mihomo_condition(rule.word, rule.payload, rule.params, config, facts)) {
      return {rule.type, rule.payload, rule.proxy};
    }
  }
  return {"", "", "DIRECT"};
}

// --- sing-box -------------------------------------------------------------------------------

std::vector<std::string> texts(const Json& rule, const char* key) {
  const auto found = rule.find(key);
  if (found == rule.end() || found->is_null()) return {};
  if (found->is_string()) return {found->get<std::string>()};
  std::vector<std::string> values;
  // Iterating over a JSON number yields that value once, so port: 443 gives the single text 443
  // and port: [80, 443] gives two.
  for (const Json& item : *found)
    values.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  return values;
}

bool singbox_rule_matches(const Json& rule, const EngineConfig& config, const std::string& mode,
                          const ConnectionFacts& facts);

bool singbox_default_matches(const Json& rule, const EngineConfig& config, const std::string& mode,
                             const ConnectionFacts& facts) {
  static const std::set<std::string> kUnderstood = {
      "type",     "invert",        "action",           "outbound",     "method",
      "no_drop",  "sniffer",       "timeout",          "server",       "strategy",
      "domain",   "domain_suffix", "domain_keyword",   "ip_cidr",      "source_ip_cidr",
      "port",     "network",       "process_name",     "process_path", "clash_mode",
      "rule_set", "ip_is_private", "override_address", "override_port"};
  for (const auto& [key, unused] : rule.items()) {
    if (kUnderstood.count(key) == 0) return false;  // a condition the test engine cannot judge
  }
  const std::string host = host_of(facts);
  const auto destination = destination_of(facts, false);
  // Destination conditions together form one group: any of them may match.
  bool has_destination = false;
  bool destination_matched = false;
  const auto destination_condition = [&](const char* key, auto&& matches) {
    for (const std::string& value : texts(rule, key)) {
      has_destination = true;
      if (matches(value)) destination_matched = true;
    }
  };
  destination_condition("domain", [&](const std::string& v) { return domain_is(host, v); });
  destination_condition("domain_suffix", [&](const std::string& v) {
    return v.starts_with(".") ? host.ends_with(lower_ascii(v)) : domain_under(host, v);
  });
  destination_condition("domain_keyword", [&](const std::string& v) {
    return !host.empty() && host.find(lower_ascii(v)) != std::string::npos;
  });
  destination_condition("ip_cidr", [&](const std::string& v) { return in_prefix(destination, v); });
  if (rule.value("ip_is_private", false)) {
    has_destination = true;
    if (is_private(destination)) destination_matched = true;
  }
  if (has_destination && !destination_matched) return false;
  const auto any_of = [&](const char* key, auto&& matches) {
    const std::vector<std::string> values = texts(rule, key);
    // No values means no condition, which must count as met, or a rule would have to set every key
    // to match.
    return values.empty() || std::any_of(values.begin(), values.end(), matches);
  };
  if (!any_of("source_ip_cidr", [&](const std::string& v) { return in_prefix(facts.source, v); }) ||
      !any_of("port", [&](const std::string& v) { return v == std::to_string(facts.port); }) ||
      !any_of("network", [&](const std::string& v) { return v == facts.network; }) ||
      !any_of("process_name", [&](const std::string& v) { return v == facts.process; }) ||
      !any_of("process_path", [&](const std::string& v) { return v == facts.process_path; }) ||
      !any_of("clash_mode", [&](const std::string& v) { return iequals_ascii(v, mode); })) {
    return false;
  }
  // Rule sets stand outside the destination group: when named, one of them has to match in
  // addition to the rest. Without the key this is true and the rule matches.
  return any_of("rule_set", [&](const std::string& tag) {
    const auto set = config.rule_sets.find(tag);
    if (set == config.rule_sets.end() || !set->second.rules.is_array()) return false;
    return std::any_of(set->second.rules.begin(), set->second.rules.end(), [&](const Json& sub) {
      return singbox_rule_matches(sub, config, mode, facts);
    });
  });
}

bool singbox_rule_matches(const Json& rule, const EngineConfig& config, const std::string& mode,
                          const ConnectionFacts& facts) {
  if (!rule.is_object()) return false;
  bool matched = false;
  if (rule.value("type", "") == "logical") {
    const Json subs = rule.value("rules", Json::array());
    const bool any = rule.value("mode", "and") == "or";
    // An and starts out true and is broken by one failing sub-rule; an or starts out false and is
    // made true by one match. An empty list therefore matches for and but not for or.
    matched = !any;
    for (const Json& sub : subs) {
      const bool sub_matched = singbox_rule_matches(sub, config, mode, facts);
      if (any && sub_matched) matched = true;
      if (!any && !sub_matched) matched = false;
    }
  } else {
    matched = singbox_default_matches(rule, config, mode, facts);
  }
  // Applied last, to both kinds of rule and at each level of nesting: port 443 with invert gives
  // true for a connection to port 80.
  return rule.value("invert", false) ? !matched : matched;
}

// The mode matters only through clash_mode conditions; there is no shortcut for global or direct
// as in route_mihomo.
RouteDecision route_singbox(const EngineConfig& config, const std::string& mode,
                            const ConnectionFacts& facts) {
  for (const RuleDef& rule : config.rules) {
    if (!singbox_rule_matches(rule.singbox, config, mode, facts)) continue;
    const std::string action = rule.singbox.value("action", "route");
    const std::string text = rule.payload + " => " + rule.proxy;
    if (action == "route" || action == "bypass") return {text, "", rule.target};
    if (action == "reject") return {text, "", "REJECT"};
    // sniff, resolve, route-options and the rest only add to the connection; routing goes on.
  }
  return {"final", "", config.default_outbound};
}

}  // namespace

RouteDecision route_connection(const EngineConfig& config, const std::string& mode,
                               const std::string& global_choice, const ConnectionFacts& facts) {
  if (config.kind == EngineKind::Mihomo) return route_mihomo(config, mode, global_choice, facts);
  return route_singbox(config, mode, facts);
}

}  // namespace korvalen::test_engine
