// Coexistence findings: the rules on facts given by the table, and the facts this machine shows
// inside a private network namespace with links made there.

#include "network/coexist_detection.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include "../../../../libs/korvalen-platform/tests/support/private_netns.h"
#include "korvalen/platform/unique_fd.h"
#include "korvalen/store/message_language.h"

namespace korvalen::desktop {
namespace {

using platform::NetworkLink;
using platform::testing::ip;
using platform::testing::open_tun_device;

constexpr unsigned kUp = IFF_UP | 0x10000;  // and IFF_LOWER_UP, which <net/if.h> leaves out

// A command line or unit that is left out stays empty, so a case names only the facts its rule
// looks at.
ProcessFacts process(std::string image, std::string command_line = "", std::string unit = "") {
  return {std::move(image), std::move(command_line), std::move(unit)};
}

class CoexistDetection : public ::testing::Test {
 protected:
  // The message language is global and outlives a test, so it is reset here to keep one test's
  // choice from reaching the next.
  void TearDown() override { store::set_message_language(""); }
};

TEST_F(CoexistDetection, FindsOthersAndNeverUs) {
  store::set_message_language("en");
  // In the name case, mihomo-alpha is skipped because mihomo must be the whole name, myclash
  // counts because clash may stand anywhere, and clash is then dropped because myclash already
  // contains it. In the service case, helper and sb are found by their units alone, and
  // Clash-Meta.service repeats an earlier unit in other letters. In the link case, tun7 is down,
  // and tap-office is recognised by its name though its type is empty. tailscale0 is passed over
  // as a link, but becomes a finding once it is among the default route's links.
  const struct {
    const char* name;
    CoexistFacts facts;
    std::vector<CoexistFinding> expected;
  } cases[] = {
      {"nothing", {}, {}},
      {"one entry for two mihomo processes",
       {{process("mihomo", "mihomo -d /etc/mihomo"), process("mihomo", "mihomo -d /srv/m")},
        {},
        {}},
       {{"core", "Other proxy core process detected: mihomo"}}},
      {"our own core and programs",
       {{process("mihomo",
                 "/home/u/.local/share/com.tamsell.korvalen/binaries/mihomo -d "
                 "/home/u/.local/share/com.tamsell.korvalen/runtime"),
         process("korvalen-desktop"), process("korvalen-service", "", "korvalen-service.service")},
        {},
        {}},
       {}},
      {"whole names and clash anywhere; substrings of earlier entries skipped",
       {{process("MIHOMO"), process("mihomo-alpha"), process("myclash"), process("clash"),
         process("sing-box")},
        {},
        {}},
       {{"core", "Other proxy core process detected: MIHOMO | myclash | sing-box"}}},
      {"services from the cgroup, once ignoring ASCII case",
       {{process("clash-meta", "", "clash-meta.service"),
         process("helper", "", "Clash-Meta.service"), process("sb", "", "sing-box@x.service"),
         process("sshd", "", "ssh.service")},
        {},
        {}},
       {{"core", "Other proxy core process detected: clash-meta"},
        {"service",
         "Other proxy background service detected: clash-meta.service | sing-box@x.service"}}},
      {"tunnel links that are up, not ours, not Tailscale's",
       {{},
        {NetworkLink{2, "wg0", "wireguard", kUp}, NetworkLink{3, "Korvalen", "tun", kUp},
         NetworkLink{4, "tun7", "tun", 0}, NetworkLink{5, "tailscale0", "tun", kUp},
         NetworkLink{6, "eth0", "", kUp}, NetworkLink{7, "tap-office", "", kUp}},
        {}},
       {{"tunnel", "Other tunnel adapter detected: wg0（wireguard） | tap-office（）"}}},
      {"Tailscale holding the default route",
       {{}, {}, {"eth0", "tailscale0"}},
       {{"tunnel",
         "Tailscale exit node owns the default route and conflicts with TUN; turn off "
         "the exit node in Tailscale"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_coexistence(c.facts), c.expected) << c.name;
  }
  store::set_message_language("zh");
  // Reuses the facts of the two mihomo processes by index, so a case inserted before that one
  // shifts it. The text follows the language set when detection runs, not when the facts were
  // made.
  EXPECT_EQ(detect_coexistence(cases[1].facts).front().detail, "检测到其他代理的内核进程：mihomo");
}

// A TUN device held open by this test, so that it has a carrier once up.
std::vector<std::string> tunnel_findings() {
  std::vector<std::string> details;
  for (const CoexistFinding& finding : detect_coexistence(gather_coexist_facts())) {
    // Only tunnel findings are kept, so a proxy core or service running on the machine cannot
    // change the result.
    if (finding.kind == "tunnel") details.push_back(finding.detail);
  }
  return details;
}

TEST_F(CoexistDetection, SeesAForeignTunInThisNamespaceAndNotOurs) {
  // Entering the namespace comes first, because the links and the route made below would otherwise
  // change the machine's own network. Where it is refused, the test is skipped with the reason.
  if (auto refused = platform::testing::enter_private_network_namespace()) {
    GTEST_SKIP() << *refused;
  }
  store::set_message_language("en");
  const platform::UniqueFd foreign = open_tun_device("othervpn0");
  const platform::UniqueFd ours = open_tun_device("Korvalen");
  ASSERT_TRUE(foreign.valid() && ours.valid());
  ASSERT_TRUE(ip("link set othervpn0 up") && ip("link set Korvalen up"));
  // Our own link now holds the default route as well, and must still stay out of the findings.
  ASSERT_TRUE(ip("route add default dev Korvalen"));

  // Processes are the machine's (other programs may run a proxy core); links are this
  // namespace's alone.
  EXPECT_EQ(tunnel_findings(),
            std::vector<std::string>{"Other tunnel adapter detected: othervpn0（tun）"});
}

TEST_F(CoexistDetection, SeesAWireGuardLinkInThisNamespace) {
  if (auto refused = platform::testing::enter_private_network_namespace()) {
    GTEST_SKIP() << *refused;
  }
  if (!ip("link add wg7 type wireguard")) {
    GTEST_SKIP() << "this kernel has no WireGuard links; a link of another kind typed as one "
                    "would prove nothing";
  }
  store::set_message_language("en");
  ASSERT_TRUE(ip("link set wg7 up"));
  // The type in brackets shows that the kind was read from the kernel and not guessed from the
  // name; a link known by its name alone would have empty brackets, as tap-office has in the
  // table.
  EXPECT_EQ(tunnel_findings(),
            std::vector<std::string>{"Other tunnel adapter detected: wg7（wireguard）"});
}

}  // namespace
}  // namespace korvalen::desktop
