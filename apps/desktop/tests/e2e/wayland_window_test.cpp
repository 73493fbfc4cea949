// The real korvalen-desktop as a client of a real Wayland compositor (weston), with no tray host
// on its session bus: its windows carry the desktop entry's ID as their app_id, a second launch
// with the desktop's activation token brings a minimised main window back, Quit in the window
// runs the whole exit flow (the user's proxy comes back, the core ends), and a window process
// that is killed leaves how it ended in the panic log, and the tray's copy is reported as done only
// when a focused window could make it. Screenshots are kept as wayland-*.png.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "../support/private_bus.h"
#include "../support/status_notifier_watcher.h"
#include "korvalen/platform/instance_lock.h"
#include "korvalen/platform/process.h"
#include "private_gnome_proxy.h"
#include "wayland_compositor.h"
#include "webdriver_session.h"
#include "window_engine.h"

namespace korvalen::desktop::testing {
namespace {

// The xdg_toplevel (as "xdg_toplevel@N") that was last given `title` in a Wayland client's
// protocol trace (WAYLAND_DEBUG=client), or empty.
std::string toplevel_titled(const std::string& trace, const std::string& title) {
  const std::string call = ".set_title(" + Json(title).dump() + ")";
  std::string found;
  for (auto at = trace.find(call); at != std::string::npos; at = trace.find(call, at + 1)) {
    const auto start = trace.rfind("xdg_toplevel@", at);
    if (start != std::string::npos && trace.find_first_of(" \n", start) > at) {
      found = trace.substr(start, at - start);
    }
  }
  return found;
}

// The parent `toplevel` was given last in the trace, or empty (none, or "nil").
std::string parent_of(const std::string& trace, const std::string& toplevel) {
  const std::string call = toplevel + ".set_parent(";
  const auto at = trace.rfind(call);
  if (at == std::string::npos) return {};
  const auto start = at + call.size();
  const auto end = trace.find(')', start);
  const std::string parent = trace.substr(start, end - start);
  return parent.starts_with("xdg_toplevel@") ? parent : std::string();
}

// The window geometry (the window without its shadow: x, y within its surface, width, height)
// that the surface of `toplevel` was given last in the trace, or none.
std::optional<std::array<int, 4>> window_geometry_of(const std::string& trace,
                                                     const std::string& toplevel) {
  const auto made = trace.rfind(".get_toplevel(new id " + toplevel + ")");
  if (toplevel.empty() || made == std::string::npos) return std::nullopt;
  const auto start = trace.rfind("xdg_surface@", made);
  if (start == std::string::npos) return std::nullopt;
  const std::string call = trace.substr(start, made - start) + ".set_window_geometry(";
  const auto set = trace.rfind(call);
  std::array<int, 4> geometry{};
  if (set == std::string::npos ||
      std::sscanf(trace.c_str() + set + call.size(), "%d, %d, %d, %d", &geometry[0], &geometry[1],
                  &geometry[2], &geometry[3]) != 4) {
    return std::nullopt;
  }
  return geometry;
}

// A top-level window as weston's scene graph shows it.
struct ShownWindow {
  std::string title;
  std::string app_id;
  int left = 0, top = 0, right = 0, bottom = 0;
  bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

// The top-level windows the compositor shows, the frontmost first (a minimised window is not
// shown).
std::vector<ShownWindow> shown_windows(const std::string& scene) {
  std::vector<ShownWindow> shown;
  std::istringstream lines(scene);
  const std::string marker = "top-level window '";
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(marker);
    if (at == std::string::npos) continue;
    const auto title_end = line.find("' of ", at + marker.size());
    if (title_end == std::string::npos) continue;
    ShownWindow window;
    window.title = line.substr(at + marker.size(), title_end - at - marker.size());
    const auto id_start = title_end + 5;
    window.app_id = line.substr(id_start, line.find(',', id_start) - id_start);
    std::string position;
    std::getline(lines, position);
    (void)std::sscanf(position.c_str(), " position: (%d, %d) -> (%d, %d)", &window.left,
                      &window.top, &window.right, &window.bottom);
    shown.push_back(std::move(window));
  }
  return shown;
}

// Where `title` stands among the shown windows, frontmost 0; none when it is not shown.
std::optional<std::size_t> stacking_of(const std::vector<ShownWindow>& shown,
                                       const std::string& title) {
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i].title == title) return i;
  }
  return std::nullopt;
}

class WaylandWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = start_compositor(compositor_)) GTEST_SKIP() << *reason;
  }

  void TearDown() override {
    if (session_ && HasFailure()) std::cerr << "program output:\n" << session_->output() << "\n";
    session_.reset();
    compositor_.reset();
  }

  // The program's environment under the compositor, with `extra` added.
  std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
    std::vector<std::string> all = compositor_->client_environment();
    // The proxy settings of a GNOME desktop, kept in the temporary home.
    all.push_back("GSETTINGS_BACKEND=keyfile");
    all.push_back("XDG_CURRENT_DESKTOP=GNOME");
    // The window process says which activation token it raises a window with.
    all.push_back("G_MESSAGES_DEBUG=korvalen");
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  void start(const std::function<void(const std::filesystem::path&)>& prepare = {},
             std::vector<std::string> extra = {}) {
    session_ = std::make_unique<DesktopSession>(compositor_->x_display(),
                                                KORVALEN_DESKTOP_EXECUTABLE, prepare,
                                                environment(std::move(extra)));
    ASSERT_TRUE(session_->started()) << session_->output() << compositor_->log();
    ASSERT_TRUE(session_->wait_for("document.readyState === 'complete' && window.__korvalen"))
        << session_->output();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(session_->data_dir() / "app.pid"); }))
        << session_->output();
  }

  // Starts korvalen-desktop once more, as a launcher does with `token`, and gives how it ended.
  platform::ExitStatus launch_again(const std::string& token,
                                    std::vector<std::string> arguments = {}) {
    const auto& home = session_->home();
    std::vector<std::string> launcher = program_environment(compositor_->x_display(), home);
    for (const std::string& entry : environment({"XDG_ACTIVATION_TOKEN=" + token})) {
      const auto equals = entry.find('=');
      platform::set_environment_entry(launcher, entry.substr(0, equals), entry.substr(equals + 1));
    }
    return launch_desktop_again(std::move(arguments), std::move(launcher), home / "second.log");
  }

  // The compositor's whole output as the user sees it, kept as an artefact.
  void compositor_shot(const std::string& name) {
    const auto picture =
        std::filesystem::path(KORVALEN_TEST_ARTIFACTS_DIR) / ("wayland-" + name + ".png");
    ASSERT_TRUE(compositor_->screenshot(picture)) << compositor_->log();
    std::cout << "wayland screenshot: " << picture.string() << "\n";
  }

  std::vector<ShownWindow> shown() const { return shown_windows(compositor_->scene_graph()); }

  // The main window has the keyboard focus (its page does).
  bool focused() {
    const auto value = session_->execute("return document.hasFocus();");
    return value && *value == Json(true);
  }

  void shot(const std::string& name) {
    ASSERT_TRUE(session_->wait_for_paint()) << name;
    const auto picture =
        std::filesystem::path(KORVALEN_TEST_ARTIFACTS_DIR) / ("wayland-" + name + ".png");
    ASSERT_TRUE(session_->save_screenshot(picture)) << name;
    std::cout << "wayland screenshot: " << picture.string() << "\n";
  }

  std::optional<pid_t> window_process() const {
    const auto program = program_pid();
    return program ? window_process_of(*program) : std::nullopt;
  }

  std::optional<pid_t> program_pid() const {
    const auto pid = platform::parse_pid_file(read_text(session_->data_dir() / "app.pid"));
    if (!pid) return std::nullopt;
    return static_cast<pid_t>(*pid);
  }

  std::unique_ptr<WaylandCompositor> compositor_;
  std::unique_ptr<DesktopSession> session_;
};

TEST_F(WaylandWindowTest, TheWindowIsAWaylandClientWhoseAppIdIsTheDesktopEntryId) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(eventually([&] { return focused(); })) << session_->output();
  std::vector<ShownWindow> windows;
  ASSERT_TRUE(eventually([&] { return stacking_of(windows = shown(), "Korvalen").has_value(); }))
      << compositor_->scene_graph();
  EXPECT_EQ(windows[*stacking_of(windows, "Korvalen")].app_id, "com.tamsell.korvalen");
  // No tray host here: the indicator is not made, and says nothing.
  EXPECT_EQ(session_->output().find("Gtk-CRITICAL"), std::string::npos) << session_->output();
  ASSERT_NO_FATAL_FAILURE(shot("main-window"));
  ASSERT_NO_FATAL_FAILURE(compositor_shot("desktop"));
}

