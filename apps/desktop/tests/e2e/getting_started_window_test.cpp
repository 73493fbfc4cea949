// A new user's first run in the real window, against the test engine where the program looks for
// its core and a loopback subscription server: import the subscription on the sources page,
// start the core from the overview, take over the system proxy (a private GNOME settings file),
// test the sites through the engine's mixed port, see the nodes with flags and delays, pick a
// node, test the latency of the group and add a custom group. Each step is pictured in both
// languages and both themes once the page shows what the test asserts.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "korvalen/platform/http_client.h"
#include "page_flows.h"
#include "window_engine.h"

namespace korvalen::desktop::testing {
namespace {

using platform::testing::LoopbackServer;
using platform::testing::Request;
using platform::testing::Response;

const std::string kSubscription =
    std::string(kFlagNodes) +
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [\"🇭🇰 Hong Kong 01\", \"🇯🇵 Tokyo 02\", "
    "\"🇺🇸 Seattle 03\"]}\n"
    "rules:\n  - MATCH,Proxy\n";

class GettingStartedWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = e2e_unavailable()) GTEST_SKIP() << *reason;
    if (!kWebUiEmbedded) GTEST_SKIP() << "the placeholder page has no pages";
    server_.set_handler([](const Request&) { return Response::text(200, kSubscription); });
    display_ = std::make_unique<VirtualDisplay>();
    if (display_->display().empty()) GTEST_SKIP() << "Xvfb did not start here";
    const Json behaviour = {
        {"delays", {{"🇭🇰 Hong Kong 01", 120}, {"🇯🇵 Tokyo 02", 240}, {"🇺🇸 Seattle 03", "timeout"}}}};
    session_ = std::make_unique<DesktopSession>(
        display_->display(), KORVALEN_DESKTOP_EXECUTABLE,
        [&](const std::filesystem::path& home) { install_engine_in_home(home, behaviour); },
        std::vector<std::string>{"GSETTINGS_BACKEND=keyfile", "XDG_CURRENT_DESKTOP=GNOME"});
    ASSERT_TRUE(session_->started()) << session_->output();
    ASSERT_TRUE(session_->wait_for("document.querySelector('.kv-primary-nav') && "
                                   "!document.getElementById('kv-boot')"))
        << session_->output();
  }

  void TearDown() override {
    if (session_ && HasFailure()) {
      const auto path = std::filesystem::path(KORVALEN_TEST_ARTIFACTS_DIR) / "e2e-failures" /
                        "getting-started.png";
      if (session_->save_screenshot(path)) std::cerr << "screenshot: " << path << "\n";
      std::cerr << session_->output().substr(0, 20000) << "\n";
    }
    session_.reset();
    display_.reset();
  }

  Json ok(const std::string& command, const Json& args = Json::object()) {
    const std::string answer = session_->invoke(command, args.dump());
    EXPECT_TRUE(answer.starts_with("ok:")) << command << ": " << answer;
    return answer.starts_with("ok:") ? Json::parse(answer.substr(3)) : Json();
  }

  // The engine's own answer for `path` of its controller, at the address and with the secret of
  // the configuration the program started it with.
  Json controller_get(const std::string& path) {
    const auto config = read_text(data_dir_in(session_->home()) / "runtime" / "config.yaml");
    std::smatch address;
    std::smatch secret;
    if (!std::regex_search(config, address,
                           std::regex("external-controller: ['\"]?([0-9.]+:[0-9]+)")) ||
        !std::regex_search(config, secret, std::regex("secret: ['\"]?([^'\"\\n]*)"))) {
      ADD_FAILURE() << "no controller in the runtime configuration:\n" << config;
      return nullptr;
    }
    platform::HttpRequest request;
    request.url = "http://" + address[1].str() + path;
    request.headers = {{"Authorization", "Bearer " + secret[1].str()}};
    request.total_timeout = std::chrono::seconds(10);
    const auto answer = platform::http_send(request);
    if (!answer || answer->status != 200) return nullptr;
    return Json::parse(answer->body, nullptr, false);
  }

  LoopbackServer server_;
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<DesktopSession> session_;
};

