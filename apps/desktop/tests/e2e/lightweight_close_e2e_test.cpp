// Closing the main window with lightweight close on, the core running and a tray host present:
// the window and its web view are released and every process the web view ran ends (the core runs
// on), and the tray's "Open Window" brings a new main window with its web view back.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../support/private_bus.h"
#include "../support/proc_lookup.h"
#include "../support/status_notifier_watcher.h"
#include "engine/core_identity.h"
#include "korvalen/platform/process_inspect.h"
#include "webdriver_session.h"
#include "window_engine.h"

// Last: Xlib's macros (None, Bool, Status) would trip the headers above.
#include "../support/x_windows.h"

namespace korvalen::desktop::testing {
namespace {

using namespace std::chrono_literals;

// Every wait below is for a state and its deadline against hangs only, as the harness's own: a
// window and its web view come back slowly on a busy two-core machine under the sanitizers.
constexpr auto kStateDeadline = kHangDeadline;

// A store with lightweight close on and one local profile to start the core with.
void write_lightweight_store(const std::filesystem::path& home) {
  const Json store = {
      {"schema_version", 2},
      {"profiles", Json::array({{{"id", "p1"},
                                 {"name", "Local"},
                                 {"kind", "local"},
                                 {"content",
                                  "proxies:\n  - {name: HK-01, type: ss, server: 127.0.0.1, port: "
                                  "8388, cipher: aes-128-gcm, password: pw}\nproxy-groups:\n  - "
                                  "{name: Proxy, type: select, proxies: [HK-01]}\n"}}})},
      {"overrides", Json::array()},
      {"active_profile", "p1"},
      {"engine", {{"mixed_port", fresh_port()}}},
      {"ui", {{"lang", "en"}, {"lightweight_close", true}}}};
  std::ofstream(data_dir_in(home) / "store.json") << store.dump();
}

std::optional<pid_t> program_below(pid_t ancestor) {
  for (const pid_t pid : descendants_of(ancestor)) {
    if (platform::verify_process_image(static_cast<std::uint32_t>(pid),
                                       KORVALEN_DESKTOP_EXECUTABLE) ==
        platform::ProcessImageMatch::Same) {
      return pid;
    }
  }
  return std::nullopt;
}

// The parent of `pid` as /proc tells it; 0 once it is gone.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');  // the command name may hold spaces and parentheses
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

// The cores the program started: its children running the engine for the program's runtime
// folder. The program also runs the engine for a moment to ask its version ("-v"), and the test
// engine reads its configuration in a child that is a copy of itself until it runs the reader;
// neither is a core.
std::vector<pid_t> cores_of(pid_t program, const std::filesystem::path& engine,
                            const std::filesystem::path& runtime_dir) {
  std::vector<pid_t> found;
  for (const pid_t pid : descendants_of(program)) {
    const auto id = static_cast<std::uint32_t>(pid);
    if (parent_of(pid) == program &&
        platform::verify_process_image(id, engine) == platform::ProcessImageMatch::Same &&
        process_names_runtime_dir(id, engine, runtime_dir)) {
      found.push_back(pid);
    }
  }
  return found;
}

// The processes below the program but those of the engine (the core, a version probe).
std::vector<pid_t> web_processes_of(pid_t program, const std::filesystem::path& engine) {
  std::vector<pid_t> found;
  for (const pid_t pid : descendants_of(program)) {
    if (platform::verify_process_image(static_cast<std::uint32_t>(pid), engine) !=
        platform::ProcessImageMatch::Same) {
      found.push_back(pid);
    }
  }
  return found;
}

TEST(LightweightCloseTest, ClosingReleasesTheWebViewsProcessesAndOpenWindowBringsThemBack) {
  if (const auto reason = e2e_unavailable()) GTEST_SKIP() << *reason;
  VirtualDisplay display;
  if (display.display().empty()) GTEST_SKIP() << "Xvfb did not start here";
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  FakeStatusNotifierWatcher watcher(bus.address());
  std::filesystem::path engine;
  std::filesystem::path runtime_dir;
  DesktopSession session(display.display(), KORVALEN_DESKTOP_EXECUTABLE,
                         [&](const std::filesystem::path& home) {
                           engine = install_engine_in_home(home);
                           runtime_dir = data_dir_in(home) / "runtime";
                           write_lightweight_store(home);
                         },
                         {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  ASSERT_TRUE(session.started()) << session.output();
  ASSERT_TRUE(session.wait_for("window.__korvalen")) << session.output();
  const std::string started = session.invoke("core_start", "{}");
  ASSERT_EQ(started.rfind("ok:", 0), 0u) << started << "\n" << session.output();
  ASSERT_TRUE(eventually([&] { return watcher.item().has_value(); }, kStateDeadline));

  const auto program = program_below(::getpid());
  ASSERT_TRUE(program.has_value());
  // The processes below the program: its web processes and one core.
  const std::vector<pid_t> web = web_processes_of(*program, engine);
  ASSERT_FALSE(web.empty());
  const std::vector<pid_t> core = cores_of(*program, engine, runtime_dir);
  ASSERT_EQ(core.size(), 1u);

  Display* x = XOpenDisplay(display.display().c_str());
  ASSERT_NE(x, nullptr);
  const std::vector<Window> windows = mapped_windows_of(x, *program);
  ASSERT_EQ(windows.size(), 1u);
  ProcessGroupWatch web_watch(web);
  ASSERT_TRUE(request_x_window_close(x, windows.front()));
  EXPECT_TRUE(web_watch.wait_until(std::chrono::steady_clock::now() + kStateDeadline))
      << session.output();
  EXPECT_TRUE(eventually([&] { return mapped_windows_of(x, *program).empty(); }, kStateDeadline));
  // The core alone: a version probe the page asked for before it closed ends by itself.
  EXPECT_TRUE(eventually([&] { return descendants_of(*program) == core; }, kStateDeadline));
  EXPECT_FALSE(platform::process_has_ended(static_cast<std::uint32_t>(*program)));

  // The tray brings a new window with a web view of its own. The menu may be rebuilt at any
  // time, so its items are read again before every click.
  DbusMenuClient tray(bus.address(), *watcher.item());
  const auto menu = tray.menu_path();
  ASSERT_TRUE(menu.has_value());
  const auto click_open_window = [&] {
    const auto layout = tray.layout(*menu);
    ASSERT_TRUE(layout.has_value());
    const MenuNode* open = find_menu_item(*layout, "Open Window");
    ASSERT_NE(open, nullptr);
    ASSERT_TRUE(tray.click(*menu, open->id));
  };
  click_open_window();
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_TRUE(
      eventually([&] { return mapped_windows_of(x, *program).size() == 1; }, kStateDeadline));
  EXPECT_TRUE(
      eventually([&] { return !web_processes_of(*program, engine).empty(); }, kStateDeadline));

  // The window process dies: its window goes, the program and the core go on, and the tray
  // brings a window back.
  const auto killed = window_process_of(*program);
  ASSERT_TRUE(killed.has_value());
  ASSERT_EQ(::kill(*killed, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return mapped_windows_of(x, *program).empty(); }, kStateDeadline));
  // Reaped by the program, which has then seen its link end too.
  EXPECT_TRUE(
      eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(*killed)); },
                 kStateDeadline));
  EXPECT_FALSE(platform::process_has_ended(static_cast<std::uint32_t>(*program)));
  EXPECT_TRUE(eventually([&] { return descendants_of(*program) == core; }, kStateDeadline));
  click_open_window();
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_TRUE(
      eventually([&] { return mapped_windows_of(x, *program).size() == 1; }, kStateDeadline))
      << session.output();
  XCloseDisplay(x);
}

}  // namespace
}  // namespace korvalen::desktop::testing
