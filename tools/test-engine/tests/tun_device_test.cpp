// The TUN device the engine makes for `tun.enable`, inside a private network namespace: named as
// configured, up with a carrier while the engine holds it, carrying the default route, and gone
// with the engine.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "../../../libs/korvalen-platform/tests/support/private_netns.h"
#include "engine_fixtures.h"
#include "korvalen/platform/network_links.h"

namespace korvalen::test_engine {
namespace {

using Json = nlohmann::json;
using namespace testing;
using platform::LinkState;

// Passed to RunningMihomo, which supplies the two ports. The device name has to match the
// "Korvalen" literal the tests look up, and the default-route checks depend on auto-route being
// on.
std::string tun_config(std::uint16_t controller, std::uint16_t mixed) {
  return "mixed-port: " + std::to_string(mixed) +
         "\nexternal-controller: 127.0.0.1:" + std::to_string(controller) + "\nsecret: " + kSecret +
         "\ntun: {enable: true, stack: system, device: Korvalen, auto-route: true}\n";
}

std::uint32_t outside_address() {
  in_addr address{};
  ::inet_pton(AF_INET, "1.1.1.1", &address);
  return ntohl(address.s_addr);
}

template <typename Predicate>
bool wait_for(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline, so a change that lands during the final 20 ms sleep still
  // counts.
  return predicate();
}

TEST(TunDevice, MadeUpWithTheDefaultRouteAndGoneWithTheEngine) {
  // Entered before the engine starts, so its device and routes stay out of the host's network. A
  // refusal skips the test and gives the reason.
  if (auto refused = platform::testing::enter_private_network_namespace()) {
    GTEST_SKIP() << *refused;
  }
  {
    // The inner block ends the engine's lifetime before the teardown checks below it.
    RunningMihomo engine(Json::object(), true, tun_config);
    ASSERT_TRUE(engine.ready) << engine.output();
    EXPECT_EQ(engine.get("/configs").json()["tun"]["enable"], true);
    const platform::LinkStatus status = platform::link_status("Korvalen");
    ASSERT_EQ(status.state, LinkState::Up) << engine.output();
    EXPECT_EQ(platform::route_interface_towards(outside_address()).value(), status.index);
    const auto links = platform::list_network_links().value();
    const auto tun = std::find_if(links.begin(), links.end(),
                                  [](const auto& link) { return link.name == "Korvalen"; });
    ASSERT_NE(tun, links.end());
    EXPECT_EQ(tun->kind, "tun");
  }
  // Polled because the link may outlast the engine's destructor briefly.
  EXPECT_TRUE(wait_for([] { return platform::link_status("Korvalen").state == LinkState::Down; }));
  EXPECT_FALSE(platform::route_interface_towards(outside_address()));
}

TEST(TunDevice, ALinkNeverBroughtUpStaysDownWithoutARoute) {
  if (auto refused = platform::testing::enter_private_network_namespace()) {
    GTEST_SKIP() << *refused;
  }
  // The configuration still asks for auto-route; only the link-up step is turned off, and the
  // engine must report ready regardless.
  RunningMihomo engine(Json{{"tun_link_up", false}}, true, tun_config);
  ASSERT_TRUE(engine.ready) << engine.output();
  // The link is looked up by name because Down alone would not prove that it exists: the test
  // above expects the same state once the engine is gone.
  const auto links = platform::list_network_links().value();
  EXPECT_TRUE(std::any_of(links.begin(), links.end(),
                          [](const auto& link) { return link.name == "Korvalen"; }));
  EXPECT_EQ(platform::link_status("Korvalen").state, LinkState::Down);
  EXPECT_FALSE(platform::route_interface_towards(outside_address()));
}

}  // namespace
}  // namespace korvalen::test_engine
