#pragma once

// The machine's IPv4 addresses on its local networks, under which other machines there can reach
// it: from the kernel's interface list (getifaddrs), interfaces that are up and running only, and
// none of a TUN device (rtnetlink's link kind "tun"): a TUN device's address is the far end of a
// tunnel inside this machine (a proxy core's capture device, a VPN), not one that another device
// of the network can reach.

#include <cstdint>
#include <string>
#include <vector>

#include "korvalen/base/result.h"

namespace korvalen::platform {

struct InterfaceAddress {
  std::string interface;
  bool up = false;              // IFF_UP and IFF_RUNNING: configured and with a carrier
  bool ipv4 = false;
  std::uint32_t address = 0;    // IPv4, host byte order
  bool tun = false;             // the interface is a TUN device
};

struct LanAddress {
  std::string interface;
  std::string address;  // dotted decimal
  bool operator==(const LanAddress&) const = default;
};

// Keeps the IPv4 addresses of interfaces that are up and no TUN device, except 0.0.0.0,
// 127.0.0.0/8, 169.254.0.0/16, 224.0.0.0/4 and 255.255.255.255; sorted by interface name (bytes),
// then by address as a number; a pair listed twice is kept once.
std::vector<LanAddress> filter_lan_addresses(const std::vector<InterfaceAddress>& candidates);

// Every address of every interface, in the kernel's order; the system's error text when the
// interface list cannot be read. Where the link list cannot be read, no interface counts as a
// TUN device.
Result<std::vector<InterfaceAddress>, std::string> read_interface_addresses();

// read_interface_addresses, then filter_lan_addresses.
Result<std::vector<LanAddress>, std::string> lan_addresses();

}  // namespace korvalen::platform
