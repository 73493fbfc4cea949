// A new user's whole journey in the real korvalen-desktop under Xvfb, driven only through the page
// with real clicks and keystrokes: the first start on an empty data directory, the first-connection
// setup (import from a loopback subscription server, core start with the test engine), the system
// proxy on a private GNOME (keyfile) desktop, nodes and a delay test, a user rule, a snapshot
// restored, statistics and logs, a setting changed, quit from the tray menu giving the proxy back
// and ending the core, and the setting kept by the next start. Bridge calls only read state to
// check what the page shows. Each step's screenshot is kept as journey-NN-step.png.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <iostream>
#include <vector>

#include "../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "../support/private_bus.h"
#include "../support/status_notifier_watcher.h"
#include "korvalen/platform/instance_lock.h"
#include "korvalen/platform/unique_fd.h"
#include "private_gnome_proxy.h"
#include "webdriver_session.h"
#include "window_engine.h"

namespace korvalen::desktop::testing {
namespace {

using platform::testing::LoopbackServer;
using platform::testing::Request;
using platform::testing::Response;

constexpr const char* kSubscription =
    "proxies:\n"
    "  - {name: HK-01, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: pw}\n"
    "  - {name: US-02, type: ss, server: 127.0.0.1, port: 8389, cipher: aes-128-gcm, password: pw}\n"
    "proxy-groups:\n  - {name: Proxy, type: select, proxies: [HK-01, US-02]}\n"
    "rules:\n  - MATCH,Proxy\n";

// What the user's desktop had before the program ever ran: an automatic proxy configuration.
constexpr const char* kUsersPacUrl = "'http://wpad.corp.example/wpad.dat'\n";

// Listeners on the loopback ports a user's own proxy programs listen on by default, held for as
// long as this lives: the journey must not need any of them. A port someone else holds already
// is left to them.
class HeldLoopbackPorts {
 public:
  explicit HeldLoopbackPorts(std::initializer_list<std::uint16_t> ports) {
    for (const std::uint16_t port : ports) {
      platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (listener.valid() &&
          ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
              0 &&
          ::listen(listener.get(), 8) == 0) {
        held_.push_back(std::move(listener));
      }
    }
  }

 private:
  std::vector<platform::UniqueFd> held_;
};

// A JavaScript string literal.
std::string js(const std::string& text) { return Json(text).dump(); }

// The page shows `text` somewhere the user can read it.
std::string shows(const std::string& text) {
  return "document.body.innerText.includes(" + js(text) + ")";
}

class JourneyWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = e2e_unavailable()) GTEST_SKIP() << *reason;
      if (::access("/usr/bin/gsettings", X_OK) != 0) GTEST_SKIP() << "gsettings is not installed";
    display_ = std::make_unique<VirtualDisplay>();
    if (display_->display().empty()) GTEST_SKIP() << "Xvfb did not start here";
    bus_ = std::make_unique<PrivateBus>();
    if (bus_->address().empty()) GTEST_SKIP() << "dbus-daemon did not start here";
    // The tray host of the desktop: the program's tray icon registers here, and its menu is
    // what the user quits from.
    watcher_ = std::make_unique<FakeStatusNotifierWatcher>(bus_->address());
    server_.set_handler([](const Request&) {
      Response response = Response::text(200, kSubscription);
      response.headers.push_back(
          {"subscription-userinfo", "upload=1048576; download=5242880; total=107374182400"});
      return response;
    });
  }
  void TearDown() override {
    if (session_ && HasFailure()) {
      const auto path = std::filesystem::current_path() / "e2e-failures" / "journey.png";
      if (session_->save_screenshot(path)) std::cerr << "screenshot: " << path << "\n";
      std::cerr << "page text:\n" << page_text() << "\n";
    }
    session_.reset();
    watcher_.reset();
    bus_.reset();
    display_.reset();
  }

  std::vector<std::string> desktop_environment() const {
    return {"GSETTINGS_BACKEND=keyfile", "XDG_CURRENT_DESKTOP=GNOME",
            "DBUS_SESSION_BUS_ADDRESS=" + bus_->address()};
  }

  void start(const std::function<void(const std::filesystem::path&)>& prepare) {
    session_ = std::make_unique<DesktopSession>(display_->display(), KORVALEN_DESKTOP_EXECUTABLE,
                                                prepare, desktop_environment());
    ASSERT_TRUE(session_->started()) << session_->output();
    ASSERT_TRUE(session_->wait_for("document.readyState === 'complete' && window.__korvalen"))
        << session_->output();
  }

  std::string page_text() {
    const auto text = session_ ? session_->execute("return document.body.innerText;") : std::nullopt;
    return text && text->is_string() ? text->get<std::string>() : "<no page>";
  }

  // The state the page's own reads answer, for checks only.
  Json read(const std::string& command, const Json& args = Json::object()) {
    const std::string answer = session_->invoke(command, args.dump());
    EXPECT_TRUE(answer.starts_with("ok:")) << command << ": " << answer;
    return answer.starts_with("ok:") ? Json::parse(answer.substr(3), nullptr, false) : Json();
  }

  // Keeps the window as it is now, once what the step asserted is painted.
  void shot(const std::string& step) {
    ASSERT_TRUE(session_->wait_for_paint()) << step;
    char name[64];
    std::snprintf(name, sizeof name, "journey-%02d-%s.png", ++shots_, step.c_str());
    const auto picture = std::filesystem::path(KORVALEN_TEST_ARTIFACTS_DIR) / name;
    ASSERT_TRUE(session_->save_screenshot(picture)) << step;
    std::cout << "journey screenshot: " << picture.string() << "\n";
  }

  // Opens a page from the primary navigation, then one of its tabs.
  void go(const std::string& page, const std::string& tab = {}) {
    ASSERT_TRUE(session_->click(
        "//nav[contains(@class,'kv-primary-nav')]/button[normalize-space(.)=" + js(page) + "]",
        "xpath"))
        << page;
    if (!tab.empty()) {
      ASSERT_TRUE(session_->click("//*[@role='tab'][contains(normalize-space(.), " + js(tab) + ")]",
                                  "xpath"))
          << tab;
    }
  }

  // Clicks the element `xpath` finds once it takes clicks.
  void press(const std::string& xpath) {
    ASSERT_TRUE(session_->click(xpath, "xpath")) << xpath << "\n" << page_text();
  }
  // Presses the innermost button showing `text`.
  void press_button(const std::string& text) {
    press(DesktopSession::with_text("button", text));
  }

  void expect_shown(const std::string& text) {
    ASSERT_TRUE(session_->wait_for(shows(text))) << text << "\n" << page_text();
  }

  // Another program of the user's (their own proxy client, say) on the default mixed port and
  // controller port.
  HeldLoopbackPorts users_programs_{7897, 9097};
  LoopbackServer server_;
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<FakeStatusNotifierWatcher> watcher_;
  std::unique_ptr<DesktopSession> session_;
  int shots_ = 0;
};

