// korvalen-desktop started directly: a start without a display fails with exit code 101, a
// second instance on the same data directory that cannot reach the first (another runtime
// directory) is refused with 101, and SIGTERM ends the first with code 0 and without its app.pid
// or its second-launch socket. A TUN flag left on that cannot be cleared fails the start.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "../engine/engine_test_support.h"
#include "korvalen/store/store_persistence.h"
#include "webdriver_session.h"

namespace korvalen::desktop::testing {
namespace {

class ProcessEntryTest : public ::testing::Test {
 protected:
  std::vector<std::string> environment(const std::string& display,
                                       const std::string& runtime) const {
    auto entries = platform::inherited_environment();
    platform::remove_environment_entries(entries, "WAYLAND_DISPLAY");
    platform::remove_environment_entries(entries, "DISPLAY");
    platform::remove_environment_entries(entries, "KORVALEN_TEST_AUTOMATION");
    remove_sudo_variables(entries);
    if (!display.empty()) {
      platform::set_environment_entry(entries, "DISPLAY", display);
      platform::set_environment_entry(entries, "GDK_BACKEND", "x11");
    }
    platform::set_environment_entry(entries, "XDG_DATA_HOME", home_.path().string());
    platform::set_environment_entry(entries, "XDG_CACHE_HOME", (home_.path() / "cache").string());
    const auto runtime_dir = home_.path() / runtime;
    std::filesystem::create_directories(runtime_dir);
    std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all);
    platform::set_environment_entry(entries, "XDG_RUNTIME_DIR", runtime_dir.string());
    platform::set_environment_entry(entries, "DBUS_SESSION_BUS_ADDRESS",
                                    "unix:path=" + (runtime_dir / "bus").string());
    use_shared_caches(entries);
    return entries;
  }

  platform::ChildProcess start(const std::string& display, const std::string& log_name,
                               const std::string& runtime = "runtime") {
    platform::SpawnRequest request;
    request.executable = KORVALEN_DESKTOP_EXECUTABLE;
    request.environment = environment(display, runtime);
    const int log =
        ::open((home_.path() / log_name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    request.descriptors = {{2, log}};
    auto started = platform::spawn_process(request);
    ::close(log);
    if (!started) throw std::runtime_error(started.error().to_string());
    return std::move(started).value();
  }

  static platform::ExitStatus wait(platform::ChildProcess& child) {
    auto ended = child.wait_until(deadline_from_now());
    if (ended && *ended) return **ended;
    return child.kill_and_wait().value();
  }

  std::filesystem::path data_dir() const { return home_.path() / "com.tamsell.korvalen"; }
  std::string log(const std::string& name) const { return read_text(home_.path() / name); }

  TempDir home_;
};

TEST_F(ProcessEntryTest, WithoutADisplayTheStartFailsWithCode101) {
  auto child = start("", "stderr.log");
  EXPECT_EQ(wait(child), platform::ExitStatus::exited(101));
  // The window process, started beside the program while it builds the application, reports
  // that it found no display on the same standard error, before or after the program does.
  std::istringstream lines(log("stderr.log"));
  std::string programs;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("korvalen-window: ")) programs += line + "\n";
  }
  EXPECT_EQ(programs.rfind("korvalen fatal: ", 0), 0u) << log("stderr.log");
  EXPECT_NE(read_text(data_dir() / "panic.log").find("building the application failed: "),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "app.pid"));
}

TEST_F(ProcessEntryTest, ASecondInstanceIsRefusedAndSigtermEndsTheFirst) {
  if (const auto reason = e2e_unavailable()) GTEST_SKIP() << *reason;
  VirtualDisplay display;
  if (display.display().empty()) GTEST_SKIP() << "Xvfb did not start here";

  auto first = start(display.display(), "first.log");
  const auto pid_file = data_dir() / "app.pid";
  const auto deadline = deadline_from_now();
  while (!std::filesystem::exists(pid_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(read_text(pid_file), std::to_string(first.pid())) << log("first.log");

  auto second = start(display.display(), "second.log", "other-runtime");
  EXPECT_EQ(wait(second), platform::ExitStatus::exited(101));
  EXPECT_NE(log("second.log").find("Failed to setup app: error encountered during setup hook: "),
            std::string::npos)
      << log("second.log");
  EXPECT_EQ(read_text(pid_file), std::to_string(first.pid()));

  ASSERT_TRUE(first.send_signal(SIGTERM));
  EXPECT_EQ(wait(first), platform::ExitStatus::exited(0)) << log("first.log");
  EXPECT_FALSE(std::filesystem::exists(pid_file));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "runtime" / "korvalen" / "instance.sock"));
}

// A TUN flag left on without a core must be cleared before the program runs; a store that cannot
// be saved (its snapshot folder is a file) fails the start.
TEST_F(ProcessEntryTest, AStaleTunFlagThatCannotBeClearedFailsTheStart) {
  if (const auto reason = e2e_unavailable()) GTEST_SKIP() << *reason;
  VirtualDisplay display;
  if (display.display().empty()) GTEST_SKIP() << "Xvfb did not start here";
  store::StoreHandle handle{data_dir() / "store.json", store::default_store()};
  handle.store.engine.tun_enable = true;
  std::filesystem::create_directories(data_dir());
  ASSERT_TRUE(store::save_store(handle).has_value());
  write_file(data_dir() / "snapshots", "not a folder");

  auto child = start(display.display(), "stderr.log");
  EXPECT_EQ(wait(child), platform::ExitStatus::exited(101)) << log("stderr.log");
  EXPECT_NE(log("stderr.log").find("Failed to setup app: error encountered during setup hook: "),
            std::string::npos)
      << log("stderr.log");
  EXPECT_EQ(log("stderr.log").find("cleared stale TUN flag"), std::string::npos);
}

}  // namespace
}  // namespace korvalen::desktop::testing
