// A second launch of the real korvalen-desktop under Xvfb: its deep link reaches the running
// instance, which imports it (a notice in the page's notification snapshot), while the second
// process ends with code 0; links that are not imports of an http(s) source are dropped. With the
// confirmation on, the import waits for the user's answer in the confirmation box, which the test
// gives with pointer clicks on the X display once the box shows its text on the screen. A window
// laid over the page and taken away leaves the page drawn there again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <unordered_set>

#include "../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "korvalen/platform/files.h"
#include "korvalen/store/store_schema.h"
#include "webdriver_session.h"

// Last: Xlib's macros (None, Bool, Status) would trip the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace korvalen::desktop::testing {
namespace {

// What the screen of `display_name` shows over an area (every other pixel), as a person sees it:
// the root window's pixels, whatever window is on top there.
std::vector<unsigned long> pixels_on_screen(const std::string& display_name, int x, int y,
                                            int width, int height) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return {};
  std::vector<unsigned long> pixels;
  XImage* image = width > 0 && height > 0
                      ? XGetImage(display, DefaultRootWindow(display), x, y,
                                  static_cast<unsigned>(width), static_cast<unsigned>(height),
                                  AllPlanes, ZPixmap)
                      : nullptr;
  if (image != nullptr) {
    for (int row = 0; row < height; row += 2) {
      for (int column = 0; column < width; column += 2) {
        pixels.push_back(XGetPixel(image, column, row));
      }
    }
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return pixels;
}

// A window that was never drawn, or an area that nothing drew again after it was uncovered, is
// one plain colour; text brings many shades of anti-aliasing.
std::size_t colours_on_screen(const std::string& display_name, int x, int y, int width,
                              int height) {
  const auto pixels = pixels_on_screen(display_name, x, y, width, height);
  return std::unordered_set<unsigned long>(pixels.begin(), pixels.end()).size();
}

// The store a start finds: defaults, with the confirmation box off so that no dialog waits.
void store_without_confirmation(const std::filesystem::path& home) {
  const auto data_dir = home / "data" / "com.tamsell.korvalen";
  ASSERT_TRUE(platform::ensure_dir(data_dir));
  store::StoreSchema store = store::default_store();
  store.ui.deep_link_import_confirm = false;
  const auto text = store::serialize_store(store);
  ASSERT_TRUE(text);
  ASSERT_TRUE(platform::write_file_atomic(data_dir / "store.json", *text));
}

class DeepLinkE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = e2e_unavailable()) GTEST_SKIP() << *reason;
    display_ = std::make_unique<VirtualDisplay>();
    if (display_->display().empty()) GTEST_SKIP() << "Xvfb did not start here";
    // The window process says which activation token it raises a window with.
    session_ = std::make_unique<DesktopSession>(
        display_->display(), KORVALEN_DESKTOP_EXECUTABLE,
        confirmation() ? std::function<void(const std::filesystem::path&)>()
                       : &store_without_confirmation,
        std::vector<std::string>{"G_MESSAGES_DEBUG=korvalen"});
    ASSERT_TRUE(session_->started()) << session_->output();
    ASSERT_TRUE(session_->wait_for("document.readyState === 'complete' && window.__korvalen"))
        << session_->output();
    ASSERT_TRUE(wait_until([&] {
      return std::filesystem::exists(session_->data_dir() / "app.pid");
    })) << session_->output();
  }

  void TearDown() override {
    session_.reset();
    display_.reset();
  }

  // Whether the store asks before a deep-link import (the default) or not.
  virtual bool confirmation() const { return false; }

  // Starts korvalen-desktop once more with `link` in the first instance's environment and
  // gives how it ended.
  platform::ExitStatus launch_again(const std::string& link, const std::string& token = {}) {
    const auto& home = session_->home();
    auto environment = program_environment(display_->display(), home);
    platform::remove_environment_entries(environment, "DESKTOP_STARTUP_ID");
    platform::remove_environment_entries(environment, "XDG_ACTIVATION_TOKEN");
    if (!token.empty()) platform::set_environment_entry(environment, "XDG_ACTIVATION_TOKEN", token);
    return launch_desktop_again({link}, std::move(environment), home / "second.log");
  }

  // The notices the deep-link import posted, newest first.
  std::vector<Json> import_notices() {
    const std::string answer = session_->invoke("notification_snapshot", "{}");
    if (answer.rfind("ok:", 0) != 0) return {};
    const Json snapshot = Json::parse(answer.substr(3), nullptr, false);
    std::vector<Json> found;
    if (!snapshot.is_object()) return found;
    for (const Json& notice : snapshot["history"]) {
      if (notice.value("source", "") == "deep-link-import") found.push_back(notice);
    }
    return found;
  }

  template <typename Condition>
  static bool wait_until(Condition condition) {
    const auto deadline = deadline_from_now();
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<DesktopSession> session_;
};

