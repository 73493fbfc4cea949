// The engine manager touches only its own cores, against the real test engine: a descriptor's
// pid is ours only while it names the process that started then, a released manager deletes
// only its own core's descriptor, the core starts with a small environment, sing-box writes no
// colours, and the adoption at start-up runs beside the caller while starts wait for it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "engine/adoption.h"
#include "engine/core_descriptor.h"
#include "engine/core_status_callback.h"
#include "engine/ensure_core_running.h"
#include "engine/start_chain.h"
#include "engine/stop_core.h"
#include "engine_test_support.h"
#include "korvalen/platform/process.h"
#include "korvalen/platform/process_inspect.h"
#include "korvalen/store/message_language.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using Phase = CoreState::Phase;
using namespace std::chrono_literals;
using testing::eventually;
using testing::read_text;

class CoreOwnership : public ::testing::Test {
 protected:
  void SetUp() override {
    store::set_message_language("en");
    testing::write_valid_geo_data(runtime_);
    binary_ = testing::install_test_engine(data_dir_ / "binaries", "mihomo");
  }
  void TearDown() override {
    for (const auto& manager : made_) {
      if (const auto live = manager.lock()) (void)stop_core_locked(*live);
    }
    store::set_message_language("");
  }

  std::shared_ptr<EngineManager> make_manager(const fs::path& binary) {
    auto manager = new_engine_manager(binary, runtime_, testing::test_start_settings(dir_.path()));
    made_.push_back(manager);
    return manager;
  }

  render::RuntimeSettings settings() const {
    render::RuntimeSettings settings;
    settings.mixed_port = testing::fresh_port();
    return settings;
  }

  void start_running(const std::shared_ptr<EngineManager>& manager,
                     const std::string& config = testing::kTestProfile) {
    ASSERT_TRUE(start_core(manager, config, settings(), std::nullopt).has_value());
    ASSERT_TRUE(eventually([&] { return core_state(*manager).phase != Phase::Starting; }));
    ASSERT_EQ(core_state(*manager).phase, Phase::Running) << core_state(*manager).message;
  }

  static std::uint32_t child_pid(const EngineManager& manager) {
    const auto record = manager.state.lock();
    return record->child ? static_cast<std::uint32_t>(record->child->pid()) : 0;
  }

  // The test engine run by hand for `home`, idle: a process that is no core of ours.
  platform::ChildProcess run_engine(const fs::path& executable, const fs::path& home) {
    testing::write_file(dir_.path() / "idle.yaml", "mixed-port: 0\n");
    platform::SpawnRequest request;
    request.executable = executable;
    request.arguments = {"-d", home.string(), "-f", (dir_.path() / "idle.yaml").string()};
    return platform::spawn_process(request).value();
  }

  static bool runs(platform::ChildProcess& child) {
    auto status = child.try_wait();
    return status.has_value() && !status->has_value();
  }

  testing::TempDir dir_;
  fs::path data_dir_ = dir_.path() / "data";
  fs::path runtime_ = data_dir_ / "runtime";
  fs::path binary_;
  std::vector<std::weak_ptr<EngineManager>> made_;
};

TEST_F(CoreOwnership, TheDescriptorRecordsTheCoresStartTime) {
  auto manager = make_manager(binary_);
  start_running(manager);
  const auto descriptor = read_core_descriptor(runtime_);
  ASSERT_TRUE(descriptor.has_value());
  EXPECT_EQ(descriptor->pid, child_pid(*manager));
  EXPECT_EQ(descriptor->start_time, platform::process_start_time(descriptor->pid).value());
}

TEST_F(CoreOwnership, APidReusedByAnotherRunOfTheEngineIsNeverTakenForOurCore) {
  // The pid of a descriptor now belongs to a process of the same executable, even one run for
  // our runtime directory, that started at another moment.
  platform::ChildProcess later = run_engine(binary_, runtime_);
  const auto pid = static_cast<std::uint32_t>(later.pid());
  CoreDescriptor descriptor;
  descriptor.pid = pid;
  descriptor.port = testing::fresh_port();
  descriptor.secret = "s";
  descriptor.binary_path = binary_;
  descriptor.start_time = platform::process_start_time(pid).value() - 1;
  ASSERT_TRUE(write_core_descriptor_file(runtime_, descriptor).has_value());

  auto app = std::make_shared<App>();
  EXPECT_FALSE(adopt_detached_core(make_manager(binary_), app));
  EXPECT_FALSE(fs::exists(runtime_ / "core-descriptor.json"));
  EXPECT_TRUE(runs(later));

  // A start retiring the same descriptor leaves the process alone too.
  ASSERT_TRUE(write_core_descriptor_file(runtime_, descriptor).has_value());
  auto manager = make_manager(binary_);
  start_running(manager);
  EXPECT_TRUE(runs(later));
  EXPECT_NE(read_core_descriptor(runtime_).value().pid, pid);
}

