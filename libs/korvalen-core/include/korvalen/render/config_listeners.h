#pragma once

// The TCP listeners a final configuration text (one the runtime settings wrote) opens, and where
// a client on this machine reaches each: what a started core is waited for before it counts as
// running. The mixed port comes first. sing-box: the first mixed inbound is the mixed port, and
// every other inbound that serves TCP on a port of its own is listed by type and tag (a TUN
// inbound has no port; hysteria, hysteria2 and tuic serve QUIC over UDP only, as does an inbound
// whose "network" is "udp"). mihomo: "mixed-port", then "port" and "socks-port" where set.
// A text that cannot be read, or has no such listener, gives an empty list: the engine refuses
// such a text itself, and its own words say why.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/store/settings_records.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::render {

struct ConfigListener {
  enum class Kind {
    MixedPort,   // the port the system proxy, delay and site tests use
    Inbound,     // sing-box: `type` and `tag` name it (the tag may be empty)
    MihomoPort,  // mihomo: `type` is its key, "port" or "socks-port"
  };
  Kind kind = Kind::MixedPort;
  std::string type;
  std::string tag;
  std::string host;  // "127.0.0.1", or "::1" for a listener on an IPv6 address only
  std::uint16_t port = 0;
};

std::vector<ConfigListener> config_listeners(store::EngineKind engine, std::string_view config);

// The same over the trees the runtime settings write, so that a start reads no text twice.
std::vector<ConfigListener> singbox_config_listeners(const nlohmann::json& config);
std::vector<ConfigListener> mihomo_config_listeners(const yaml::Node& document);

}  // namespace korvalen::render
