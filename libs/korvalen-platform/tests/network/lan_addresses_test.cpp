#include "korvalen/platform/lan_addresses.h"

#include <gtest/gtest.h>

namespace korvalen::platform {
namespace {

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
  };
  EXPECT_EQ(filter_lan_addresses(candidates),
            (std::vector<LanAddress>{{"eth0", "10.2.0.1"},
                                     {"eth0 2", "10.1.0.1"},
                                     {"wlan0", "10.0.0.5"},
                                     {"wlan0", "192.168.1.10"}}));
}

TEST(LanAddresses, TheMachinesOwnListHasNoLoopback) {
  const auto addresses = lan_addresses();
  ASSERT_TRUE(addresses) << addresses.error();
  for (const LanAddress& entry : *addresses) EXPECT_NE(entry.address.rfind("127.", 0), 0u);
}

}  // namespace
}  // namespace korvalen::platform
