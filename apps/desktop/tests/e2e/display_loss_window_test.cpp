// The display goes away under the running program, as when the X server or the compositor
// crashes or the session is torn down before the program is told: with the core running and the
// system proxy switched on, the program still gives the desktop's proxy back, stops the core and
// removes app.pid and the proxy journal before it ends, as a Quit does. Once with the program as
// an X11 client of Xvfb, once as a Wayland client of weston (nested in Xvfb, which stays), and
// once more under weston with the window busy drawing when the compositor goes, and under each
// with the server's end reaching the window process first and the program's own connection only
// after the program has asked the server whether it still runs. A connection lost by the window
// process alone ends only that process: the program, the core and the proxy stay, and the window
// opens again.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "held_display_connection.h"
#include "korvalen/platform/instance_lock.h"
#include "private_gnome_proxy.h"
#include "wayland_compositor.h"
#include "webdriver_session.h"
#include "window_engine.h"
// Last: Xlib's macros trip the headers above.
#include "../support/x_windows.h"

namespace korvalen::desktop::testing {
namespace {

enum class Backend { X11, Wayland };

std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::X11 ? "X11" : "Wayland";
}

class DisplayLossTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::X11) {
      if (const auto reason = e2e_unavailable()) GTEST_SKIP() << *reason;
      x_server_ = std::make_unique<VirtualDisplay>();
      if (x_server_->display().empty()) GTEST_SKIP() << "Xvfb did not start here";
      return;
    }
    if (const auto reason = start_compositor(compositor_)) GTEST_SKIP() << *reason;
  }

  void TearDown() override {
    if (session_ && HasFailure()) std::cerr << "program output:\n" << session_->output() << "\n";
    session_.reset();
    compositor_.reset();
    x_server_.reset();
  }

  void start(const std::function<void(const std::filesystem::path&)>& prepare) {
    // The proxy settings of a GNOME desktop, kept in the temporary home.
    // Every GLib message says which process wrote it.
    std::vector<std::string> environment = {"GSETTINGS_BACKEND=keyfile",
                                            "XDG_CURRENT_DESKTOP=GNOME", "G_MESSAGES_PREFIXED=all"};
    std::string display;
    if (compositor_) {
      const auto wayland = compositor_->client_environment();
      environment.insert(environment.end(), wayland.begin(), wayland.end());
      display = compositor_->x_display();
    } else {
      display = x_server_->display();
    }
    session_ = std::make_unique<DesktopSession>(display, KORVALEN_DESKTOP_EXECUTABLE, prepare,
                                                std::move(environment));
    ASSERT_TRUE(session_->started()) << session_->output();
    ASSERT_TRUE(session_->wait_for("document.readyState === 'complete' && window.__korvalen"))
        << session_->output();
  }

  // The display the program is a client of ends at once.
  bool kill_display() {
    return compositor_ ? compositor_->kill() : x_server_->kill_server();
  }

  // The process of the display server the program is a client of, while it runs.
  const platform::ChildProcess* display_server() const {
    return compositor_ ? compositor_->process() : x_server_->server_process();
  }

  std::optional<pid_t> program_pid() const {
    const auto pid = platform::parse_pid_file(read_text(session_->data_dir() / "app.pid"));
    if (!pid) return std::nullopt;
    return static_cast<pid_t>(*pid);
  }

  // The core runs and the system proxy is on; then `busy` runs (it may keep the window busy)
  // and the display ends, at once or as `end_display` ends it for the program `program`: the
  // program gives everything back before it ends.
  void expect_give_back_after_display_loss(
      const std::function<void()>& busy = {},
      const std::function<void(pid_t program)>& end_display = {}) {
    platform::testing::LoopbackServer server;
    server.set_handler([](const platform::testing::Request&) {
      return platform::testing::Response::text(200, flag_node_subscription());
    });
    ASSERT_NO_FATAL_FAILURE(
        start([](const std::filesystem::path& home) { install_engine_in_home(home); }));
    const std::filesystem::path home = session_->home();
    ASSERT_EQ(proxy_mode(home), "'none'\n");
    const auto core = start_core_and_system_proxy(*session_, server.url("/sub/display.yaml"));
    ASSERT_TRUE(core);
    const auto program = program_pid();
    ASSERT_TRUE(program);
    const auto journal = session_->data_dir() / "sysproxy-journal.json";
    ASSERT_TRUE(std::filesystem::exists(journal));
    if (busy) {
      ASSERT_NO_FATAL_FAILURE(busy());
    }

    if (end_display) {
      ASSERT_NO_FATAL_FAILURE(end_display(*program));
      if (IsSkipped()) return;
    } else {
      ASSERT_TRUE(kill_display());
    }
    EXPECT_TRUE(eventually([&] { return !running(*program); })) << session_->output();
    EXPECT_FALSE(running(*core)) << "the core was left running";
    EXPECT_EQ(proxy_mode(home), "'none'\n");
    EXPECT_FALSE(std::filesystem::exists(session_->data_dir() / "app.pid"));
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_NE(session_->output().find("the connection to the display has ended"),
              std::string::npos)
        << session_->output();
  }

  // No process of the program was ended by GDK (the web engine's processes are not ours: they
  // may end so), and the window process was not taken to have ended on its own.
  void expect_no_window_process_loss() const {
    std::istringstream lines(session_->output());
    for (std::string line; std::getline(lines, line);) {
      EXPECT_FALSE(line.starts_with("(com.tamsell.korvalen:") &&
                   line.find("): Gdk-Message: ") != std::string::npos)
          << line;
      EXPECT_EQ(line.find("the window process ended"), std::string::npos) << line;
    }
    EXPECT_EQ(read_text(session_->data_dir() / "panic.log"), "");
  }

  std::unique_ptr<VirtualDisplay> x_server_;
  std::unique_ptr<WaylandCompositor> compositor_;
  std::unique_ptr<DesktopSession> session_;
};

