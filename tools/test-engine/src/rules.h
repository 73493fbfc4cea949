#pragma once

// Which rule a connection matches and where it goes, as the engines decide it, for the
// conditions a test can set up: mihomo's DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, IP-CIDR(6),
// SRC-IP-CIDR, DST-PORT, SRC-PORT, NETWORK, PROCESS-NAME, PROCESS-PATH, RULE-SET (inline or
// file providers), GEOIP,LAN and MATCH, in rule, global and direct mode; sing-box's default and
// logical rules with domain, domain_suffix, domain_keyword, ip_cidr, source_ip_cidr, port,
// network, process_name, process_path, clash_mode and inline rule sets, and route.final. Other
// conditions never match. Host names are not resolved (only "localhost" is known), so an IP rule
// without no-resolve matches a named host only through its destination address.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "engine_config.h"

namespace korvalen::test_engine {

struct ConnectionFacts {
  std::string network = "tcp";  // "tcp" or "udp"
  std::string host;             // a name, or empty
  std::optional<boost::asio::ip::address> destination;
  std::uint16_t port = 0;
  std::optional<boost::asio::ip::address> source;
  std::uint16_t source_port = 0;
  std::string process;
  std::string process_path;
};

struct RouteDecision {
  std::string rule;          // mihomo: the rule type ("DomainSuffix"); sing-box "… => route(x)"
  std::string rule_payload;  // mihomo: the payload; sing-box: always empty
  std::string target;        // the policy reached: a group, proxy or built-in
};

// `mode` as the controller reports it; `global_choice` is what GLOBAL uses in global mode.
RouteDecision route_connection(const EngineConfig& config, const std::string& mode,
                               const std::string& global_choice, const ConnectionFacts& facts);

}  // namespace korvalen::test_engine
