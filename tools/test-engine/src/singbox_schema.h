#pragma once

// sing-box's strict decoding of its JSON configuration, for the parts our client writes: the
// log, inbounds (mixed, tun), outbounds (direct, selector, urltest and the proxy protocols with
// their TLS, transport and multiplex objects), route (rules with their actions, rule sets), dns
// (servers in the typed form and the legacy one, rules), and experimental (cache_file,
// clash_api). As the engine, it refuses an unknown field, a value of the wrong type and an
// unknown type, at the first fault in document order, with the path in front:
//   outbounds[1].server_port: json: cannot unmarshal string into Go value of type uint16
//   inbounds[0].listen_prot: json: unknown field "listen_prot"
//   outbounds[2]: unknown outbound type: foo
// Field names match without regard to ASCII case and null is accepted for any field, as Go's
// decoder does. Types the client never writes (other inbounds, endpoints, services) are taken
// without looking inside. The exact wording of the engine's JSON errors is our best reading.

#include <string>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"

namespace korvalen::test_engine {

struct SingBoxVersion {
  int major = 1;
  int minor = 13;
};

struct SchemaFault {
  std::string text;      // without "decode config at …: " or "create service: " in front
  bool decoding = true;  // found while decoding; false: when the service is built (removed fields)
};

Result<void, SchemaFault> check_singbox_schema(const nlohmann::ordered_json& root,
                                               SingBoxVersion version);

}  // namespace korvalen::test_engine