TEST_P(DisplayLossTest, TheProxyIsGivenBackAndTheCoreStoppedBeforeTheProgramEnds) {
  expect_give_back_after_display_loss();
}

INSTANTIATE_TEST_SUITE_P(Backends, DisplayLossTest, ::testing::Values(Backend::X11, Backend::Wayland),
                         backend_name);

// The compositor goes while the window draws frame after frame: requests are queued on the
// window process's connection when it ends. GDK would flush them into the dead connection at
// the start of its next pass and end the process there, before the program heard of the loss.
class BusyWindowDisplayLossTest : public DisplayLossTest {};

TEST_P(BusyWindowDisplayLossTest, TheEndIsToldBeforeGdkFlushesTheDeadConnection) {
  expect_give_back_after_display_loss([&] {
    ASSERT_TRUE(session_->execute(
        "const box = document.createElement('div');"
        "box.style.cssText = 'position:fixed;inset:0;z-index:2147483647';"
        "document.body.append(box);"
        "window.__frames = 0;"
        "const step = () => {"
        "  const n = ++window.__frames;"
        "  box.style.background = `hsl(${n * 7 % 360}, 80%, 50%)`;"
        "  box.style.transform = `rotate(${n % 360}deg) scale(${0.5 + n % 50 / 100})`;"
        "  requestAnimationFrame(step);"
        "};"
        "requestAnimationFrame(step); return true;"));
    ASSERT_TRUE(session_->wait_for("window.__frames > 30")) << session_->output();
  });
  expect_no_window_process_loss();
}

INSTANTIATE_TEST_SUITE_P(Wayland, BusyWindowDisplayLossTest, ::testing::Values(Backend::Wayland),
                         backend_name);

// The server's end reaches the window process first: the program's own connection stays open
// (held by the test) until the program has asked the server whether it still runs, which a
// server that has gone never answers. That is the display's end all the same, however long its
// clients take to see it: no window process taken for crashed, no panic-log entry.
class StaggeredDisplayEndTest : public DisplayLossTest {};

TEST_P(StaggeredDisplayEndTest, TheWindowProcessToldFirstIsNoCrashOfIt) {
  // What the program sends to ask: a wl_display.sync (object 1, opcode 0, 12 bytes), or an
  // empty append to a property of a window of its own (ChangeProperty, mode Append, 24 bytes).
  const std::string_view question = GetParam() == Backend::Wayland
                                        ? std::string_view("\x01\0\0\0\0\0\x0c\0", 8)
                                        : std::string_view("\x12\x02\x06\0", 4);
  expect_give_back_after_display_loss({}, [&](pid_t program) {
    const platform::ChildProcess* server = display_server();
    ASSERT_NE(server, nullptr);
    HeldDisplayConnection held(*server, program);
    if (!held.held()) GTEST_SKIP() << held.refusal();
    ASSERT_TRUE(kill_display());
    EXPECT_TRUE(held.wait_for_request(question))
        << "the program did not ask the display server whether it still runs\n"
        << session_->output();
    // Leaving, the test lets the connection go: the program's own ends now.
  });
  expect_no_window_process_loss();
}

INSTANTIATE_TEST_SUITE_P(Backends, StaggeredDisplayEndTest,
                         ::testing::Values(Backend::X11, Backend::Wayland), backend_name);