TEST_F(WaylandWindowTest, ASecondLaunchWithATokenBringsTheMinimisedWindowBack) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(eventually([&] { return focused(); })) << session_->output();
  ASSERT_TRUE(eventually([&] { return stacking_of(shown(), "Korvalen") == 0u; }));
  // Minimised, the window is no longer shown (weston keeps it out of its scene).
  ASSERT_TRUE(session_->command(boost::beast::http::verb::post, "/window/minimize"));
  ASSERT_TRUE(eventually([&] { return !focused() && !stacking_of(shown(), "Korvalen"); }))
      << compositor_->scene_graph();

  const std::string token = "korvalen-test-token-" + std::to_string(::getpid());
  EXPECT_EQ(launch_again(token), platform::ExitStatus::exited(0))
      << read_text(session_->home() / "second.log");
  EXPECT_TRUE(eventually([&] { return focused() && stacking_of(shown(), "Korvalen") == 0u; }))
      << compositor_->scene_graph() << session_->output();
  EXPECT_NE(session_->output().find("presented with activation token " + token),
            std::string::npos)
      << session_->output();
  ASSERT_NO_FATAL_FAILURE(shot("presented-again"));
}

TEST_F(WaylandWindowTest, AWindowClosedWithItsCrossComesBackOnASecondLaunch) {
  // Where GTK's title bar (drawn by the window itself) has its close button, the last one at
  // its right end, from the top right corner of the window without its shadow.
  constexpr int kCloseFromRight = 17;
  constexpr int kCloseFromTop = 17;
  ASSERT_NO_FATAL_FAILURE(start({}, {"WAYLAND_DEBUG=client"}));
  ASSERT_TRUE(eventually([&] { return focused() && stacking_of(shown(), "Korvalen") == 0u; }))
      << compositor_->scene_graph();
  const std::vector<ShownWindow> windows = shown();
  ASSERT_TRUE(stacking_of(windows, "Korvalen")) << compositor_->scene_graph();
  const ShownWindow main = windows[*stacking_of(windows, "Korvalen")];
  const std::string toplevel = toplevel_titled(session_->output(), "Korvalen");
  const auto geometry = window_geometry_of(session_->output(), toplevel);
  ASSERT_TRUE(geometry) << toplevel;
  const int x = main.left + (*geometry)[0] + (*geometry)[2] - kCloseFromRight;
  const int y = main.top + (*geometry)[1] + kCloseFromTop;
  ASSERT_TRUE(x < 1200 && y < 760) << x << "," << y << "\n" << compositor_->scene_graph();

  // A pointer click on the ×, through the compositor. Without a tray host the window is
  // minimised: the compositor no longer shows it.
  ASSERT_TRUE(compositor_->click(x, y));
  ASSERT_TRUE(eventually([&] { return !stacking_of(shown(), "Korvalen"); }))
      << compositor_->scene_graph() << session_->output();
  ASSERT_NO_FATAL_FAILURE(compositor_shot("closed-with-the-cross"));

  // This weston offers no activation: only a window mapped afresh comes back.
  EXPECT_EQ(launch_again("after-the-cross"), platform::ExitStatus::exited(0))
      << read_text(session_->home() / "second.log");
  EXPECT_TRUE(eventually([&] { return stacking_of(shown(), "Korvalen") == 0u && focused(); }))
      << compositor_->scene_graph();
  ASSERT_TRUE(session_->wait_for_paint());
  ASSERT_NO_FATAL_FAILURE(compositor_shot("back-after-the-cross"));
}

