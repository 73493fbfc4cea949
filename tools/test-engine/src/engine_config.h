#pragma once

// The part of an engine configuration the test engine acts on, read from mihomo's YAML or
// sing-box's JSON: where the controller and the mixed port listen, the secret, mode and log
// level, and the proxies, groups and rules the controller reports.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"

namespace korvalen::test_engine {

enum class EngineKind { Mihomo, SingBox };

struct ProxyDef {
  std::string name;
  std::string type;  // the controller's spelling: "Shadowsocks", "Vmess", "VMess" …
  bool udp = false;
};

struct GroupDef {
  std::string name;
  std::string type;  // "Selector", "URLTest", "Fallback", "LoadBalance", "Relay"
  std::vector<std::string> members;
  std::string test_url;         // empty: the engine's default
  std::string expected_status;  // "*" when not configured
  std::string default_member;   // sing-box selector `default`
  bool hidden = false;
  std::string icon;
};

struct RuleDef {
  std::string type;     // "Domain", "Match" …; sing-box: "default" or "logical"
  std::string payload;  // "" for Match
  std::string proxy;
};

struct EngineConfig {
  EngineKind kind = EngineKind::Mihomo;
  std::string controller;  // "host:port"; empty: no controller
  std::string secret;
  std::uint16_t mixed_port = 0;        // 0: no mixed listener
  std::string mixed_tag;               // sing-box: the mixed inbound's tag
  std::string mode;                    // mihomo lower case; sing-box as written ("Rule" …)
  std::vector<std::string> mode_list;  // sing-box only
  std::string log_level;
  bool log_timestamp = false;  // sing-box `log.timestamp`
  bool log_disabled = false;   // sing-box `log.disabled`
  bool allow_lan = false;
  std::string bind_address = "*";
  bool ipv6 = true;
  bool dns_enabled = false;
  nlohmann::json tun = nlohmann::json::object();  // mihomo `tun` as written
  // mihomo listener ports shown by GET /configs besides the mixed port.
  std::uint16_t port = 0, socks_port = 0, redir_port = 0, tproxy_port = 0;
  std::vector<ProxyDef> proxies;
  std::vector<GroupDef> groups;
  std::vector<RuleDef> rules;
  std::string default_outbound;             // sing-box: `route.final` or the first outbound
  std::vector<std::string> outbound_order;  // sing-box: every outbound tag in config order
};

// A mihomo configuration. The error is the engine's own text, without the "Parse config error: "
// that start-up puts in front of it.
Result<EngineConfig, std::string> parse_mihomo_config(std::string_view yaml_text);

// A sing-box configuration; `shown_path` names the file in errors as the engine does
// ("decode config at config.json: …").
Result<EngineConfig, std::string> parse_singbox_config(std::string_view json_text,
                                                       const std::string& shown_path);

// mihomo matches modes and log levels case-insensitively and reports them in lower case.
std::string lower_ascii(std::string text);
bool is_mihomo_mode(const std::string& lower_mode);
bool is_mihomo_log_level(const std::string& lower_level);

}  // namespace korvalen::test_engine
