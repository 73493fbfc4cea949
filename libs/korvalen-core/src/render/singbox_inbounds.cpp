#include "singbox_inbounds.h"

#include <set>
#include <string>
#include <utility>

#include "korvalen/url/url.h"
#include "singbox_fields.h"

namespace korvalen::render {
namespace {

using Json = nlohmann::json;
using singbox_fields::has_string;
using singbox_fields::tag_of;

constexpr const char* kMixedInboundTag = "mixed-in";

bool is_tun_inbound(const Json& inbound) { return has_string(inbound, "type", "tun"); }

// Calls `visit` on every inbound name the rules match on (their "inbound" item, a name or a list
// of names), the members of logical rules included.
template <typename Visit>
void visit_rule_inbounds(Json& rules, const Visit& visit) {
  if (!rules.is_array()) return;
  for (Json& rule : rules) {
    if (!rule.is_object()) continue;
    if (const auto inbound = rule.find("inbound"); inbound != rule.end()) {
      if (inbound->is_string()) visit(*inbound);
      if (inbound->is_array()) {
        for (Json& name : *inbound) {
          if (name.is_string()) visit(name);
        }
      }
    }
    if (const auto members = rule.find("rules"); members != rule.end()) {
      visit_rule_inbounds(*members, visit);
    }
  }
}

// The same over the route's and the DNS rules.
template <typename Visit>
void visit_config_inbound_names(Json& config, const Visit& visit) {
  for (const char* section : {"route", "dns"}) {
    const auto found = config.find(section);
    if (found == config.end() || !found->is_object()) continue;
    if (const auto rules = found->find("rules"); rules != found->end()) {
      visit_rule_inbounds(*rules, visit);
    }
  }
}

// A tag for the added mixed inbound that no inbound has and no rule names: a rule written for
// another inbound must not catch the client's traffic.
std::string free_inbound_tag(Json& config) {
  std::set<std::string, std::less<>> taken;
  for (const Json& inbound : config["inbounds"]) {
    if (const std::string* tag = tag_of(inbound); tag != nullptr) taken.insert(*tag);
  }
  visit_config_inbound_names(config,
                             [&](const Json& name) { taken.insert(name.get<std::string>()); });
  std::string tag = kMixedInboundTag;
  for (int n = 2; taken.contains(tag); ++n) {
    tag = std::string(kMixedInboundTag) + "-" + std::to_string(n);
  }
  return tag;
}

// Where one of the profile's own listeners goes: on every address only with LAN access on, else
// on loopback of the family it listened on ("::" takes both, and so 127.0.0.1).
std::string loopback_listen(const Json& inbound, bool allow_lan) {
  if (allow_lan) return "::";
  const auto listen = inbound.find("listen");
  if (listen != inbound.end() && listen->is_string()) {
    const std::string& address = listen->get_ref<const std::string&>();
    if (address != "::" && url::parse_ipv6(address)) return "::1";
  }
  return "127.0.0.1";
}

// The inbound the system proxy, the delay tests and the site test reach: on the mixed port, where
// the LAN-access choice says, and without credentials, which the system proxy never gives.
void serve_mixed_port(Json& inbound, const RuntimeSettings& settings) {
  inbound["listen"] = settings.allow_lan ? "::" : "127.0.0.1";
  inbound["listen_port"] = settings.mixed_port;
  inbound.erase("users");
}

}  // namespace

// On 0.0.0.0 a socks or shadowsocks listener of the profile's would be an open proxy on a LAN the
// user never opened. Only the client sets the system proxy. A second mixed inbound keeps its own
// port: two listeners on one port would stop the engine.
void set_singbox_inbounds(Json& config, const RuntimeSettings& settings) {
  Json& inbounds = config["inbounds"];
  if (!inbounds.is_array()) inbounds = Json::array();
  auto& list = inbounds.get_ref<Json::array_t&>();
  std::erase_if(list, [&](const Json& inbound) {
    return !inbound.is_object() || (!settings.tun && is_tun_inbound(inbound));
  });
  bool mixed_port_served = false;
  for (Json& inbound : list) {
    // With capture on, these make way for the client's TUN inbound.
    if (is_tun_inbound(inbound) || (settings.tun && has_string(inbound, "tag", kClientTunTag))) {
      continue;
    }
    inbound.erase("set_system_proxy");
    if (!mixed_port_served && has_string(inbound, "type", "mixed")) {
      serve_mixed_port(inbound, settings);
      mixed_port_served = true;
    } else {
      inbound["listen"] = loopback_listen(inbound, settings.allow_lan);
    }
  }
  if (mixed_port_served) return;
  Json mixed{{"type", "mixed"}, {"tag", free_inbound_tag(config)}};
  serve_mixed_port(mixed, settings);
  config["inbounds"].push_back(std::move(mixed));
}

// sing-box accepts a rule that names an inbound no longer there (it never matches); what the
// profile routed from its own device it routes from the client's.
void make_way_for_client_tun(Json& config) {
  Json& inbounds = config["inbounds"];
  if (!inbounds.is_array()) inbounds = Json::array();
  std::set<std::string, std::less<>> replaced;
  std::erase_if(inbounds.get_ref<Json::array_t&>(), [&](const Json& inbound) {
    const bool tun = inbound.is_object() &&
                     (has_string(inbound, "tag", kClientTunTag) || is_tun_inbound(inbound));
    if (const std::string* tag = tun ? tag_of(inbound) : nullptr) replaced.insert(*tag);
    return tun;
  });
  visit_config_inbound_names(config, [&](Json& name) {
    if (replaced.contains(name.get_ref<const std::string&>())) name = kClientTunTag;
  });
}

}  // namespace korvalen::render