TEST_F(CoreOwnership, ALegacyDescriptorNamingTheUsersOwnEngineIsForgotten) {
  platform::ChildProcess users_own = run_engine(binary_, dir_.path() / "users-mihomo");
  CoreDescriptor legacy;  // written by an earlier version: no start time
  legacy.pid = static_cast<std::uint32_t>(users_own.pid());
  legacy.port = testing::fresh_port();
  legacy.secret = "s";
  legacy.binary_path = binary_;
  ASSERT_TRUE(write_core_descriptor_file(runtime_, legacy).has_value());

  EXPECT_FALSE(adopt_detached_core(make_manager(binary_), std::make_shared<App>()));
  EXPECT_FALSE(fs::exists(runtime_ / "core-descriptor.json"));
  EXPECT_TRUE(runs(users_own));
}

TEST_F(CoreOwnership, AReleasedManagerDeletesOnlyTheDescriptorOfItsOwnCore) {
  // An engine switch: the old manager stopped its core, a newer one runs, and the old manager
  // is released afterwards, when its last thread lets go.
  auto old_manager = make_manager(binary_);
  start_running(old_manager);
  ASSERT_TRUE(stop_core_locked(*old_manager));
  auto newer = make_manager(binary_);
  start_running(newer);
  const std::uint32_t newer_pid = child_pid(*newer);
  ASSERT_TRUE(eventually([&] { return old_manager.use_count() == 1; }));
  old_manager.reset();
  ASSERT_TRUE(fs::exists(runtime_ / "core-descriptor.json"));
  EXPECT_EQ(read_core_descriptor(runtime_).value().pid, newer_pid);

  // Released while it records a running core (as after a hand-over taken back): the core goes,
  // and with it the descriptor that names it.
  {
    auto record = newer->state.lock();
    record->child->disown();
    record->child.reset();  // the child watch ends and lets the manager go
    record->core_pid = newer_pid;
    record->expected_image = binary_;
    record->expected_start_time = platform::process_start_time(newer_pid).value();
  }
  ASSERT_TRUE(eventually([&] { return newer.use_count() == 1; }));
  newer.reset();
  // A killed process loses its image before the kernel lists it as ended: the release takes
  // that for gone, so the listing may trail it for a moment.
  EXPECT_TRUE(eventually([&] { return pid_has_exited(newer_pid); }));
  EXPECT_FALSE(fs::exists(runtime_ / "core-descriptor.json"));
}

TEST_F(CoreOwnership, TheCoreStartsWithTheAllowListedEnvironmentOnly) {
  // Each would make the engine ignore our secret, our controller or our log format.
  ::setenv("CLASH_OVERRIDE_SECRET", "not-ours", 1);
  ::setenv("CLASH_OVERRIDE_EXTERNAL_CONTROLLER", "127.0.0.1:1", 1);
  ::setenv("CLICOLOR_FORCE", "1", 1);
  ::setenv("SSL_CERT_DIR", "/etc/ssl/certs", 1);
  auto manager = make_manager(binary_);
  start_running(manager);
  ::unsetenv("CLASH_OVERRIDE_SECRET");
  ::unsetenv("CLASH_OVERRIDE_EXTERNAL_CONTROLLER");
  ::unsetenv("CLICOLOR_FORCE");

  std::string environ = read_text("/proc/" + std::to_string(child_pid(*manager)) + "/environ");
  std::replace(environ.begin(), environ.end(), '\0', '\n');
  EXPECT_EQ(environ.find("CLASH_"), std::string::npos) << environ;
  EXPECT_EQ(environ.find("CLICOLOR"), std::string::npos) << environ;
  EXPECT_NE(environ.find("SSL_CERT_DIR=/etc/ssl/certs\n"), std::string::npos) << environ;
  EXPECT_NE(environ.find("PATH="), std::string::npos) << environ;
}