TEST_F(DeepLinkE2eTest, ASecondLaunchHandsItsLinkToTheRunningInstance) {
  platform::testing::LoopbackServer server;
  server.set_handler([](const platform::testing::Request&) {
    return platform::testing::Response::text(
        200,
        "proxies:\n  - {name: HK-01, type: ss, server: 127.0.0.1, port: 8388, cipher: "
        "aes-128-gcm, password: pw}\nproxy-groups:\n  - {name: Proxy, type: select, proxies: "
        "[HK-01]}\nrules:\n  - MATCH,Proxy\n");
  });
  const std::string link =
      "korvalen://import?url=http%3A%2F%2F127.0.0.1%3A" + std::to_string(server.port()) +
      "%2Fsub%2Fhome.yaml%3Ft%3D1";
  EXPECT_EQ(launch_again(link), platform::ExitStatus::exited(0))
      << read_text(session_->home() / "second.log");

  std::vector<Json> notices;
  ASSERT_TRUE(wait_until([&] { return !(notices = import_notices()).empty(); }))
      << session_->output();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["code"], "import.done") << notices[0].dump();
  const std::string listed = session_->invoke("list_profiles", "{}");
  ASSERT_TRUE(listed.starts_with("ok:")) << listed;
  const Json profiles = Json::parse(listed.substr(3));
  ASSERT_EQ(profiles.size(), 1u) << listed;
  EXPECT_EQ(profiles[0]["name"], "home.yaml");
  EXPECT_EQ(profiles[0]["kind"], "remote");
  EXPECT_EQ(session_->invoke("active_profile_id", "{}"),
            "ok:" + profiles[0]["id"].dump());
  EXPECT_TRUE(std::filesystem::exists(session_->data_dir() / "app.pid"));
}

TEST_F(DeepLinkE2eTest, MalformedLinksAreDroppedAndTheSecondLaunchStillEnds) {
  for (const char* refused : {"korvalen://export?url=https%3A%2F%2Fwrong-host.example",
                              "korvalen://import?url=ftp%3A%2F%2Fftp.example%2Flist",
                              "korvalen://import?url=%2Frelative", "korvalen://import"}) {
    EXPECT_EQ(launch_again(refused), platform::ExitStatus::exited(0)) << refused;
  }
  // The listener takes launches in order: once this import shows, the ones before it are done.
  ASSERT_EQ(launch_again("korvalen://import?url=https%3A%2F%2Faccepted.example"),
            platform::ExitStatus::exited(0));
  std::vector<Json> notices;
  ASSERT_TRUE(wait_until([&] { return !(notices = import_notices()).empty(); }))
      << session_->output();
  ASSERT_EQ(notices.size(), 1u) << Json(notices).dump();
  EXPECT_NE(notices[0]["details"].get<std::string>().find("accepted.example"), std::string::npos)
      << notices[0].dump();
}

// A link the running instance cannot be handed is refused with its reason, in the running
// program's language; the launch hands over without it, so the window comes forward, and ends
// without building a second instance.
TEST_F(DeepLinkE2eTest, ALinkTooLongToHandOverIsRefusedAndTheWindowStillComesForward) {
  const std::string link =
      "korvalen://import?url=https%3A%2F%2Fsub.example%2F" + std::string(70 * 1024, 'a');
  const std::string token = "korvalen-long-link-" + std::to_string(::getpid());
  const std::string pid = read_text(session_->data_dir() / "app.pid");
  EXPECT_EQ(launch_again(link, token), platform::ExitStatus::exited(1));
  EXPECT_EQ(read_text(session_->home() / "second.log"),
            "Link not imported: the command line is too long to hand over to the running "
            "Korvalen (over 64 KiB)\n");
  const std::string presented = "presented with activation token " + token;
  EXPECT_TRUE(wait_until([&] { return session_->output().find(presented) != std::string::npos; }))
      << session_->output();
  EXPECT_TRUE(import_notices().empty());
  EXPECT_EQ(read_text(session_->data_dir() / "app.pid"), pid);
  EXPECT_FALSE(std::filesystem::exists(session_->data_dir() / "panic.log"))
      << read_text(session_->data_dir() / "panic.log");
}

