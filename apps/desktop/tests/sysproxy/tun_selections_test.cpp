// Choices carried from one core to the next, as a TUN switch carries them, between two real
// mihomo cores with homes (and cache files) of their own: the next core starts with its first
// members and no pin, and ends with what the user chose in the first one.

#include "sysproxy/tun_selections.h"

#include <gtest/gtest.h>

#include "../../../../libs/korvalen-core/tests/real_engine/real_engine_run.h"
#include "../../../../libs/korvalen-platform/tests/support/loopback_proxy.h"
#include "../../../../libs/korvalen-platform/tests/support/real_engines.h"
#include "../support/shell_test_support.h"

namespace korvalen::desktop {
namespace {

using korvalen::testing::EngineRun;
using platform::testing::LoopbackProxy;
using store::EngineKind;

// The nodes are loopback proxies, so that the readiness wait's traffic passes through A.
std::string config_for(const render::RuntimeSettings& settings, const LoopbackProxy& a,
                       const LoopbackProxy& b) {
  return "mixed-port: " + std::to_string(settings.mixed_port) +
         "\nexternal-controller: 127.0.0.1:" + std::to_string(settings.controller_port) +
         "\nsecret: " + settings.secret +
         "\nproxies:\n"
         "  - {name: A, type: http, server: 127.0.0.1, port: " +
         std::to_string(a.port()) +
         "}\n"
         "  - {name: \"B/2\", type: http, server: 127.0.0.1, port: " +
         std::to_string(b.port()) +
         "}\n"
         "proxy-groups:\n"
         "  - {name: Proxy, type: select, proxies: [A, \"B/2\", Auto, Keep]}\n"
         "  - {name: Auto, type: url-test, proxies: [A, \"B/2\"], interval: 3600}\n"
         "  - {name: Keep, type: url-test, proxies: [A, \"B/2\"], interval: 3600}\n"
         "rules:\n  - MATCH,Proxy\n";
}

TEST(TunSelections, TheNextCoreEndsWithTheChoicesOfThePreviousOne) {
  KV_REAL_ENGINE(korvalen::testing::real_mihomo());
  testing::TempDir dir;
  const LoopbackProxy a("A");
  const LoopbackProxy b("B/2");
  const auto first_settings = EngineRun::settings(EngineKind::Mihomo);
  const auto next_settings = EngineRun::settings(EngineKind::Mihomo);
  ASSERT_TRUE(first_settings && next_settings);
  EngineRun first(korvalen::testing::real_mihomo(), EngineKind::Mihomo, dir.path() / "regular");
  ASSERT_EQ(first.start(config_for(*first_settings, a, b), *first_settings), "");
  ASSERT_EQ(first.wait_ready(), "") << first.output();
  const LoopbackControllerClient first_client(
      {first_settings->controller_port, first_settings->secret});
  ASSERT_EQ(first_client.send("PUT", "/proxies/Proxy", R"({"name":"B/2"})")->status, 204);
  ASSERT_EQ(first_client.send("PUT", "/proxies/Auto", R"({"name":"B/2"})")->status, 204);
  const std::vector<GroupChoice> choices = read_group_choices(first_client);
  first.stop();

  EngineRun next(korvalen::testing::real_mihomo(), EngineKind::Mihomo, dir.path() / "root");
  ASSERT_EQ(next.start(config_for(*next_settings, a, b), *next_settings), "");
  ASSERT_EQ(next.wait_ready(), "") << next.output();
  const LoopbackControllerClient next_client({next_settings->controller_port, next_settings->secret});
  // A pin the next core holds from its own cache file, which the user had given back.
  ASSERT_EQ(next_client.send("PUT", "/proxies/Keep", R"({"name":"A"})")->status, 204);
  const auto before = read_group_choices(next_client);
  EXPECT_NE(before, choices);

  EXPECT_TRUE(apply_group_choices(next_client, choices).empty());
  const auto after = read_group_choices(next_client);
  EXPECT_EQ(after, choices);
  const auto has = [&](const GroupChoice& wanted) {
    return std::find(after.begin(), after.end(), wanted) != after.end();
  };
  EXPECT_TRUE(has({"Proxy", "B/2", false}));
  EXPECT_TRUE(has({"Auto", "B/2", true}));
  EXPECT_TRUE(has({"Keep", "", true}));
  // A choice the next core cannot take is passed over.
  EXPECT_TRUE(apply_group_choices(next_client, {{"Gone", "A", false}, {"Proxy", "Gone", false}}).empty());
  EXPECT_TRUE(has({"Proxy", "B/2", false}));
}

}  // namespace
}  // namespace korvalen::desktop
