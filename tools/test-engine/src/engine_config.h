#pragma once

// The part of an engine configuration the test engine acts on, read from mihomo's YAML or
// sing-box's JSON: where the controller and the mixed port listen, the secret, mode and log
// level, the proxies, groups, providers and rules the controller reports and connections are
// routed by, and where node selections persist. Reading refuses what the engine refuses, with
// the engine's own words (see mihomo_config.h and singbox_config.h).

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvalen::test_engine {

enum class EngineKind { Mihomo, SingBox };

struct ProxyDef {
  std::string name;
  std::string type;  // the controller's spelling: "Shadowsocks", "Vmess", "VMess" …
  bool udp = false;
  std::string provider;  // mihomo: the proxy provider it came from; empty for `proxies`
};

struct GroupDef {
  std::string name;
  std::string type;                  // "Selector", "URLTest", "Fallback", "LoadBalance", "Relay"
  std::vector<std::string> members;  // after `use`, `include-all` and the filters
  std::string test_url;              // empty: the engine's default
  std::string expected_status;       // "*" when not configured
  std::string default_member;        // sing-box selector `default`
  bool hidden = false;
  std::string icon;
};

struct ProviderDef {
  std::string name;
  std::string vehicle_type;  // "HTTP", "File", "Inline"
  std::vector<std::string> proxies;
};

// One routing rule: what GET /rules reports, and what rule evaluation needs.
struct RuleDef {
  std::string type;     // mihomo "DomainSuffix", "Match" …; sing-box "default" or "logical"
  std::string payload;  // "" for Match; sing-box: the rule's description
  std::string proxy;    // mihomo: the target; sing-box: the action ("route(proxy)", "reject")
  std::string word;     // mihomo: the rule word as matched, upper case ("DOMAIN-SUFFIX")
  std::vector<std::string> params;  // mihomo: "no-resolve", "src"
  nlohmann::json singbox;           // sing-box: the rule object as written
  std::string target;               // sing-box: the outbound a route action names
};

// A mihomo rule provider or a sing-box rule set, with what evaluation can use of it.
struct RuleSetDef {
  std::string name;
  std::string behavior;              // mihomo: "domain", "ipcidr", "classical"
  std::vector<std::string> payload;  // mihomo: inline or file entries
  nlohmann::json rules;              // sing-box inline: the headless rules
};

struct EngineConfig {
  EngineKind kind = EngineKind::Mihomo;
  std::string controller;  // "host:port" as written; empty: no controller
  std::string controller_unix;  // mihomo: a Unix socket path for the controller; empty: none
  std::string secret;
  int mixed_port = 0;                  // 0: no mixed listener; outside 1..65535 it cannot bind
  std::string mixed_host;              // the host the mixed port binds: "127.0.0.1", "" for all …
  std::string mixed_tag;               // sing-box: the mixed inbound's tag
  std::string mode;                    // mihomo lower case; sing-box as written ("Rule" …)
  std::vector<std::string> mode_list;  // sing-box only
  std::string log_level;
  bool log_timestamp = false;  // sing-box `log.timestamp`
  bool log_disabled = false;   // sing-box `log.disabled`
  bool allow_lan = false;
  std::string bind_address = "*";
  bool ipv6 = true;
  bool unified_delay = false;
  bool dns_enabled = false;
  // mihomo: `tun` as the controller shows it, and the rest of GET /configs as the configuration
  // sets it up (both in the engine's key order).
  nlohmann::ordered_json tun = nlohmann::ordered_json::object();
  nlohmann::ordered_json general = nlohmann::ordered_json::object();
  bool tun_wanted = false;  // mihomo tun.enable, or a sing-box tun inbound
  std::string tun_tag;                            // sing-box: the tun inbound's tag
  // Where node selections (and sing-box's mode) persist across restarts; empty: they do not.
  std::filesystem::path cache_file;
  // mihomo listener ports shown by GET /configs besides the mixed port.
  std::uint16_t port = 0, socks_port = 0, redir_port = 0, tproxy_port = 0;
  // sing-box: the other inbounds that listen on a TCP port; each accepts connections and closes
  // them, so that a client sees the ports the configuration opens.
  struct Inbound {
    std::string type, tag, host;
    int port = 0;
  };
  std::vector<Inbound> tcp_inbounds;
  std::vector<ProxyDef> proxies;  // config order, then provider proxies
  std::vector<GroupDef> groups;   // config order
  std::vector<ProviderDef> providers;
  std::vector<RuleDef> rules;
  std::map<std::string, RuleSetDef> rule_sets;
  std::string default_outbound;             // sing-box: `route.final` or the first outbound
  std::vector<std::string> outbound_order;  // sing-box: every outbound tag in config order
  // Lines the engine logs while it reads the configuration, as (level word, message).
  std::vector<std::pair<std::string, std::string>> notes;
};

// mihomo matches modes and log levels case-insensitively and reports them in lower case.
bool is_mihomo_mode(const std::string& lower_mode);
bool is_mihomo_log_level(const std::string& lower_level);

}  // namespace korvalen::test_engine
