// The display goes away under the running program, as when the X server or the compositor
// crashes or the session is torn down before the program is told: with the core running and the
// system proxy switched on, the program still gives the desktop's proxy back, stops the core and
// removes app.pid and the proxy journal before it ends, as a Quit does. Once with the program as
// an X11 client of Xvfb, once as a Wayland client of weston (nested in Xvfb, which stays).

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "korvalen/platform/instance_lock.h"
#include "private_gnome_proxy.h"
#include "wayland_compositor.h"
#include "webdriver_session.h"
#include "window_engine.h"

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
    std::vector<std::string> environment = {"GSETTINGS_BACKEND=keyfile",
                                            "XDG_CURRENT_DESKTOP=GNOME"};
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

  std::optional<pid_t> program_pid() const {
    const auto pid = platform::parse_pid_file(read_text(session_->data_dir() / "app.pid"));
    if (!pid) return std::nullopt;
    return static_cast<pid_t>(*pid);
  }

  std::unique_ptr<VirtualDisplay> x_server_;
  std::unique_ptr<WaylandCompositor> compositor_;
  std::unique_ptr<DesktopSession> session_;
};

TEST_P(DisplayLossTest, TheProxyIsGivenBackAndTheCoreStoppedBeforeTheProgramEnds) {
  platform::testing::LoopbackServer server;
  server.set_handler([](const platform::testing::Request&) {
    return platform::testing::Response::text(200, flag_node_subscription());
  });
  ASSERT_NO_FATAL_FAILURE(start([](const std::filesystem::path& home) { install_engine_in_home(home); }));
  const std::filesystem::path home = session_->home();
  ASSERT_EQ(proxy_mode(home), "'none'\n");
  const auto core = start_core_and_system_proxy(*session_, server.url("/sub/display.yaml"));
  ASSERT_TRUE(core);
  const auto program = program_pid();
  ASSERT_TRUE(program);
  const auto journal = session_->data_dir() / "sysproxy-journal.json";
  ASSERT_TRUE(std::filesystem::exists(journal));

  ASSERT_TRUE(kill_display());
  EXPECT_TRUE(eventually([&] { return !running(*program); })) << session_->output();
  EXPECT_FALSE(running(*core)) << "the core was left running";
  EXPECT_EQ(proxy_mode(home), "'none'\n");
  EXPECT_FALSE(std::filesystem::exists(session_->data_dir() / "app.pid"));
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_NE(session_->output().find("the connection to the display has ended"), std::string::npos)
      << session_->output();
}

INSTANTIATE_TEST_SUITE_P(Backends, DisplayLossTest, ::testing::Values(Backend::X11, Backend::Wayland),
                         backend_name);

}  // namespace
}  // namespace korvalen::desktop::testing
