// The real mihomo through the engine manager. mihomo opens its controller before it binds its
// mixed port, and its tunnel drops every proxied connection until its providers have loaded, so
// a core reported Running must carry a request at once. Ten starts in a row each way: the state
// listener sends a request through the mixed port the moment the state turns Running, on the
// probe's own thread; and the TUN-off start that a TUN switch and its rollback make finds the
// mixed port open.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "../../../../libs/korvalen-platform/tests/support/real_engines.h"
#include "../engine/engine_test_support.h"
#include "app/app_state.h"
#include "engine/engine_manager.h"
#include "engine/start_chain.h"
#include "engine/stop_core.h"
#include "korvalen/store/message_language.h"
#include "real_mihomo_support.h"
#include "sysproxy/tun_switch.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using platform::testing::LoopbackServer;
using platform::testing::Request;
using platform::testing::Response;

constexpr int kStarts = 10;

class RealMihomoReadiness : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REAL_ENGINE(korvalen::testing::real_mihomo());
    store::set_message_language("en");
    site_.set_handler([](const Request&) { return Response::text(200, "the loopback site"); });
    binary_ =
        testing::install_real_mihomo(korvalen::testing::real_mihomo(), data_dir_ / "binaries");
  }
  void TearDown() override {
    if (manager_) {
      (void)stop_core_locked(*manager_);
      set_engine_event_sink(*manager_, nullptr);
    }
    store::set_message_language("");
  }

  std::shared_ptr<EngineManager> make_manager() {
    StartSettings start = testing::test_start_settings(dir_.path());
    start.fetch_geo_data = false;
    manager_ = new_engine_manager(binary_, data_dir_ / "runtime", start);
    return manager_;
  }
  std::string site_url() const {
    return "http://127.0.0.1:" + std::to_string(site_.port()) + "/";
  }
  // mihomo writes why it fetched anything ("start download") to its log.
  void expect_nothing_downloaded() {
    const std::string log = testing::read_text(data_dir_ / "runtime" / "core-stdio.log");
    EXPECT_NE(log.find("Mixed(http+socks) proxy listening at"), std::string::npos) << log;
    EXPECT_EQ(log.find("download"), std::string::npos) << log;
  }

  testing::TempDir dir_;
  fs::path data_dir_ = dir_.path() / "data";
  LoopbackServer site_;
  fs::path binary_;
  std::uint16_t mixed_port_ = testing::fresh_port();
  std::shared_ptr<EngineManager> manager_;
};

TEST_F(RealMihomoReadiness, ACoreReportedRunningCarriesARequestAtOnce) {
  const auto manager = make_manager();
  std::mutex mutex;
  std::vector<std::string> outcomes;  // guarded by mutex
  set_engine_event_sink(
      *manager, std::make_shared<const StatusListener>([&](const CoreState& state) {
        if (state.phase != CoreState::Phase::Running) return;
        std::string fetched = testing::fetch_through_mixed_port(mixed_port_, site_url());
        const std::lock_guard lock(mutex);
        outcomes.push_back(std::move(fetched));
      }));
  render::RuntimeSettings settings;
  settings.engine = store::EngineKind::Mihomo;
  settings.mixed_port = mixed_port_;
  for (std::size_t start = 1; start <= kStarts; ++start) {
    SCOPED_TRACE(start);
    ASSERT_TRUE(start_core(manager, std::string(testing::kDirectProfile), settings, std::nullopt));
    ASSERT_TRUE(testing::eventually([&] {
      const std::lock_guard lock(mutex);
      return outcomes.size() == start;
    })) << core_state(*manager).message;
    {
      const std::lock_guard lock(mutex);
      EXPECT_EQ(outcomes.back(), "the loopback site");
    }
    if (start == kStarts) expect_nothing_downloaded();
    ASSERT_TRUE(stop_core_locked(*manager));
  }
}

TEST_F(RealMihomoReadiness, TheStartOfATunSwitchAndOfItsRollbackFindsTheMixedPortOpen) {
  auto app = std::make_shared<App>();
  store::StoreSchema schema = testing::store_with_test_profile(mixed_port_);
  schema.profiles.front().content = testing::kDirectProfile;
  AppStateParts parts;
  parts.data_dir = data_dir_;
  parts.store.handle.path = data_dir_ / "store.json";
  parts.store.handle.store = std::move(schema);
  parts.engine_manager = make_manager();
  app->manage(std::make_shared<AppState>(*app, std::move(parts)));
  AppState& state = *app->state<AppState>();
  for (int start = 1; start <= kStarts; ++start) {
    SCOPED_TRACE(start);
    const TunResult started = start_tun_core_and_wait(*app, state, false);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(testing::fetch_through_mixed_port(mixed_port_, site_url()), "the loopback site");
    ASSERT_TRUE(stop_core_locked(*state.engine_manager_handle()));
  }
}

// mihomo Go-quotes its message: the address it could not fetch its geo data from is inside
// escaped quotes, and the reason follows them. The start failure keeps all of it.
TEST_F(RealMihomoReadiness, AFailedGeoDataDownloadIsToldWithItsAddressAndItsReason) {
  const auto manager = make_manager();
  const std::string dead = std::to_string(testing::fresh_port());
  const std::string address = "http://127.0.0.1:" + dead + "/GeoIP.dat";
  const std::string config = "geodata-mode: true\ngeo-auto-update: false\ngeox-url:\n  geoip: \"" +
                             address + "\"\n  geosite: \"http://127.0.0.1:" + dead +
                             "/GeoSite.dat\"\nproxies: []\nrules:\n  - GEOIP,CN,DIRECT\n"
                             "  - MATCH,DIRECT\n";
  render::RuntimeSettings settings;
  settings.engine = store::EngineKind::Mihomo;
  settings.mixed_port = mixed_port_;
  ASSERT_TRUE(start_core(manager, config, settings, std::nullopt));
  ASSERT_TRUE(
      testing::eventually([&] { return core_state(*manager).phase == CoreState::Phase::Crashed; }));
  const std::string message = core_state(*manager).message;
  EXPECT_TRUE(message.starts_with("Core failed to start: the core ended ")) << message;
  EXPECT_NE(message.find(" (exit code 1): Parse config error: rules["), std::string::npos)
      << message;
  EXPECT_NE(message.find("] [GEOIP,CN,DIRECT] error: can't download GeoIP.dat: Get \"" + address +
                         "\": dial tcp 127.0.0.1:" + dead + ": connect: connection refused (see "),
            std::string::npos)
      << message;
}

}  // namespace
}  // namespace korvalen::desktop
