// core_stop and the system proxy: a stopped core leaves nothing on the port this program's system
// proxy points at, so the command gives the proxy back from its journal, as the exit flow and the
// crash handling do; a proxy this program did not set is left as it is.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "../engine/engine_test_support.h"
#include "../support/recording_shell.h"
#include "../support/shell_test_support.h"
#include "app/app_state.h"
#include "app/command_dispatcher.h"
#include "commands/engine/engine_commands.h"
#include "engine/engine_manager.h"
#include "engine/ensure_core_running.h"
#include "engine/stop_core.h"
#include "fake_proxy_settings.h"
#include "korvalen/store/message_language.h"
#include "sysproxy/sysproxy_manager.h"
#include "sysproxy/takeover.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using testing::call;

// Runs core_stop twice through the real command dispatcher against a single App, first with the
// system proxy enabled on the core's mixed port, then with only the user's proxy in place. The
// fake settings hold the proxy per service and count writes, which tells a give-back from a stop
// that touched nothing. Both rounds share the settings, the proxy manager and the recording shell,
// so the second starts from whatever the first restored, and the recorded events add up across
// them.
TEST(CoreStopGiveBack, StoppingTheCoreGivesBackOnlyTheProxyThisProgramSet) {
  store::set_message_language("en");
  const platform::ProxyConfig users_proxy{3, "proxy.corp:3128", "corp.example", "", {}};
  testing::TempDir dir;
  const fs::path data_dir = dir.path() / "data";
  // The same port goes into the test profile and into the takeover, so the enabled proxy points at
  // the very port the core serves.
  const std::uint16_t mixed_port = testing::fresh_port();
  testing::write_valid_geo_data(data_dir / "runtime");
  const fs::path mihomo = testing::install_test_engine(data_dir / "binaries", "mihomo");
  auto settings = std::make_shared<testing::FakeProxySettings>();
  settings->services["GNOME"] = users_proxy;
  auto sysproxy = std::make_shared<SysProxyManager>(data_dir / "sysproxy-journal.json",
                                                    std::vector<std::string>{}, settings);
  auto app = std::make_shared<App>();
  testing::RecordingShell shell;
  app->manage(shell.channel());
  AppStateParts parts;
  parts.data_dir = data_dir;
  parts.store.handle.path = data_dir / "store.json";
  parts.store.handle.store = testing::store_with_test_profile(mixed_port);
  parts.engine_manager =
      new_engine_manager(mihomo, data_dir / "runtime", testing::test_start_settings(dir.path()));
  parts.sysproxy = sysproxy;
  app->manage(std::make_shared<AppState>(*app, std::move(parts)));
  AppState& state = *app->state<AppState>();
  CommandDispatcher dispatcher(*app);
  register_engine_commands(dispatcher);

  const struct {
    const char* name;
    bool ours;  // this program's system proxy is on
  } cases[] = {{"our proxy", true}, {"the user's own proxy", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first round ends with the core stopped, so the second has to start it again here.
    ASSERT_TRUE(ensure_core_running(*app));
    ASSERT_TRUE(wait_core_running(*app));
    if (c.ours) {
      ASSERT_TRUE(enable_system_proxy(*sysproxy, mixed_port));
    }
    // Read after the takeover, so that only writes made by core_stop itself can move the count.
    const int writes = settings->writes;

    const CommandReply stopped = call(dispatcher, "core_stop");
    ASSERT_TRUE(stopped.ok) << stopped.json;
    EXPECT_EQ(state.engine_manager_handle()->core_state().phase, CoreState::Phase::Stopped);
    EXPECT_EQ(settings->services["GNOME"], users_proxy);
    EXPECT_EQ(sysproxy->current_port(), std::nullopt);
    EXPECT_FALSE(fs::exists(sysproxy->journal_path));
    // In the second case this demands no write at all; writing the user's own values back would
    // pass the equality check above but fail here.
    EXPECT_EQ(settings->writes > writes, c.ours) << "only our own proxy is written back";
    // Runs what is still queued on the main context, as a status event waiting there would be
    // missing from the payloads read next.
    testing::drain_main_context();
    const auto statuses = shell.payloads("main", "sysproxy://status");
    if (c.ours) {
      ASSERT_FALSE(statuses.empty());
      EXPECT_EQ(statuses.back(), R"({"enabled":false,"port":0})");
    }
  }
  // Payloads from both rounds are counted together, so one in total means that stopping beside the
  // user's own proxy announced nothing.
  EXPECT_EQ(shell.payloads("main", "sysproxy://status").size(), 1u);
  (void)stop_core_locked(*state.engine_manager_handle());
  store::set_message_language("");
}

}  // namespace
}  // namespace korvalen::desktop
