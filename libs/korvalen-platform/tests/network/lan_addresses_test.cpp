/*
 * Tests which addresses count as reachable from the local network, at three levels. The filter
 * gets a hand-made list of candidates, the TUN test builds real devices in a private network
 * namespace and reads them back, and the last test asks the machine it runs on, where only the
 * absence of loopback can be expected.
 */
#include "korvalen/platform/lan_addresses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "../support/private_netns.h"

namespace korvalen::platform {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LanAddress and outside the unnamed one.
void PrintTo(const LanAddress& entry, std::ostream* out) {
  *out << entry.interface << " " << entry.address;
}

namespace {

// Puts the first octet in the highest byte: ip(10, 2, 0, 1) is 0x0A020001, or 167903233.
constexpr std::uint32_t ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

TEST(LanAddresses, OnlyIpv4OfInterfacesThatAreUpAndReachableFromTheLan) {
  const std::vector<InterfaceAddress> candidates = {
      {"wlan0", true, true, ip(192, 168, 1, 10)},
      {"wlan0", true, true, ip(10, 0, 0, 5)},
      {"eth0 2", true, true, ip(10, 1, 0, 1)},
      {"eth0", true, true, ip(10, 2, 0, 1)},
      {"eth0", true, true, ip(10, 2, 0, 1)},  // listed twice
      {"lo", true, true, ip(127, 0, 0, 1)},
      {"down0", false, true, ip(192, 168, 9, 9)},
      {"ll0", true, true, ip(169, 254, 3, 4)},
      {"mc0", true, true, ip(224, 0, 0, 1)},
      {"bc0", true, true, ip(255, 255, 255, 255)},
      {"zero0", true, true, 0},
      {"v6only", true, false, 0},
      {"tun0", true, true, ip(198, 18, 0, 1), true},
  };
  EXPECT_EQ(filter_lan_addresses(candidates),
            (std::vector<LanAddress>{{"eth0", "10.2.0.1"},
                                     {"eth0 2", "10.1.0.1"},
                                     {"wlan0", "10.0.0.5"},
                                     {"wlan0", "192.168.1.10"}}));
}

// A proxy core's capture device (or a VPN's) is up with an address of its own, which no other
// device of the network can reach: it is no LAN address, whatever it is named.
TEST(LanAddresses, ATunDevicesAddressIsNeverListed) {
  if (auto refused = testing::enter_private_network_namespace()) GTEST_SKIP() << *refused;
  // Held to the end of the test, since a TUN device that is not persistent disappears with its
  // last descriptor.
  const UniqueFd tun = testing::open_tun_device("capture7");
  ASSERT_TRUE(tun.valid());
  ASSERT_TRUE(testing::ip("link set capture7 up") &&
              testing::ip("addr add 198.18.0.1/30 dev capture7"));
  ASSERT_TRUE(testing::ip("link add uplink type veth peer name peer") &&
              testing::ip("link set uplink up") && testing::ip("link set peer up"));
  // The second address has a label, and the label is what the list shows as its interface name.
  ASSERT_TRUE(testing::ip("addr add 192.168.50.2/24 dev uplink") &&
              testing::ip("addr add 192.168.51.2/24 dev uplink label uplink:two"));

  const auto all = read_interface_addresses().value();
  const auto device = std::find_if(all.begin(), all.end(), [](const InterfaceAddress& entry) {
    // A device can have IPv6 entries under the same name; only the IPv4 one is of interest.
    return entry.interface == "capture7" && entry.ipv4;
  });
  ASSERT_NE(device, all.end());
  EXPECT_TRUE(device->up) << "the device is up: only its kind keeps it out";
  EXPECT_TRUE(device->tun);
  EXPECT_EQ(lan_addresses().value(),
            (std::vector<LanAddress>{{"uplink", "192.168.50.2"}, {"uplink:two", "192.168.51.2"}}));
}

TEST(LanAddresses, TheMachinesOwnListHasNoLoopback) {
  const auto addresses = lan_addresses();
  ASSERT_TRUE(addresses) << addresses.error();
  // rfind with position 0 can match only at the start, so a result of 0 means the address begins
  // with "127.".
  for (const LanAddress& entry : *addresses) EXPECT_NE(entry.address.rfind("127.", 0), 0u);
}

}  // namespace
}  // namespace korvalen::platform
