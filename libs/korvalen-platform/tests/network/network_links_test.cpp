// Links and routes read over rtnetlink, in a private network namespace the test fills with
// iproute2.

#include "korvalen/platform/network_links.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "../support/private_netns.h"

namespace korvalen::platform {
namespace {

using testing::ip;

int index_of(const std::string& name) {
  const auto links = list_network_links().value();
  const auto found = std::find_if(links.begin(), links.end(),
                                  [&](const NetworkLink& link) { return link.name == name; });
  return found == links.end() ? 0 : found->index;
}

std::uint32_t address(const char* text) {
  in_addr parsed{};
  ::inet_pton(AF_INET, text, &parsed);
  return ntohl(parsed.s_addr);
}

TEST(NetworkLinks, UpNeedsTheFlagAndACarrierAndRoutesNameTheirLink) {
  if (auto refused = testing::enter_private_network_namespace()) GTEST_SKIP() << *refused;
  // A TUN device that no program holds open has no carrier: up by flag, yet not up.
  ASSERT_TRUE(ip("tuntap add dev Korvalen mode tun"));
  EXPECT_EQ(link_status("Korvalen").state, LinkState::Down);
  ASSERT_TRUE(ip("link set Korvalen up"));
  EXPECT_EQ(link_status("Korvalen").state, LinkState::Down);
  EXPECT_EQ(link_status("korvalen").state, LinkState::Down);
  // A veth link has its carrier once both ends are up.
  ASSERT_TRUE(ip("link add uplink type veth peer name peer"));
  ASSERT_TRUE(ip("link set uplink up"));
  EXPECT_EQ(link_status("uplink").state, LinkState::Down);
  ASSERT_TRUE(ip("link set peer up"));
  const LinkStatus uplink = link_status("uplink");
  EXPECT_EQ(uplink.state, LinkState::Up);
  EXPECT_EQ(uplink.index, index_of("uplink"));

  const auto links = list_network_links().value();
  const auto tun = std::find_if(links.begin(), links.end(),
                                [](const NetworkLink& link) { return link.name == "Korvalen"; });
  ASSERT_NE(tun, links.end());
  EXPECT_EQ(tun->kind, "tun");

  EXPECT_FALSE(route_interface_towards(address("1.1.1.1")));
  EXPECT_TRUE(default_route_interfaces().value().empty());
  ASSERT_TRUE(ip("addr add 198.18.0.1/30 dev uplink"));
  ASSERT_TRUE(ip("route add default dev uplink"));
  EXPECT_EQ(route_interface_towards(address("1.1.1.1")).value(), uplink.index);
  EXPECT_EQ(route_interface_towards(address("127.0.0.1")).value(), index_of("lo"));
  ASSERT_TRUE(ip("route add default dev uplink table 52"));
  EXPECT_EQ(default_route_interfaces().value(), std::vector<int>{uplink.index});
}

}  // namespace
}  // namespace korvalen::platform
