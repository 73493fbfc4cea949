#pragma once

// sing-box 1.14's strict decoding of its JSON configuration, for the parts our client writes: the
// log, inbounds (mixed, tun), outbounds (direct, block, selector, urltest and the proxy protocols
// with their TLS, transport and multiplex objects), route (rules with their actions, rule sets),
// dns (typed servers, rules), and experimental (cache_file, clash_api). As the engine, it refuses
// an unknown field, a value of the wrong type, an unknown type and the forms removed by 1.14, at
// the first fault in document order, with the path in front:
//   outbounds[1].server_port: json: cannot unmarshal string into Go value of type uint16
//   inbounds[0].listen_prot: json: unknown field "listen_prot"
//   outbounds[2]: unknown outbound type: foo
//   dns.servers[0]: legacy DNS server formats are deprecated in sing-box 1.12.0 and removed …
// Field names match without regard to ASCII case, except an object's "type" and "tag", and null
// is accepted for any field, as the engine's decoder does. Types the client never writes (other
// inbounds, endpoints, services) are taken without looking inside. The engine names the Go
// struct field in a type error ("… into Go struct field TrojanOutboundOptions.ServerOptions…");
// the test engine names the Go type only.

#include <string>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"

namespace korvalen::test_engine {

// The fault's text, without "decode config at …: " in front.
Result<void, std::string> check_singbox_schema(const nlohmann::ordered_json& root);

}  // namespace korvalen::test_engine