// The compositor's output (1200×760, with weston's panel at its top) is hardly taller than the
// main window's own size: the window first opens small enough that all of it, its title bar,
// its foot and the page's status footer, is on the output.
TEST_F(WaylandWindowTest, TheMainWindowFirstOpensWhollyOnTheOutput) {
  ASSERT_NO_FATAL_FAILURE(start({}, {"WAYLAND_DEBUG=client"}));
  ASSERT_TRUE(eventually([&] { return stacking_of(shown(), "Korvalen").has_value(); }))
      << compositor_->scene_graph();
  const std::vector<ShownWindow> windows = shown();
  ASSERT_TRUE(stacking_of(windows, "Korvalen")) << compositor_->scene_graph();
  const ShownWindow main = windows[*stacking_of(windows, "Korvalen")];
  const auto geometry =
      window_geometry_of(session_->output(), toplevel_titled(session_->output(), "Korvalen"));
  ASSERT_TRUE(geometry);
  const int left = main.left + (*geometry)[0];
  const int top = main.top + (*geometry)[1];
  EXPECT_GE(left, 0);
  EXPECT_GE(top, 0);
  EXPECT_LE(left + (*geometry)[2], 1200) << compositor_->scene_graph();
  EXPECT_LE(top + (*geometry)[3], 760) << compositor_->scene_graph();
  ASSERT_NO_FATAL_FAILURE(compositor_shot("first-size"));
}

TEST_F(WaylandWindowTest, TheDeepLinkConfirmationIsAModalChildOfTheMainWindow) {
  // The store's defaults: a deep link asks before it imports.
  ASSERT_NO_FATAL_FAILURE(start({}, {"WAYLAND_DEBUG=client"}));
  ASSERT_TRUE(eventually([&] { return focused(); })) << session_->output();
  EXPECT_EQ(launch_again("deep-link", {"korvalen://import?url=https%3A%2F%2Fsub.example%2Fa"}),
            platform::ExitStatus::exited(0));

  // The box is a toplevel whose parent is the main window's toplevel: the compositor keeps it
  // in front of that window whatever is clicked.
  std::string box;
  ASSERT_TRUE(eventually([&] {
    box = toplevel_titled(session_->output(), "Korvalen import confirmation");
    return !box.empty();
  })) << session_->output();
  std::string parent;
  ASSERT_TRUE(eventually([&] {
    parent = parent_of(session_->output(), box);
    return !parent.empty();
  })) << box;
  EXPECT_EQ(parent, toplevel_titled(session_->output(), "Korvalen"));

  std::vector<ShownWindow> windows;
  const auto box_in_front = [&] {
    windows = shown();
    const auto dialog = stacking_of(windows, "Korvalen import confirmation");
    const auto main = stacking_of(windows, "Korvalen");
    return dialog && main && *dialog < *main;
  };
  ASSERT_TRUE(eventually(box_in_front)) << compositor_->scene_graph();

  // A click on the main window, where the box does not cover it, leaves the box open and in
  // front of it.
  const ShownWindow main = windows[*stacking_of(windows, "Korvalen")];
  const ShownWindow dialog = windows[*stacking_of(windows, "Korvalen import confirmation")];
  std::optional<std::pair<int, int>> spot;
  for (const auto& [x, y] : {std::pair{main.left + 80, main.top + 120},
                             {main.right - 80, main.top + 120},
                             {main.left + 80, main.bottom - 80},
                             {main.right - 80, main.bottom - 80}}) {
    if (!dialog.contains(x, y) && x < 1200 && y < 760) spot = std::pair{x, y};
  }
  ASSERT_TRUE(spot) << compositor_->scene_graph();
  ASSERT_TRUE(compositor_->click(spot->first, spot->second));
  ASSERT_TRUE(box_in_front()) << compositor_->scene_graph();
  ASSERT_NO_FATAL_FAILURE(compositor_shot("confirmation-after-click"));
  EXPECT_EQ(session_->output().find(box + ".destroy()"), std::string::npos);
  EXPECT_EQ(session_->invoke("list_profiles", "{}"), "ok:[]");
}