TEST_F(CoreOwnership, SingBoxWritesNoColoursAndItsFatalLineIsShownPlain) {
  const fs::path singbox = testing::install_test_engine(dir_.path() / "bin", "sing-box",
                                                        {{"fatal", "start service: boom"}});
  auto manager = make_manager(singbox);
  render::RuntimeSettings sing_box = settings();
  sing_box.engine = store::EngineKind::SingBox;
  ASSERT_TRUE(start_core(manager, "{}", sing_box, std::nullopt).has_value());
  ASSERT_TRUE(eventually([&] { return core_state(*manager).phase == Phase::Crashed; }));
  const std::string message = core_state(*manager).message;
  EXPECT_TRUE(message.starts_with("Core failed to start: the core ended ")) << message;
  EXPECT_TRUE(
      message.ends_with(" after it was started (exit code 1): FATAL[0000] start service: "
                        "boom (see " +
                        (fs::absolute(runtime_) / "core-stdio.log").string() + ")"))
      << message;
  const std::string output = read_text(runtime_ / "core-stdio.log");
  EXPECT_NE(output.find("FATAL"), std::string::npos) << output;
  EXPECT_EQ(output.find('\x1b'), std::string::npos) << output;
}

TEST_F(CoreOwnership, TheListenerOfAnEndedApplicationDoesNothing) {
  auto app = std::make_shared<App>();
  const auto listener = make_core_status_listener(app);
  app.reset();
  (*listener)(CoreState{Phase::Crashed, "Parse config error: late"});
}

// Setup's adoption: decided beside the caller, with every start held back until it is made.
class AdoptionAtStartUp : public CoreOwnership {
 protected:
  void build_app() {
    AppStateParts parts;
    parts.data_dir = data_dir_;
    parts.store.handle.path = data_dir_ / "store.json";
    parts.store.handle.store = testing::store_with_test_profile(testing::fresh_port());
    parts.engine_manager = make_manager(binary_);
    app_->manage(gate_);
    app_->manage(std::make_shared<AppState>(*app_, std::move(parts)));
  }

  std::shared_ptr<EngineManager> manager() {
    return app_->state<AppState>()->engine_manager_handle();
  }

  std::shared_ptr<App> app_ = std::make_shared<App>();
  std::shared_ptr<AdoptionGate> gate_ = std::make_shared<AdoptionGate>();
};

TEST_F(AdoptionAtStartUp, AStartWaitsUntilAStaleCoreIsDecidedOn) {
  build_app();
  // A core an earlier run recorded that no longer answers: probed for 2 s, then killed.
  const fs::path stale_binary =
      testing::install_test_engine(dir_.path() / "stale", "mihomo", {{"never_ready", true}});
  platform::ChildProcess stale = run_engine(stale_binary, runtime_);
  CoreDescriptor descriptor;
  descriptor.pid = static_cast<std::uint32_t>(stale.pid());
  descriptor.port = testing::fresh_port();
  descriptor.secret = "s";
  descriptor.binary_path = stale_binary;
  descriptor.start_time = platform::process_start_time(descriptor.pid).value();
  ASSERT_TRUE(write_core_descriptor_file(runtime_, descriptor).has_value());

  Result<void, StartError> started;
  std::atomic<bool> returned = false;
  std::thread starter;
  {
    // While the decision cannot even begin, the call that asks for it has returned, and a start
    // asked for meanwhile waits.
    const std::lock_guard hold(manager()->operation_lock);
    decide_adoption_in_background(app_, manager(), gate_);
    starter = std::thread([&] {
      started = ensure_core_running(*app_);
      returned = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(read_text(runtime_ / "core-decision.log").find("ensure:"), std::string::npos);
    EXPECT_FALSE(returned.load());
  }
  starter.join();
  ASSERT_TRUE(started.has_value()) << started.error().message;
  EXPECT_FALSE(runs(stale));
  ASSERT_TRUE(wait_core_running(*app_).has_value()) << core_state(*manager()).message;
  EXPECT_EQ(read_core_descriptor(runtime_).value().pid, child_pid(*manager()));
}

}  // namespace
}  // namespace korvalen::desktop