// Without a window manager nothing but the program draws again what another window uncovers:
// a plain window laid over the page and taken away again leaves the page shown there.
TEST_F(DeepLinkE2eTest, ThePageIsDrawnAgainWhereAnotherWindowUncoversIt) {
  if (!kWebUiEmbedded) GTEST_SKIP() << "the placeholder page draws nothing but its background";
  // Inside the main window, which is centred on the 1280x800 screen: headings, cards, buttons.
  constexpr int kX = 300, kY = 100, kWidth = 340, kHeight = 200;
  constexpr std::size_t kDrawn = 8;
  const auto colours = [&] {
    return colours_on_screen(display_->display(), kX, kY, kWidth, kHeight);
  };
  // The page has settled first: an area it draws anew anyway would hide a missed expose.
  std::vector<unsigned long> last;
  int unchanged = 0;
  ASSERT_TRUE(wait_until([&] {
    auto now = pixels_on_screen(display_->display(), kX, kY, kWidth, kHeight);
    unchanged = now == last ? unchanged + 1 : 0;
    last = std::move(now);
    return unchanged >= 20 && colours() >= kDrawn;
  })) << colours() << " colour(s)";
  Display* display = XOpenDisplay(display_->display().c_str());
  ASSERT_NE(display, nullptr);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = 0x808080;
  const Window cover = XCreateWindow(
      display, DefaultRootWindow(display), kX - 10, kY - 10, kWidth + 20, kHeight + 20, 0,
      CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display, cover);
  XSync(display, False);
  EXPECT_TRUE(wait_until([&] { return colours() == 1; })) << colours() << " colour(s) under it";
  XDestroyWindow(display, cover);
  XSync(display, False);
  XCloseDisplay(display);
  EXPECT_TRUE(wait_until([&] { return colours() >= kDrawn; }))
      << colours() << " colour(s) where the window was";
}

inline constexpr const char* kXdotool = "/usr/bin/xdotool";

class DeepLinkConfirmationE2eTest : public DeepLinkE2eTest {
 protected:
  void SetUp() override {
    if (::access(kXdotool, X_OK) != 0) GTEST_SKIP() << "xdotool is not installed (package xdotool)";
    DeepLinkE2eTest::SetUp();
  }
  bool confirmation() const override { return true; }

