// korvalen-desktop started directly: without a display --version and --help answer and a start
// is refused with code 1 in the stored UI language, none of them leaving a panic.log; a second
// instance on the same data directory that cannot reach the first (another runtime directory) is
// refused with code 1 before it builds anything, and SIGTERM ends the first with code 0 and
// without its app.pid or its second-launch socket. A TUN flag left on that cannot be cleared
// fails the start.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "../engine/engine_test_support.h"
#include "config/application_config.h"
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
    platform::set_environment_entry(entries, "HOME", home_.path().string());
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
                               const std::string& runtime = "runtime",
                               std::vector<std::string> arguments = {}) {
    platform::SpawnRequest request;
    request.executable = KORVALEN_DESKTOP_EXECUTABLE;
    request.arguments = std::move(arguments);
    request.environment = environment(display, runtime);
    const auto open_log = [this](const std::string& name) {
      return ::open((home_.path() / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    };
    const int log = open_log(log_name);
    const int out = open_log("stdout.log");
    request.descriptors = {{1, out}, {2, log}};
    auto started = platform::spawn_process(request);
    ::close(log);
    ::close(out);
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

  // Every panic.log anywhere in the private home.
  std::vector<std::filesystem::path> panic_logs() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path())) {
      if (entry.path().filename() == "panic.log") found.push_back(entry.path());
    }
    return found;
  }

  void store_language(const std::string& lang) {
    store::StoreHandle handle{data_dir() / "store.json", store::default_store()};
    handle.store.ui.lang = lang;
    std::filesystem::create_directories(data_dir());
    ASSERT_TRUE(store::save_store(handle).has_value());
  }

  TempDir home_;
};

// Neither DISPLAY nor WAYLAND_DISPLAY: the switches answer on standard output, a start says why
// it cannot run in one line, in the language of the store it would have opened.
TEST_F(ProcessEntryTest, WithoutADisplayTheSwitchesAnswerAndTheStartIsRefused) {
  struct Case {
    std::vector<std::string> arguments;
    std::string lang;  // of the stored settings; empty for a home without a store
    int code;
    std::string out;  // the start of what it printed on standard output
    std::string err;  // all it printed on standard error
  };
  const std::string version = "korvalen-desktop " + build_application_config().version + "\n";
  const std::string refused =
      "Korvalen cannot start: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)\n";
  const std::string link = "korvalen://import?url=https%3A%2F%2Fa.example";
  const std::vector<Case> cases = {
      {{"--version"}, "", 0, version, ""},
      {{link, "--version"}, "zh", 0, version, ""},
      {{"--help"}, "", 0, "Usage: korvalen-desktop [korvalen://import?url=URL]\n", ""},
      {{"--help"}, "zh", 0, "用法：korvalen-desktop [korvalen://import?url=URL]\n", ""},
      {{}, "", 1, "", refused},
      {{link}, "en", 1, "", refused},
      {{}, "zh", 1, "", "Korvalen 无法启动：没有显示器（DISPLAY 和 WAYLAND_DISPLAY 均未设置）\n"},
  };
  for (const Case& c : cases) {
    std::string named;
    for (const std::string& argument : c.arguments) named += " " + argument;
    SCOPED_TRACE("korvalen-desktop" + named + " with the store's language '" + c.lang + "'");
    std::filesystem::remove_all(data_dir());
    if (!c.lang.empty()) {
      ASSERT_NO_FATAL_FAILURE(store_language(c.lang));
    }
    auto child = start("", "stderr.log", "runtime", c.arguments);
    EXPECT_EQ(wait(child), platform::ExitStatus::exited(c.code)) << log("stderr.log");
    EXPECT_EQ(log("stdout.log").rfind(c.out, 0), 0u) << log("stdout.log");
    EXPECT_EQ(log("stderr.log"), c.err);
    EXPECT_TRUE(panic_logs().empty()) << panic_logs().front();
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "app.pid"));
  }
}

// A display number no X server listens on: neither its socket file nor its abstract socket.
std::string unused_display() {
  const std::string sockets = read_text("/proc/net/unix");
  for (int number = 7000 + ::getpid() % 1000;; ++number) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    if (!std::filesystem::exists(socket) && sockets.find(socket + "\n") == std::string::npos) {
      return ":" + std::to_string(number);
    }
  }
}

// A display that is named but cannot be opened is refused the same way, naming it.
TEST_F(ProcessEntryTest, ADisplayThatCannotBeOpenedIsRefused) {
  const std::string display = unused_display();
  auto child = start(display, "stderr.log");
  EXPECT_EQ(wait(child), platform::ExitStatus::exited(1)) << log("stderr.log");
  EXPECT_NE(log("stderr.log")
                .find("Korvalen cannot start: the display cannot be opened "
                      "(DISPLAY=" +
                      display + ")\n"),
            std::string::npos)
      << log("stderr.log");
  EXPECT_TRUE(panic_logs().empty()) << log("stderr.log");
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

  // In the language of the stored settings (English by default), and before it builds anything:
  // no window process, no setup, no panic.
  auto second = start(display.display(), "second.log", "other-runtime");
  EXPECT_EQ(wait(second), platform::ExitStatus::exited(1));
  EXPECT_EQ(log("second.log"), "Another Korvalen instance is already running or starting\n");
  EXPECT_EQ(read_text(pid_file), std::to_string(first.pid()));
  EXPECT_TRUE(panic_logs().empty());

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
