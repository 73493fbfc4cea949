// In TUN mode the core runs under korvalen-service, and the controller the desktop records (the
// port and secret of the user's configuration) is the service's controller proxy in front of the
// core's Unix socket. The desktop's controller client reaches the core through it unchanged:
// here against the real service in the foreground (as root, on a temporary socket path) with
// the test engine as the core, started through the desktop's own service client.

#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../../service/tests/service_harness.h"
#include "controller/controller_client.h"
#include "controller/outbound_state.h"
#include "service_client/service_client.h"
#include "streams/stream_worker.h"

namespace korvalen::desktop {
namespace {

using service::testing::core_config;
using service::testing::kUserSecret;
using service::testing::service_program;
using service::testing::ServiceRun;
using service::testing::test_engine;
using service::testing::wait_for;
using service::testing::write_text;

[[maybe_unused]] const bool kStaged = korvalen::testing::stage_for_service(
    {"ServiceProxyController"}, {KORVALEN_SERVICE_EXECUTABLE, KORVALEN_TEST_ENGINE});

TEST(ServiceProxyController, TheDesktopsClientReachesTheServiceHostedCoreThroughTheProxy) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
  KV_SERVICE_TRUSTS(service_program(), test_engine());
  ServiceRun run;
  ASSERT_TRUE(run.started());
  const ServiceEndpoint service{run.socket_path()};
  const auto config = run.user_dir() / "config.yaml";
  write_text(config, core_config(run.controller, run.mixed, "mode: global\n"));
  auto pid = start_core_via_service(test_engine(), config, run.user_dir() / "core.log", service);
  ASSERT_TRUE(pid.has_value()) << pid.error();

  const LoopbackControllerClient client(ControllerEndpoint{run.controller, kUserSecret});
  ASSERT_TRUE(wait_for([&] { return controller_get_json(client, "/version").has_value(); }));
  const auto state = fetch_controller_state(client);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(state->mode, "global");

  // What the proxy refuses comes back as an answer, not a transport failure.
  const auto reload = client.send("PUT", "/configs?force=true", std::string("{}"));
  ASSERT_TRUE(reload.has_value());
  EXPECT_EQ(reload->status, 403);
  // The wrong secret never reaches the core.
  const LoopbackControllerClient stranger(ControllerEndpoint{run.controller, "not-the-secret"});
  EXPECT_EQ(controller_get_json(stranger, "/version").error(), "GET /version: HTTP 401");

  // A stream worker reads the core's traffic through the proxy's WebSocket relay.
  WorkerRegistry registry;
  const WorkerEntry entry = registry.register_worker("traffic");
  std::mutex mutex;
  std::vector<std::string> texts;
  StreamHooks hooks;
  hooks.on_message = [&](const std::string* text) {
    const std::lock_guard lock(mutex);
    if (text) texts.push_back(*text);
  };
  std::thread reader([&] {
    run_stream_loop(stream_url(run.controller, "/traffic", kUserSecret), entry, true,
                    StreamLoopSettings{}, hooks);
  });
  EXPECT_TRUE(wait_for([&] {
    const std::lock_guard lock(mutex);
    return !texts.empty() && texts.front().find("\"up\"") != std::string::npos;
  }));
  entry.run->store(false);
  reader.join();

  EXPECT_TRUE(request_service_stop(service).has_value());
}

}  // namespace
}  // namespace korvalen::desktop
