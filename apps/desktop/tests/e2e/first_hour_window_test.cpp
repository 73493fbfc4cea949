// What a new user meets in their first hour, in the real window under Xvfb with the test engine
// and a loopback subscription server, driven by clicks: Monitor opened before the core runs, the
// "Continue setup" of the import toast, a mihomo found on PATH, a node picked under the pointer,
// notices read after a language switch, and the core killed while the system proxy is on. The
// mended screens are pictured in both languages as first-hour-*.png.

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "page_flows.h"
#include "window_engine.h"

namespace korvalen::desktop::testing {
namespace {

using platform::testing::LoopbackServer;
using platform::testing::Request;
using platform::testing::Response;

// A select group whose first choice is an automatic group, as many subscriptions ship them.
const std::string kSubscription =
    std::string(kFlagNodes) +
    "proxy-groups:\n"
    "  - {name: \"🚀 Proxy\", type: select, proxies: [\"♻️ Auto\", "
    "\"🇭🇰 Hong Kong 01\", \"🇯🇵 Tokyo 02\", \"🇺🇸 Seattle 03\"]}\n"
    "  - {name: \"♻️ Auto\", type: url-test, url: \"http://127.0.0.1/generate_204\", "
    "interval: 300, proxies: [\"🇭🇰 Hong Kong 01\", \"🇯🇵 Tokyo 02\", \"🇺🇸 Seattle 03\"]}\n"
    "rules:\n  - MATCH,🚀 Proxy\n";

constexpr const char* kPrefix = "first-hour-";

std::string js(const std::string& text) { return Json(text).dump(); }

class FirstHourWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = e2e_unavailable()) GTEST_SKIP() << *reason;
    if (!kWebUiEmbedded) GTEST_SKIP() << "the placeholder page has no pages";
    server_.set_handler([](const Request&) { return Response::text(200, kSubscription); });
    display_ = std::make_unique<VirtualDisplay>();
    if (display_->display().empty()) GTEST_SKIP() << "Xvfb did not start here";
  }

  void TearDown() override {
    if (session_ && HasFailure()) {
      report_failed_window(*session_, kPrefix,
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    session_.reset();
    display_.reset();
  }

  // The program started on a private GNOME (keyfile) desktop; `prepare` puts the engine where
  // the test wants it.
  void start(const std::function<void(const std::filesystem::path&)>& prepare,
             std::vector<std::string> environment = {}) {
    environment.push_back("GSETTINGS_BACKEND=keyfile");
    environment.push_back("XDG_CURRENT_DESKTOP=GNOME");
    session_ = std::make_unique<DesktopSession>(display_->display(), KORVALEN_DESKTOP_EXECUTABLE,
                                                prepare, std::move(environment));
    ASSERT_TRUE(session_->started()) << session_->output();
    ASSERT_TRUE(
        session_->wait_for("document.querySelector('.kv-primary-nav') && "
                           "!document.getElementById('kv-boot')"))
        << session_->output();
    // The machine runs other tests at once: a mixed port nobody holds.
    ok("set_mixed_port", {{"port", fresh_port()}});
  }

  Json ok(const std::string& command, const Json& args = Json::object()) {
    const std::string answer = session_->invoke(command, args.dump());
    EXPECT_TRUE(answer.starts_with("ok:")) << command << ": " << answer;
    return answer.starts_with("ok:") ? Json::parse(answer.substr(3)) : Json();
  }

  // The notices of the session as the centre holds them.
  Json history() { return ok("notification_snapshot").value("history", Json::array()); }

  // Open problems: errors and warnings not resolved.
  std::vector<Json> pending() {
    std::vector<Json> open;
    for (const Json& notice : history()) {
      const std::string kind = notice.value("kind", "");
      if ((kind == "error" || kind == "warning") && notice["resolvedAt"].is_null()) {
        open.push_back(notice);
      }
    }
    return open;
  }

  std::string dump_pending() {
    std::string text;
    for (const Json& notice : pending()) text += notice.dump() + "\n";
    return text;
  }

  // The core's process as its descriptor records it.
  pid_t core_pid() {
    const std::string text = read_text(session_->data_dir() / "runtime" / "core-descriptor.json");
    const Json descriptor = Json::parse(text, nullptr, false);
    return descriptor.is_object() ? descriptor.value("pid", 0) : 0;
  }

  std::string gnome_settings() {
    return read_text(session_->home() / "config" / "glib-2.0" / "settings" / "keyfile");
  }

  // The language chosen on the settings page, as a user does: the settings entry of the
  // navigation (`settings_label` in the current language), the language list, the language.
  bool choose_language(const std::string& settings_label, const std::string& language) {
    return open_from_navigation(*session_, settings_label) &&
           session_->click("button.kv-select[aria-label='语言 / Language']") &&
           session_->click("//*[@role='option' and normalize-space(.) = '" + language + "']",
                           "xpath") &&
           session_->wait_for("document.documentElement.lang === " +
                              js(language == "English" ? "en" : "zh-CN"));
  }

  LoopbackServer server_;
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<DesktopSession> session_;
};

// Monitor before the core runs, the import toast's "Continue setup", a node picked with a second
// click close behind the first, latency notices made in Chinese read in English, and the core
// killed while the system proxy is on.
TEST_F(FirstHourWindowTest, TheFirstHourThroughThePages) {
  start([](const std::filesystem::path& home) {
    install_engine_in_home(
        home, {{"delays",
                {{"🇭🇰 Hong Kong 01", 120}, {"🇯🇵 Tokyo 02", 240}, {"🇺🇸 Seattle 03", "error"}}}});
  });
  if (HasFatalFailure()) return;

  // Monitor before any core: its pages say the core is not running, and nothing is reported
  // as a failure for it.
  ASSERT_TRUE(open_from_navigation(*session_, "Monitor"));
  ASSERT_TRUE(session_->wait_for("document.querySelector('[data-page=connections], .kv-conn')"));
  ASSERT_TRUE(picture_step(*session_, "monitor-before-core", "document.querySelector('.kv-conn')",
                           kPrefix));
  for (const std::string tab : {"Logs", "Stats", "Diagnostics", "Connections"}) {
    ASSERT_TRUE(session_->click("//*[@role='tab' and normalize-space(.) = '" + tab + "']", "xpath"))
        << tab;
    ASSERT_TRUE(session_->wait_for(
        "document.querySelector('[role=tab][aria-selected=true]')?.textContent.trim() === " +
        js(tab)))
        << tab;
  }

  // The subscription, imported on the sources page; the toast's "Continue setup" leads to the
  // overview's setup.
  ASSERT_TRUE(open_from_navigation(*session_, "Configuration"));
  ASSERT_TRUE(session_->click_text("button", "Add subscription"));
  ASSERT_TRUE(session_->type_into("#profile-url", server_.url("/sub/first-hour.yaml")));
  ASSERT_TRUE(session_->wait_for(
      "[...document.querySelectorAll('[role=dialog] button')].some((b) => "
      "b.textContent.includes('＋ Import') && !b.disabled)"));
  ASSERT_TRUE(session_->click_text("button", "＋ Import"));
  ASSERT_TRUE(session_->wait_for("!document.querySelector('#profile-url') && "
                                 "document.querySelector('.kv-profiles')?.textContent.includes("
                                 "'first-hour.yaml')"))
      << session_->output();
  const std::string continue_setup =
      "//div[contains(@class, 'kv-toast') and .//*[contains(., 'Subscription imported')]]"
      "//button[normalize-space(.) = 'Continue setup']";
  ASSERT_TRUE(session_->click(continue_setup, "xpath")) << session_->output();
  ASSERT_TRUE(session_->wait_for(
      "document.querySelector('.kv-primary-nav button[aria-current=page]')?.textContent.trim() "
      "=== 'Overview' && document.activeElement?.id === 'kv-first-connection'"))
      << session_
             ->execute(
                 "return [document.querySelector('.kv-primary-nav "
                 "button[aria-current=page]')?.textContent, "
                 "document.activeElement?.id, document.activeElement?.outerHTML];")
             ->dump();
  ASSERT_TRUE(picture_step(*session_, "continue-setup",
                           "document.querySelector('#kv-first-connection')", kPrefix));

  // Nothing the Monitor visit did needs attention.
  EXPECT_EQ(dump_pending(), "");
  for (const Json& notice : history()) {
    EXPECT_NE(notice.value("source", ""), "connections-stream") << notice.dump();
  }

  ASSERT_TRUE(start_core_from_overview(*session_)) << session_->output();
  ASSERT_TRUE(take_over_system_proxy(*session_)) << session_->output();

  // The select group chose its automatic member: its banner shows. Picking a node replaces the
  // banner by its empty place, so the cards stay where the pointer is.
  ASSERT_TRUE(open_nodes_page(*session_));
  ASSERT_TRUE(session_->wait_for("document.querySelector('.kv-auto-banner:not(.is-placeholder)')"));
  const std::string card_top = node_card("Tokyo 02") + ".getBoundingClientRect().top";
  const auto before = session_->execute("return " + card_top + ";");
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(select_node(*session_, "Hong Kong 01"));
  ASSERT_TRUE(session_->wait_for("document.querySelector('.kv-auto-banner.is-placeholder')"));
  EXPECT_EQ(session_->execute("return " + card_top + ";"), before);
  // The second click lands on the card it was aimed at.
  ASSERT_TRUE(select_node(*session_, "Tokyo 02"));
  EXPECT_EQ(session_->execute("return " + card_top + ";"), before);
  ASSERT_TRUE(picture_step(*session_, "node-picked",
                           node_card("Tokyo 02") + "?.classList.contains('is-current')", kPrefix));

  // A latency test in Chinese leaves a notice for the node that timed out; in English it reads
  // in English.
  ASSERT_TRUE(choose_language("Settings", "简体中文")) << session_->output();
  ASSERT_TRUE(open_from_navigation(*session_, "节点"));
  ASSERT_TRUE(session_->wait_for("document.querySelector('.kv-node-card .kv-flag')"));
  ASSERT_TRUE(session_->click_text("button", "测试延迟"));
  ASSERT_TRUE(session_->wait_for(
      "[...document.querySelectorAll('.kv-toast')].some((t) => "
      "t.textContent.includes('节点测试未完成（1）'))"))
      << session_->execute("return document.body.innerText;")->dump();
  ASSERT_TRUE(choose_language("设置", "English")) << session_->output();
  ASSERT_TRUE(session_->click(".kv-bell"));
  ASSERT_TRUE(session_->wait_for(
      "document.querySelector('.kv-history')?.textContent.includes('Node tests incomplete (1)')"))
      << session_->execute("return document.querySelector('.kv-history')?.textContent;")->dump();
  EXPECT_EQ(session_->execute("return /[\\u4e00-\\u9fff]/.test(document.querySelector("
                              "'.kv-history__list').textContent);"),
            Json(false))
      << session_->execute("return document.querySelector('.kv-history__list').textContent;")
             ->dump();
  ASSERT_TRUE(picture_step(*session_, "notices-after-language",
                           "document.querySelector('.kv-history')", kPrefix));
  ASSERT_TRUE(session_->click(".kv-bell"));

  // The core killed with the system proxy on: the program restarts it and takes the proxy over
  // again, and the bell has nothing open.
  const pid_t first = core_pid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  const auto deadline = deadline_from_now();
  while (std::chrono::steady_clock::now() < deadline &&
         !(core_pid() != first && core_pid() > 0 && ok("core_status")["state"] == "Running" &&
           ok("sysproxy_status")["enabled"] == true)) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(ok("core_status")["state"], "Running");
  EXPECT_NE(core_pid(), first);
  EXPECT_EQ(ok("sysproxy_status")["enabled"], true);
  EXPECT_NE(gnome_settings().find("mode='manual'"), std::string::npos) << gnome_settings();
  EXPECT_EQ(dump_pending(), "");
  ASSERT_TRUE(session_->click(".kv-bell"));
  ASSERT_TRUE(session_->wait_for(
      "document.querySelector('.kv-history__summary')?.textContent.startsWith('Nothing needs "
      "attention')"));
  ASSERT_TRUE(picture_step(*session_, "core-killed-proxy-back",
                           "document.querySelector('.kv-history')", kPrefix));
}

// No engine anywhere and no network: beside the download, the overview names the folders where
// an engine put by hand is found, the real data folder among them, then PATH and the variable.
TEST_F(FirstHourWindowTest, WithoutAnEngineTheOverviewSaysWhereToPutOne) {
  start([](const std::filesystem::path& home) { write_valid_geo_data(data_dir_in(home) / "runtime"); },
        {"PATH=/usr/bin:/bin"});
  if (HasFatalFailure()) return;
  EXPECT_EQ(ok("get_engine_config")["core_installed"], false);
  ASSERT_TRUE(import_through_sources_page(*session_, server_.url("/sub/offline.yaml"),
                                          "offline.yaml"))
      << session_->output();
  ASSERT_TRUE(open_from_navigation(*session_, "Overview"));
  ASSERT_TRUE(session_->wait_for(
      "[...document.querySelectorAll('.kv-path button')].some((b) => b.textContent.trim() === "
      "'Download core') && document.getElementById('kv-offline-core-hint')"));
  const std::string binaries = (data_dir_in(session_->home()) / "binaries").string();
  const auto hint = session_->execute(
      "return document.getElementById('kv-offline-core-hint').textContent;");
  ASSERT_TRUE(hint && hint->is_string());
  const std::string text = hint->get<std::string>();
  EXPECT_EQ(text.rfind("No network? Put a mihomo executable in ", 0), 0u) << text;
  EXPECT_NE(text.find(std::filesystem::path(KORVALEN_DESKTOP_EXECUTABLE).parent_path().string() +
                      ", " + binaries),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("or in a folder on PATH, or name its path in the variable "
                      "KORVALEN_MIHOMO_BIN"),
            std::string::npos)
      << text;
  ASSERT_TRUE(picture_step(*session_, "offline-no-engine",
                           "document.getElementById('kv-offline-core-hint')", kPrefix));
}

// A mihomo installed on PATH (a distribution's, or one put in ~/.local/bin by hand) is the core
// the pages offer to start, and a start resolves an earlier failed download.
TEST_F(FirstHourWindowTest, AMihomoOnThePathIsTheCoreThePagesOffer) {
  start(
      [](const std::filesystem::path& home) {
        write_valid_geo_data(data_dir_in(home) / "runtime");
        install_test_engine(home / "bin", "mihomo");
      },
      {"PATH=HOME_DIR/bin:/usr/local/bin:/usr/bin:/bin"});
  if (HasFatalFailure()) return;
  EXPECT_EQ(ok("get_engine_config")["core_installed"], true);
  const Json binary = ok("core_binary_info_for", {{"engine", "mihomo"}});
  EXPECT_EQ(binary["path"], (session_->home() / "bin" / "mihomo").string()) << binary;

  // An earlier download that failed, as the settings page reports it.
  ok("notification_publish", {{"notice",
                               {{"kind", "error"},
                                {"code", "core.installFailed"},
                                {"source", "core-download"},
                                {"operationId", "core-download"},
                                {"details", "connection refused"},
                                {"actions", Json::array({"settings"})}}}});

  ASSERT_TRUE(import_through_sources_page(*session_, server_.url("/sub/path.yaml"), "path.yaml"))
      << session_->output();
  ASSERT_TRUE(open_from_navigation(*session_, "Overview"));
  ASSERT_TRUE(session_->wait_for(
      "[...document.querySelectorAll('.kv-path button')].some((b) => b.textContent.trim() === "
      "'Start core')"));
  EXPECT_EQ(session_->execute("return document.body.innerText.includes('Download core');"),
            Json(false));
  ASSERT_TRUE(picture_step(*session_, "core-on-path",
                           "[...document.querySelectorAll('.kv-path button')].length > 0",
                           kPrefix));
  ASSERT_TRUE(start_core_from_overview(*session_)) << session_->output();
  EXPECT_EQ(ok("core_status")["state"], "Running");
  ASSERT_TRUE(session_->wait_for("document.querySelector('.kv-bell')"));
  const auto deadline = deadline_from_now();
  while (std::chrono::steady_clock::now() < deadline && !pending().empty()) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(dump_pending(), "");
  ASSERT_TRUE(open_nodes_page(*session_));
  EXPECT_EQ(session_->execute("return document.body.innerText.includes('Core is missing');"),
            Json(false));
}

}  // namespace
}  // namespace korvalen::desktop::testing