  // Runs xdotool on the test's display; what it printed, or none when it failed.
  std::optional<std::string> xdotool(const std::vector<std::string>& arguments) {
    platform::SpawnRequest request;
    request.executable = kXdotool;
    request.arguments = arguments;
    request.environment = program_environment(display_->display(), session_->home());
    const auto printed = session_->home() / "xdotool.out";
    const int out = ::open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int log = ::open((session_->home() / "xdotool.log").c_str(),
                           O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    request.descriptors = {{1, out}, {2, log}};
    auto started = platform::spawn_process(request);
    ::close(out);
    ::close(log);
    if (!started) return std::nullopt;
    auto ended = started->wait_until(deadline_from_now());
    if (!ended || !*ended) {
      (void)started->kill_and_wait();
      return std::nullopt;
    }
    if (**ended != platform::ExitStatus::exited(0)) return std::nullopt;
    return read_text(printed);
  }

  // The confirmation box's window, its place on the screen and its size, when it is open.
  struct Box {
    std::string window;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };
  std::optional<Box> open_box() {
    const auto found = xdotool({"search", "--onlyvisible", "--name", kTitle});
    if (!found) return std::nullopt;
    std::istringstream windows(*found);
    std::optional<Box> largest;
    for (std::string window; windows >> window;) {
      const auto shape = xdotool({"getwindowgeometry", "--shell", window});
      if (!shape) continue;
      Box box{window};
      std::istringstream lines(*shape);
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("X=")) box.x = std::stoi(line.substr(2));
        if (line.starts_with("Y=")) box.y = std::stoi(line.substr(2));
        if (line.starts_with("WIDTH=")) box.width = std::stoi(line.substr(6));
        if (line.starts_with("HEIGHT=")) box.height = std::stoi(line.substr(7));
      }
      if (!largest || box.width * box.height > largest->width * largest->height) largest = box;
    }
    return largest;
  }
  bool box_open() { return open_box().has_value(); }

  std::size_t colours_on_screen(int x, int y, int width, int height) {
    return testing::colours_on_screen(display_->display(), x, y, width, height);
  }
  bool drawn(const Box& area) {
    return colours_on_screen(area.x, area.y, area.width, area.height) >= kDrawnColours;
  }

  // Clicks one of the box's two buttons with the pointer, as a user does: they share its bottom
  // row, Cancel on the left half and OK on the right.
  // The box must show its text first: clicking where its buttons should be is not enough.
  bool answer_box(bool ok) {
    const auto box = open_box();
    if (!box) return false;
    if (!wait_until([&] { return drawn(*box); })) {
      ADD_FAILURE() << "the confirmation box was not drawn: "
                    << colours_on_screen(box->x, box->y, box->width, box->height) << " colour(s)";
      return false;
    }
    const int x = ok ? box->width * 3 / 4 : box->width / 4;
    return xdotool({"mousemove", "--window", box->window, std::to_string(x),
                    std::to_string(box->height - 12), "click", "1"})
        .has_value();
  }

  // Polls for a few seconds only: for a box that a dropped launch never opens.
  template <typename Condition>
  static bool wait_until_short(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  static constexpr const char* kTitle = "^Korvalen import confirmation$";
  static constexpr std::size_t kDrawnColours = 8;
};

TEST_F(DeepLinkConfirmationE2eTest, TheImportWaitsForTheUsersAnswer) {
  platform::testing::LoopbackServer server;
  server.set_handler([](const platform::testing::Request&) {
    return platform::testing::Response::text(
        200,
        "proxies:\n  - {name: HK-01, type: ss, server: 127.0.0.1, port: 8388, cipher: "
        "aes-128-gcm, password: pw}\nproxy-groups:\n  - {name: Proxy, type: select, proxies: "
        "[HK-01]}\nrules:\n  - MATCH,Proxy\n");
  });
  const std::string link = "korvalen://import?url=http%3A%2F%2F127.0.0.1%3A" +
                           std::to_string(server.port()) + "%2Fsub%2Fwork.yaml";

  // Refused: the box goes away and nothing is fetched or stored.
  ASSERT_EQ(launch_again(link), platform::ExitStatus::exited(0));
  ASSERT_TRUE(wait_until([&] { return box_open(); })) << session_->output();
  ASSERT_TRUE(answer_box(false)) << read_text(session_->home() / "xdotool.log");
  ASSERT_TRUE(wait_until([&] { return !box_open(); }));
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(session_->invoke("list_profiles", "{}"), "ok:[]");

  // Accepted: the import runs once the user answers OK. A launch that comes while the refused
  // import is still ending is dropped, so the link is given again until the box is back.
  ASSERT_TRUE(wait_until([&] {
    return launch_again(link) == platform::ExitStatus::exited(0) &&
           wait_until_short([&] { return box_open(); });
  })) << session_->output();
  EXPECT_EQ(session_->invoke("list_profiles", "{}"), "ok:[]");
  ASSERT_TRUE(answer_box(true)) << read_text(session_->home() / "xdotool.log");
  std::vector<Json> notices;
  ASSERT_TRUE(wait_until([&] { return !(notices = import_notices()).empty(); }))
      << session_->output();
  EXPECT_EQ(notices[0]["code"], "import.done") << notices[0].dump();
  const std::string listed = session_->invoke("list_profiles", "{}");
  ASSERT_TRUE(listed.starts_with("ok:")) << listed;
  const Json profiles = Json::parse(listed.substr(3));
  ASSERT_EQ(profiles.size(), 1u) << listed;
  EXPECT_EQ(profiles[0]["name"], "work.yaml");
}

}  // namespace
}  // namespace korvalen::desktop::testing