TEST_F(JourneyWindowTest, ANewUsersWholeJourneyFromFirstStartToQuit) {
  if (!kWebUiEmbedded) GTEST_SKIP() << "the placeholder page has no pages";
  const Json engine_behaviour = {
      // Imported node names carry their region's flag in front.
      {"delays",
       {{"\U0001F1ED\U0001F1F0|HK-01", 42}, {"\U0001F1FA\U0001F1F8|US-02", "timeout"}}},
      {"time_scale", 0.01},
      {"traffic", Json::array({{{"up", 2048}, {"down", 65536}}})},
      {"stream_interval_ms", 200},
      {"log_lines", Json::array({{{"level", "info"}, {"message", "journey engine says hello"}}})}};

  // 1. First start: nothing in the data directory but a store that moves the mixed port off
  // the default one, which another program of the user's may hold. The overview offers the
  // import.
  const auto empty_home = [&](const std::filesystem::path& home) {
    install_engine_in_home(home, engine_behaviour);
    const Json store = {{"schema_version", 2},
                        {"profiles", Json::array()},
                        {"overrides", Json::array()},
                        {"engine", {{"mixed_port", fresh_port()}}}};
    std::ofstream(data_dir_in(home) / "store.json") << store.dump();
    ASSERT_EQ(gsettings(home, {"set", "org.gnome.system.proxy", "mode", "auto"}), "");
    ASSERT_EQ(gsettings(home, {"set", "org.gnome.system.proxy", "autoconfig-url",
                               "http://wpad.corp.example/wpad.dat"}),
              "");
  };
  ASSERT_NO_FATAL_FAILURE(start(empty_home));
  const std::filesystem::path home = session_->home();
  // The store the first start found was read, not put aside as unreadable.
  for (const auto& entry : std::filesystem::directory_iterator(session_->data_dir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("store.json.corrupt"))
        << entry.path();
  }
  ASSERT_NO_FATAL_FAILURE(expect_shown("Import profile"));
  ASSERT_NO_FATAL_FAILURE(shot("first-start"));

  // 2. First-connection setup: the import from the overview, pasted into the import dialog.
  ASSERT_NO_FATAL_FAILURE(press_button("Import profile"));
  ASSERT_TRUE(session_->type_into("#profile-url", server_.url("/sub/journey.yaml")));
  ASSERT_NO_FATAL_FAILURE(shot("import-dialog"));
  ASSERT_NO_FATAL_FAILURE(press_button("＋ Import"));
  ASSERT_NO_FATAL_FAILURE(expect_shown("journey.yaml"));
  ASSERT_EQ(read("list_profiles").size(), 1u);
  ASSERT_NO_FATAL_FAILURE(shot("imported"));

  // 3. The core started from the overview's setup.
  ASSERT_NO_FATAL_FAILURE(go("Overview"));
  ASSERT_NO_FATAL_FAILURE(press_button("Start core"));
  ASSERT_TRUE(eventually([&] { return read("core_status").value("state", "") == "Running"; }))
      << read("core_status").dump();
  ASSERT_NO_FATAL_FAILURE(expect_shown("running"));
  ASSERT_NO_FATAL_FAILURE(shot("core-running"));

  // 4. System proxy on: the GNOME desktop points at the core's mixed port.
  ASSERT_NO_FATAL_FAILURE(press("//*[@id='kv-setup-system-proxy']"));
  ASSERT_TRUE(eventually([&] { return proxy_mode(home) == "'manual'\n"; }));
  EXPECT_EQ(gsettings(home, {"get", "org.gnome.system.proxy.http", "host"}), "'127.0.0.1'\n");
  ASSERT_TRUE(session_->wait_for(
      "document.querySelector('#kv-setup-system-proxy').getAttribute('aria-checked') === 'true' "
      "&& !document.querySelector('#kv-setup-system-proxy').disabled"));
  ASSERT_NO_FATAL_FAILURE(shot("system-proxy-on"));

  // 5. Nodes and a delay test of every node of the group.
  ASSERT_NO_FATAL_FAILURE(go("Nodes"));
  ASSERT_NO_FATAL_FAILURE(expect_shown("HK-01"));
  ASSERT_NO_FATAL_FAILURE(press_button("Test latency"));
  ASSERT_NO_FATAL_FAILURE(expect_shown("42 ms"));
  ASSERT_NO_FATAL_FAILURE(expect_shown("Timed out"));
  ASSERT_NO_FATAL_FAILURE(shot("delay-test"));

  // 6. A user rule added.
  ASSERT_NO_FATAL_FAILURE(go("Configuration", "Routing rules"));
  ASSERT_NO_FATAL_FAILURE(
      press("//section[contains(@class,'kv-rules')][.//h2[contains(., 'User rules')]]"
            "//button[contains(., 'Add rule')]"));
  ASSERT_TRUE(session_->type_into("#kv-user-rule-value", "journey.example"));
  ASSERT_NO_FATAL_FAILURE(press("//*[@role='dialog']//button[normalize-space(.)='Save']"));
  ASSERT_NO_FATAL_FAILURE(expect_shown("journey.example"));
  ASSERT_TRUE(session_->wait_for("!document.querySelector('[role=dialog]')"));
  EXPECT_EQ(read("user_rules_get")["rules"][0]["value"], "journey.example");
  ASSERT_NO_FATAL_FAILURE(shot("rule-added"));

  // 7. A snapshot restored: a second subscription goes away with the snapshot taken before it.
  ASSERT_NO_FATAL_FAILURE(go("Configuration", "Sources"));
  ASSERT_NO_FATAL_FAILURE(press_button("Add subscription"));
  ASSERT_TRUE(session_->type_into("#profile-url", server_.url("/sub/extra.yaml")));
  ASSERT_NO_FATAL_FAILURE(press_button("＋ Import"));
  ASSERT_NO_FATAL_FAILURE(expect_shown("extra.yaml"));
  ASSERT_TRUE(eventually([&] { return read("list_profiles").size() == 2; }));
  ASSERT_NO_FATAL_FAILURE(press_button("Backup & migrate"));
  ASSERT_TRUE(session_->click_text("strong", "Restore snapshot"));
  const std::string one_profile =
      "//section[contains(@class,'kv-backup__item')][.//p[starts-with(normalize-space(.), "
      "'1 profiles')]]";
  ASSERT_TRUE(session_->find(one_profile, "xpath")) << page_text();
  ASSERT_NO_FATAL_FAILURE(shot("snapshots"));
  ASSERT_NO_FATAL_FAILURE(press(one_profile + "//button"));
  ASSERT_TRUE(eventually([&] { return read("list_profiles").size() == 1; }));
  EXPECT_EQ(read("list_profiles")[0]["name"], "journey.yaml");
  ASSERT_NO_FATAL_FAILURE(expect_shown("Configuration restored"));
  ASSERT_NO_FATAL_FAILURE(shot("snapshot-restored"));
  // The notices sit over the top of the dialog, its close button included: the user closes
  // them first, and waits for the last one to have gone.
  ASSERT_TRUE(eventually([&] {
    const auto open = session_->execute(
        "return document.querySelectorAll('.kv-toast:not(.is-leaving)').length > 0;");
    if (open && *open == Json(true)) {
      (void)session_->click(".kv-toast:not(.is-leaving) .kv-toast__close");
    }
    const auto left = session_->execute("return document.querySelectorAll('.kv-toast').length;");
    return left && *left == Json(0);
  }));
  ASSERT_TRUE(session_->click("//*[@role='dialog']//button[@aria-label='Close']", "xpath"));

  // 8. Statistics and logs.
  ASSERT_NO_FATAL_FAILURE(go("Monitor", "Stats"));
  ASSERT_NO_FATAL_FAILURE(expect_shown("Traffic stats"));
  ASSERT_TRUE(session_->wait_for("!" + shows("Loading statistics…")));
  ASSERT_NO_FATAL_FAILURE(shot("statistics"));
  ASSERT_NO_FATAL_FAILURE(go("Monitor", "Logs"));
  ASSERT_NO_FATAL_FAILURE(expect_shown("journey engine says hello"));
  ASSERT_NO_FATAL_FAILURE(shot("logs"));

  // 9. A setting changed: lightweight mode on.
  ASSERT_NO_FATAL_FAILURE(go("Settings", "General"));
  const std::string lightweight =
      "//*[contains(@class,'kv-setting-row')][contains(., 'Lightweight mode')]//*[@role='switch']";
  ASSERT_TRUE(session_->find(lightweight, "xpath"));
  ASSERT_NO_FATAL_FAILURE(press(lightweight));
  ASSERT_TRUE(eventually([&] { return read("get_ui_settings").value("lightweight_close", false); }));
  ASSERT_NO_FATAL_FAILURE(shot("setting-changed"));

  // 10. Quit from the tray menu: the user's proxy comes back and the core ends with the program.
  const auto app_pid = platform::parse_pid_file(read_text(session_->data_dir() / "app.pid"));
  const Json descriptor =
      Json::parse(read_text(session_->data_dir() / "runtime" / "core-descriptor.json"), nullptr, false);
  ASSERT_TRUE(app_pid);
  ASSERT_TRUE(descriptor.is_object() && descriptor["pid"].is_number_integer()) << descriptor;
  const pid_t core_pid = descriptor["pid"].get<pid_t>();
  ASSERT_TRUE(running(core_pid));
  ASSERT_TRUE(eventually([&] { return watcher_->item().has_value(); })) << "no tray icon";
  DbusMenuClient tray(bus_->address(), *watcher_->item());
  const auto menu = tray.menu_path();
  ASSERT_TRUE(menu);
  const auto layout = tray.layout(*menu);
  ASSERT_TRUE(layout);
  const auto quit = std::find_if(layout->children.begin(), layout->children.end(),
                                 [](const MenuNode& item) { return item.label == "Quit (restore proxy)"; });
  ASSERT_NE(quit, layout->children.end());
  ASSERT_TRUE(tray.click(*menu, quit->id));
  EXPECT_TRUE(eventually([&] { return !running(static_cast<pid_t>(*app_pid)) && !running(core_pid); }))
      << session_->output();
  EXPECT_EQ(proxy_mode(home), "'auto'\n");
  EXPECT_EQ(gsettings(home, {"get", "org.gnome.system.proxy", "autoconfig-url"}), kUsersPacUrl);
  EXPECT_FALSE(std::filesystem::exists(session_->data_dir() / "app.pid"));

  // 11. The next start keeps the setting (and what the user made).
  TempDir saved;
  for (const char* dir : {"data", "config"}) {
    std::filesystem::copy(home / dir, saved.path() / dir, std::filesystem::copy_options::recursive);
  }
  session_.reset();
  const auto copied_home = [&](const std::filesystem::path& next) {
    for (const char* dir : {"data", "config"}) {
      std::filesystem::remove_all(next / dir);
      std::filesystem::copy(saved.path() / dir, next / dir, std::filesystem::copy_options::recursive);
    }
  };
  ASSERT_NO_FATAL_FAILURE(start(copied_home));
  ASSERT_NO_FATAL_FAILURE(go("Settings", "General"));
  ASSERT_TRUE(session_->wait_for("document.evaluate(" + js(lightweight) +
                                 ", document, null, 9, null).singleNodeValue?.getAttribute("
                                 "'aria-checked') === 'true'"));
  EXPECT_EQ(read("list_profiles").size(), 1u);
  ASSERT_NO_FATAL_FAILURE(shot("setting-kept"));
}

}  // namespace
}  // namespace korvalen::desktop::testing
