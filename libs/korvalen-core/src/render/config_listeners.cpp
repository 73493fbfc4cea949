/*
 * Lists the local TCP listeners that an engine config opens, with the host and port at which a
 * client on this machine reaches them. config_listeners parses the text for the given engine: YAML
 * for Mihomo, otherwise JSON that goes on as sing-box inbounds. The mixed listener comes first
 * when there is one. Missing or malformed ports become 0 and are skipped, and a config that does
 * not parse gives an empty list.
 */
#include "korvalen/render/config_listeners.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "korvalen/json/json_reader.h"
#include "korvalen/json/json_to_nlohmann.h"
#include "korvalen/url/url.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::render {
namespace {

using Json = nlohmann::json;
using Kind = ConfigListener::Kind;

std::string text_at(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::uint16_t port_at(const Json& object) {
  const auto found = object.find("listen_port");
  if (found == object.end() || !found->is_number_unsigned()) return 0;
  const auto port = found->get<std::uint64_t>();
  // The range is checked in 64 bits before narrowing, so 70000 gives 0 and not 4464.
  return port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

// Where a client on this machine reaches a listener bound to `listen`: a wildcard ("::" takes
// both families) and IPv4 addresses through 127.0.0.1, other IPv6 addresses through ::1.
std::string reachable_host(const std::string& listen) {
  // Text that is not an IPv6 address, a host name for instance, also yields 127.0.0.1.
  if (listen != "::" && url::parse_ipv6(listen)) return "::1";
  return "127.0.0.1";
}

// QUIC inbounds, and inbounds told to serve UDP only, open no TCP port.
bool serves_tcp(const Json& inbound) {
  const std::string type = text_at(inbound, "type");
  // A missing "network" reads as empty text and so counts as serving TCP.
  return type != "tun" && type != "hysteria" && type != "hysteria2" && type != "tuic" &&
         text_at(inbound, "network") != "udp";
}

std::uint16_t yaml_port(const yaml::Node& root, std::string_view key) {
  const yaml::Node* value = root.find(key);
  // The kind and sign tests must precede as_uint, so a negative or non-integer value ends as 0
  // here.
  if (value == nullptr || value->untagged().kind() != yaml::NodeKind::Int ||
      !value->untagged().is_unsigned() || value->untagged().as_uint() > 65535) {
    return 0;
  }
  return static_cast<std::uint16_t>(value->untagged().as_uint());
}

}  // namespace

std::vector<ConfigListener> singbox_config_listeners(const Json& root) {
  const auto inbounds = root.is_object() ? root.find("inbounds") : root.end();
  // A non-object root is refused before the iterator is compared or dereferenced.
  if (!root.is_object() || inbounds == root.end() || !inbounds->is_array()) return {};
  std::optional<ConfigListener> mixed;
  std::vector<ConfigListener> others;
  for (const Json& inbound : *inbounds) {
    if (!inbound.is_object() || !serves_tcp(inbound) || port_at(inbound) == 0) continue;
    ConfigListener listener{Kind::Inbound, text_at(inbound, "type"), text_at(inbound, "tag"),
                            reachable_host(text_at(inbound, "listen")), port_at(inbound)};
    // Only the first mixed inbound gets the MixedPort kind: socks, mixed A, mixed B come out as A,
    // socks, B, with B still an Inbound.
    if (!mixed && listener.type == "mixed") {
      listener.kind = Kind::MixedPort;
      mixed = std::move(listener);
    } else {
      others.push_back(std::move(listener));
    }
  }
  if (mixed) others.insert(others.begin(), std::move(*mixed));
  return others;
}

std::vector<ConfigListener> mihomo_config_listeners(const yaml::Node& document) {
  if (!document.untagged().is_mapping()) return {};
  const yaml::Node& root = document.untagged();
  const yaml::Node* bind = root.find("bind-address");
  const std::string host =
      bind != nullptr && bind->untagged().is_string() ? bind->untagged().as_string() : "";
  std::vector<ConfigListener> listeners;
  // The order of this table is the order of the result, which puts the mixed port first.
  for (const auto& [key, kind] :
       {std::pair{"mixed-port", Kind::MixedPort}, std::pair{"port", Kind::MihomoPort},
        std::pair{"socks-port", Kind::MihomoPort}}) {
    if (const std::uint16_t port = yaml_port(root, key); port != 0) {
      listeners.push_back({kind, key, "", reachable_host(host == "*" ? "" : host), port});
    }
  }
  return listeners;
}

std::vector<ConfigListener> config_listeners(store::EngineKind engine, std::string_view config) {
  if (engine == store::EngineKind::Mihomo) {
    auto document = yaml::read_yaml(config, yaml::kConfigReadLimits);
    return document ? mihomo_config_listeners(*document) : std::vector<ConfigListener>();
  }
  auto parsed = json::parse(config);
  if (!parsed) return {};
  return singbox_config_listeners(json::to_nlohmann(std::move(*parsed)));
}

}  // namespace korvalen::render