TEST_F(GettingStartedWindowTest, ANewUserGetsConnectedThroughThePages) {
  // The machine runs other tests at once: the mixed port is one nobody holds, set before the
  // user arrives (a user keeps the default).
  const std::uint16_t mixed_port = fresh_port();
  ok("set_mixed_port", {{"port", mixed_port}});
  ASSERT_TRUE(picture_step(*session_, "first-start",
                           "document.querySelector('.kv-lead__import')"));

  // The subscription, by URL through the sources page.
  ASSERT_TRUE(import_through_sources_page(*session_, server_.url("/sub/getting-started.yaml"),
                                          "getting-started.yaml"))
      << session_->output();
  const Json profiles = ok("list_profiles");
  ASSERT_EQ(profiles.size(), 1u) << profiles;
  EXPECT_EQ(ok("active_profile_id"), profiles[0]["id"]);
  ASSERT_TRUE(picture_step(*session_, "imported", "document.querySelector('.kv-profiles')"));

  // The overview offers to start the core: the test engine stands where the program looks.
  ASSERT_TRUE(start_core_from_overview(*session_)) << session_->output();
  EXPECT_EQ(ok("core_status")["state"], "Running");
  ASSERT_TRUE(picture_step(*session_, "core-running",
                           "[...document.querySelectorAll('.kv-path__sub')].some((s) => "
                           "s.textContent.match(/^(running|运行中)/))"));

  // The system proxy: GNOME's settings (the private keyfile) point at the mixed port.
  ASSERT_TRUE(take_over_system_proxy(*session_)) << session_->output();
  const auto keyfile = session_->home() / "config" / "glib-2.0" / "settings" / "keyfile";
  const std::string gnome = read_text(keyfile);
  EXPECT_NE(gnome.find("mode='manual'"), std::string::npos) << gnome;
  EXPECT_NE(gnome.find("port=" + std::to_string(mixed_port)), std::string::npos) << gnome;
  EXPECT_NE(gnome.find("host='127.0.0.1'"), std::string::npos) << gnome;
  EXPECT_EQ(ok("sysproxy_status")["enabled"], true);
  ASSERT_TRUE(picture_step(*session_, "system-proxy",
                           "document.querySelector('#kv-setup-system-proxy[aria-checked=true]')"));

  // The nodes with their flags and the delays the engine answers.
  ASSERT_TRUE(open_nodes_page(*session_));
  EXPECT_EQ(session_->execute("return document.querySelectorAll('.kv-node-card').length;"),
            Json(3));
  ASSERT_TRUE(run_delay_batch(*session_)) << session_->output();
  const std::string status = ".querySelector('.kv-node-card__status').textContent";
  EXPECT_TRUE(session_->wait_for(node_card("Hong Kong 01") + status + " === '120 ms'"));
  EXPECT_TRUE(session_->wait_for(node_card("Tokyo 02") + status + " === '240 ms'"));
  EXPECT_EQ(session_->execute("return " + node_card("Hong Kong 01") +
                              ".querySelector('.kv-flag').getAttribute('alt');"),
            Json("HK"));
  ASSERT_TRUE(picture_step(*session_, "nodes-tested",
                           node_card("Tokyo 02") + status + ".includes('240')"));

  // A node picked on its card is the engine's selection.
  ASSERT_TRUE(select_node(*session_, "Tokyo 02"));
  const Json group = controller_get("/proxies/Proxy");
  EXPECT_EQ(group.is_object() ? group.value("now", "") : group.dump(), "🇯🇵 Tokyo 02");
  ASSERT_TRUE(picture_step(*session_, "node-selected",
                           node_card("Tokyo 02") + "?.classList.contains('is-current')"));

  // The site test goes out through the engine's mixed port. The test engine reaches loopback
  // hosts only and refuses the four public sites: each card tells the proxy refused it.
  ASSERT_TRUE(test_sites_from_nodes_page(*session_)) << session_->output();
  EXPECT_TRUE(session_->wait_for(
      "(document.querySelector('#kv-site-results').textContent.match(/Proxy connection failed/g) "
      "|| []).length === 4"))
      << session_->execute("return document.querySelector('#kv-site-results').textContent;")->dump();
  ASSERT_TRUE(picture_step(*session_, "site-test",
                           "!document.querySelector('#kv-site-results').textContent.match(/"
                           "Testing…|测试中/)"));
  ASSERT_TRUE(close_dialog(*session_));

  // A custom group of one node: saved on the page, in the configuration the engine runs.
  ASSERT_TRUE(create_custom_group(*session_, "Asia picks", "Tokyo 02")) << session_->output();
  ASSERT_TRUE(picture_step(*session_, "custom-group",
                           "document.querySelector('.kv-cg__list')"));
  EXPECT_TRUE([&] {
    const auto deadline = deadline_from_now();
    while (std::chrono::steady_clock::now() < deadline) {
      const Json groups = controller_get("/proxies");
      if (groups.is_object() && groups.contains("proxies") &&
          groups["proxies"].contains("Asia picks")) {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }()) << read_text(data_dir_in(session_->home()) / "runtime" / "config.yaml");
}

}  // namespace
}  // namespace korvalen::desktop::testing