// Only the window process loses its connection, while the server serves the program's own on
// (under X11 its client is killed, as xkill does; under Wayland the compositor's end of its
// connection is cut): the program and the core go on, the proxy stays, the loss is recorded,
// and the window opens again.
class WindowProcessDisplayLossTest : public DisplayLossTest {
 protected:
  // The test's own client goes while its X server runs.
  void TearDown() override {
    x_client_.reset();
    DisplayLossTest::TearDown();
  }

  // The window process's connection to the display ends, and the server runs on.
  void cut_window_process_connection(pid_t program, pid_t window_process) {
    if (GetParam() == Backend::Wayland) {
      HeldDisplayConnection held(*display_server(), window_process);
      if (!held.held()) GTEST_SKIP() << held.refusal();
      held.cut();
      return;
    }
    const std::vector<Window> windows = mapped_windows_of(x_client(), program);
    ASSERT_EQ(windows.size(), 1u);
    XKillClient(x_client(), windows.front());
    XSync(x_client(), False);
  }

  // The main window is shown again, by a window process other than `earlier`.
  bool window_shown_again(pid_t program, pid_t earlier) {
    const auto again = window_process_of(program);
    if (!again || *again == earlier) return false;
    if (GetParam() == Backend::Wayland) {
      return compositor_->scene_graph().find("top-level window 'Korvalen'") != std::string::npos;
    }
    return mapped_windows_of(x_client(), program).size() == 1;
  }

  // The environment of a second launch on the same display.
  std::vector<std::string> launch_environment() const {
    const std::string x_display = compositor_ ? compositor_->x_display() : x_server_->display();
    std::vector<std::string> environment = program_environment(x_display, session_->home());
    std::vector<std::string> extra = {"GSETTINGS_BACKEND=keyfile", "XDG_CURRENT_DESKTOP=GNOME"};
    if (compositor_) {
      const auto wayland = compositor_->client_environment();
      extra.insert(extra.end(), wayland.begin(), wayland.end());
    }
    for (const std::string& entry : extra) {
      const auto equals = entry.find('=');
      platform::set_environment_entry(environment, entry.substr(0, equals),
                                      entry.substr(equals + 1));
    }
    return environment;
  }

 private:
  // A client of the X server of the test's own.
  Display* x_client() {
    if (!x_client_) x_client_.reset(XOpenDisplay(x_server_->display().c_str()));
    return x_client_.get();
  }

  std::unique_ptr<Display, int (*)(Display*)> x_client_{nullptr, &XCloseDisplay};
};

TEST_P(WindowProcessDisplayLossTest, OnlyTheWindowProcessEndsAndTheWindowOpensAgain) {
  platform::testing::LoopbackServer server;
  server.set_handler([](const platform::testing::Request&) {
    return platform::testing::Response::text(200, flag_node_subscription());
  });
  ASSERT_NO_FATAL_FAILURE(
      start([](const std::filesystem::path& home) { install_engine_in_home(home); }));
  const auto core = start_core_and_system_proxy(*session_, server.url("/sub/window.yaml"));
  ASSERT_TRUE(core);
  const auto program = program_pid();
  ASSERT_TRUE(program);
  const auto killed = window_process_of(*program);
  ASSERT_TRUE(killed);
  ASSERT_NO_FATAL_FAILURE(cut_window_process_connection(*program, *killed));
  if (IsSkipped()) return;

  EXPECT_TRUE(eventually([&] { return !running(*killed); })) << session_->output();
  EXPECT_TRUE(running(*program)) << session_->output();
  EXPECT_TRUE(running(*core));
  EXPECT_EQ(proxy_mode(session_->home()), "'manual'\n");
  EXPECT_TRUE(std::filesystem::exists(session_->data_dir() / "app.pid"));
  EXPECT_NE(read_text(session_->data_dir() / "panic.log").find("lost its connection to the display"),
            std::string::npos)
      << session_->output();
  EXPECT_EQ(session_->output().find("the connection to the display has ended"), std::string::npos)
      << session_->output();

  // A second launch opens the window again, in a new window process.
  EXPECT_EQ(launch_desktop_again({}, launch_environment(), session_->home() / "second.log"),
            platform::ExitStatus::exited(0))
      << read_text(session_->home() / "second.log");
  EXPECT_TRUE(eventually([&] { return window_shown_again(*program, *killed); }))
      << session_->output();
  EXPECT_TRUE(running(*core));
}

INSTANTIATE_TEST_SUITE_P(Backends, WindowProcessDisplayLossTest,
                         ::testing::Values(Backend::X11, Backend::Wayland), backend_name);

}  // namespace
}  // namespace korvalen::desktop::testing