TEST_F(WaylandWindowTest, QuitInTheWindowRunsTheExitFlowAndGivesTheProxyBack) {
  if (!kWebUiEmbedded) GTEST_SKIP() << "the placeholder page has no Quit button";
  platform::testing::LoopbackServer server;
  server.set_handler([](const platform::testing::Request&) {
    return platform::testing::Response::text(200, flag_node_subscription());
  });
  ASSERT_NO_FATAL_FAILURE(start([](const std::filesystem::path& home) {
    install_engine_in_home(home);
    ASSERT_EQ(gsettings(home, {"set", "org.gnome.system.proxy", "mode", "auto"}), "");
  }));
  const std::filesystem::path home = session_->home();
  const auto core = start_core_and_system_proxy(*session_, server.url("/sub/wayland.yaml"));
  ASSERT_TRUE(core);
  const auto program = program_pid();
  ASSERT_TRUE(program);
  // Nothing shows a tray icon here: the window offers Quit itself.
  ASSERT_TRUE(session_->find(DesktopSession::with_text("button", "Quit"), "xpath", true))
      << session_->output();
  ASSERT_NO_FATAL_FAILURE(shot("quit-offered"));
  // The click may go unanswered: the page ends with the quit it starts, sometimes before the
  // click's own answer is sent. What the click did is what follows.
  (void)session_->click_text("button", "Quit");
  EXPECT_TRUE(eventually([&] { return !running(*program) && !running(*core); }))
      << session_->output();
  EXPECT_EQ(proxy_mode(home), "'auto'\n");
  EXPECT_FALSE(std::filesystem::exists(session_->data_dir() / "app.pid"));
}

TEST_F(WaylandWindowTest, TheTraysCopyIsReportedAsDoneOnlyWhenTheFocusedWindowCouldMakeIt) {
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon did not start here";
  FakeStatusNotifierWatcher watcher(bus.address());
  ASSERT_NO_FATAL_FAILURE(start({}, {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()}));
  ASSERT_TRUE(eventually([&] { return watcher.item().has_value(); })) << "no tray icon";
  DbusMenuClient tray(bus.address(), *watcher.item());
  // Clicks the tray's copy item; the kind of the copy's newest notice once it has changed.
  std::string last_id;
  const auto copy = [&]() -> std::string {
    const auto menu = tray.menu_path();
    const auto layout = menu ? tray.layout(*menu) : std::nullopt;
    if (!layout) return "no menu";
    const auto item = std::find_if(layout->children.begin(), layout->children.end(),
                                   [](const MenuNode& node) {
                                     return node.label == "Copy terminal proxy command" ||
                                            node.label == "复制终端代理命令";
                                   });
    if (item == layout->children.end() || !tray.click(*menu, item->id)) return "no item";
    std::string kind = "no notice";
    eventually([&] {
      const std::string answer = session_->invoke("notification_snapshot", "{}");
      const Json snapshot = answer.starts_with("ok:") ? Json::parse(answer.substr(3), nullptr, false)
                                                      : Json();
      if (!snapshot.is_object()) return false;
      for (const Json& notice : snapshot["history"]) {
        if (notice.value("code", "") != "tray.copyTerminalProxy") continue;
        const std::string id = notice.value("id", "") + notice.dump();
        if (id == last_id) return false;
        last_id = id;
        kind = notice.value("kind", "");
        return true;
      }
      return false;
    });
    return kind;
  };

  // Minimised, no window of the program has the focus: the compositor would refuse the copy.
  ASSERT_TRUE(session_->command(boost::beast::http::verb::post, "/window/minimize"));
  ASSERT_TRUE(eventually([&] { return !focused(); }));
  EXPECT_EQ(copy(), "error");
  // Brought back and focused, its window copies.
  EXPECT_EQ(launch_again("copy"), platform::ExitStatus::exited(0));
  ASSERT_TRUE(eventually([&] { return focused(); }));
  EXPECT_EQ(copy(), "success");
}

TEST_F(WaylandWindowTest, AKilledWindowProcessLeavesItsSignalInThePanicLog) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto program = program_pid();
  ASSERT_TRUE(program);
  const auto killed = window_process();
  ASSERT_TRUE(killed.has_value());
  ASSERT_EQ(::kill(*killed, SIGKILL), 0);
  const auto panic_log = session_->data_dir() / "panic.log";
  ASSERT_TRUE(eventually([&] {
    return read_text(panic_log).find("the window process ended unexpectedly: signal 9 (SIGKILL)") !=
           std::string::npos;
  })) << session_->output();
  EXPECT_TRUE(running(*program));

  // The next launch opens the window again, in a new window process.
  EXPECT_EQ(launch_again("after-the-crash"), platform::ExitStatus::exited(0));
  EXPECT_TRUE(eventually([&] {
    const auto again = window_process();
    return again && *again != *killed;
  }));
}

}  // namespace
}  // namespace korvalen::desktop::testing
