#pragma once

// The kernel's view of network links and IPv4 routes, read over rtnetlink: which links exist and
// of what kind (tun, wireguard …), whether one is up, which link the route towards an address
// leaves through, and which links carry a default route. Nothing here changes the network.
// Every call opens its own netlink socket in the caller's network namespace; calls share nothing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen/base/result.h"

namespace korvalen::platform {

struct NetworkLink {
  int index = 0;
  std::string name;
  std::string kind;    // IFLA_INFO_KIND ("tun", "wireguard", "veth" …); empty for plain devices
  unsigned flags = 0;  // IFF_* of the link
  bool up() const;     // administratively up (IFF_UP) with a carrier (IFF_LOWER_UP)
};

// Every link of the namespace, in the kernel's order; the system's error text on failure.
Result<std::vector<NetworkLink>, std::string> list_network_links();

enum class LinkState {
  Down,          // no link of that name, or it is not up with a carrier
  Up,            // IFF_UP and IFF_LOWER_UP
  Undetermined,  // the link list could not be read
};

struct LinkStatus {
  LinkState state = LinkState::Undetermined;
  int index = 0;  // valid with Up
};

// The link named exactly `name` (bytes, case-sensitive).
LinkStatus link_status(std::string_view name);

// The index of the link the kernel would send a packet to `ipv4` (host byte order) through
// (RTM_GETROUTE), or the system's error text (no route, netlink failure).
Result<int, std::string> route_interface_towards(std::uint32_t ipv4);

// The links that carry an IPv4 default route (0.0.0.0/0) in any routing table, each once, in the
// kernel's order.
Result<std::vector<int>, std::string> default_route_interfaces();

}  // namespace korvalen::platform
