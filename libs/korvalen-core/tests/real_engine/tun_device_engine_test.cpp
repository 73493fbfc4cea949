// The TUN block as rendered brings the real mihomo's TUN device up. `mihomo -t` accepts blocks
// that only fail when the device is made (auto-redirect's nftables sets among them), so the
// engine is started for real, as root, in a network namespace of the test's own.

#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "../../../korvalen-platform/tests/support/private_netns.h"
#include "../../../korvalen-platform/tests/support/real_engines.h"
#include "../../../korvalen-platform/tests/support/temp_dir.h"
#include "real_engine_run.h"

namespace korvalen::testing {
namespace {

constexpr const char* kDevice = "Korvalen";
constexpr const char* kListening = "[TUN] Tun adapter listening at: Korvalen";
constexpr const char* kTunFailed = "Start TUN listening error";

TEST(TunRealMihomo, RenderedTunDeviceComesUpInAPrivateNetworkNamespace) {
  KV_REAL_ENGINE(real_mihomo());
  if (::geteuid() != 0) GTEST_SKIP() << "a TUN device needs root";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/net/tun";
  if (const auto refused = platform::testing::enter_private_network_namespace()) {
    GTEST_SKIP() << *refused;
  }
  auto settings = EngineRun::settings(EngineKind::Mihomo);
  if (!settings) GTEST_SKIP() << "no free loopback ports below the ephemeral range";
  settings->tun = true;
  // A loopback nameserver: nothing the engine resolves leaves the namespace.
  const store::StoreSchema store = one_profile_store(
      "dns:\n  nameserver: ['127.0.0.1']\nproxies: []\nrules:\n  - MATCH,DIRECT\n",
      EngineKind::Mihomo);
  platform::testing::TempDir dir;
  EngineRun run(real_mihomo(), EngineKind::Mihomo, dir.path() / "core");
  ASSERT_EQ(run.start(rendered_for_run(store, *settings), *settings), "");
  ASSERT_EQ(run.wait_ready(), "") << run.output();

  // The engine reports the TUN start only after its other listeners: wait for either verdict.
  ASSERT_TRUE(wait_for([&] {
    const std::string output = run.output();
    return output.find(kListening) != std::string::npos ||
           output.find(kTunFailed) != std::string::npos;
  })) << run.output();
  EXPECT_EQ(run.output().find(kTunFailed), std::string::npos) << run.output();
  EXPECT_NE(run.output().find(kListening), std::string::npos) << run.output();
  EXPECT_NE(::if_nametoindex(kDevice), 0u) << "no device " << kDevice;

  run.stop();
  EXPECT_TRUE(wait_for([] { return ::if_nametoindex(kDevice) == 0; }))
      << "the device outlived the engine";
}

}  // namespace
}  // namespace korvalen::testing
