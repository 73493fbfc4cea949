// The real korvalen-desktop under Xvfb, driven through WebKitWebDriver: the main window opens
// with the embedded UI and its page policy, commands answer through the page's bridge, the shell
// renders in both languages and themes, a published notice reaches the page through the
// notification pump, and SIGTERM ends the program cleanly.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iostream>
#include <regex>

#include "config/application_config.h"
#include "korvalen/platform/instance_lock.h"
#include "korvalen/platform/files.h"
#include "korvalen/store/store_schema.h"
#include "shell/asset_table.h"
#include "webdriver_session.h"

namespace korvalen::desktop::testing {
namespace {

using boost::beast::http::verb;

class DesktopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = e2e_unavailable()) GTEST_SKIP() << *reason;
    display_ = std::make_unique<VirtualDisplay>();
    if (display_->display().empty()) GTEST_SKIP() << "Xvfb did not start here";
    session_ = std::make_unique<DesktopSession>(display_->display(), KORVALEN_DESKTOP_EXECUTABLE);
    ASSERT_TRUE(session_->started()) << session_->output();
    ASSERT_TRUE(
        session_->wait_for("location.href.startsWith('kvui://app/') && "
                           "document.readyState === 'complete' && window.__korvalen"))
        << session_->output();
  }

  void TearDown() override {
    if (session_ && HasFailure()) {
      const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
      const auto path =
          std::filesystem::current_path() / "e2e-failures" / (std::string(test->name()) + ".png");
      if (session_->save_screenshot(path)) std::cerr << "screenshot: " << path << "\n";
    }
    session_.reset();
    display_.reset();
  }

  std::string invoke(const std::string& command, const std::string& args_json) {
    return session_->invoke(command, args_json);
  }

  // Hands an event to the page's sink the way the shell delivers events.
  void deliver(const std::string& event, const std::string& payload_json) {
    ASSERT_TRUE(session_->execute("window.__korvalen.__deliver(" + Json(event).dump() + ", " +
                                  Json(payload_json).dump() + "); return true;"));
  }

  // A page to show: how to get there, and the state it must reach before its picture is taken.
  struct PageView {
    PageView(std::string view_name, std::string view_target, std::string view_open,
             std::string view_settled, std::string view_shown = "true", std::string view_needs = "")
        : name(std::move(view_name)),
          target(std::move(view_target)),
          open(std::move(view_open)),
          settled(std::move(view_settled)),
          shown(std::move(view_shown)),
          needs(std::move(view_needs)) {}
    std::string name;
    std::string target;   // the navigation request
    std::string open;     // a script run once the page is shown, or empty
    std::string settled;  // the state once the page's first reads have answered
    std::string shown;    // what `open` waits for, when there is an `open` script
    // When not empty: a condition that must hold once `shown` does, else the view is skipped
    // with a note (a control the backend of this build cannot enable yet).
    std::string needs;
  };

  // Each view in both languages and both themes, pictured once its settled state is on screen.
  void picture_views(const std::vector<PageView>& views) {
    for (const std::string lang : {"en", "zh"}) {
      for (const std::string theme : {"light", "dark"}) {
        deliver("ui://lang", Json(lang).dump());
        deliver("ui://theme", Json(theme).dump());
        for (const auto& view : views) {
          const std::string state = view.name + "-" + lang + "-" + theme;
          // A fresh page each time: leaving through another page closes any dialog.
          ASSERT_TRUE(session_->execute(
              "window.dispatchEvent(new CustomEvent('kv:goto', { detail: 'logs' }));"
              "window.dispatchEvent(new CustomEvent('kv:goto', { detail: " +
              Json(view.target).dump() + " })); return true;"));
          if (!view.open.empty()) {
            ASSERT_TRUE(session_->wait_for(view.shown)) << state;
            if (!view.needs.empty() &&
                session_->execute("return Boolean(" + view.needs + ");") != Json(true)) {
              std::cout << "view skipped, its control is not enabled here: " << state << "\n";
              continue;
            }
            ASSERT_TRUE(session_->execute(view.open + " return true;")) << state;
          }
          EXPECT_TRUE(session_->wait_for(
              view.settled + " && document.documentElement.classList.contains('dark') === " +
              (theme == "dark" ? "true" : "false")))
              << state << "\n" << session_->output();
          EXPECT_EQ(session_->execute("return document.body.innerText.includes('[object Object]');"),
                    Json(false))
              << state;
          // The failures of commands this backend lacks are reported as notices; the toasts shown
          // are dismissed so that the picture shows the page under them (a page may post again).
          ASSERT_TRUE(session_->execute(
              "document.querySelectorAll('.kv-toast__close').forEach((b) => b.click()); return true;"));
          EXPECT_TRUE(session_->wait_for(
              "document.getAnimations().every((a) => a.playState !== 'running' || "
              "a.effect.getTiming().iterations === Infinity)"))
              << state;
          ASSERT_TRUE(session_->wait_for_paint()) << state;
          const std::filesystem::path picture =
              std::filesystem::path(KORVALEN_TEST_ARTIFACTS_DIR) / ("page-" + state + ".png");
          ASSERT_TRUE(session_->save_screenshot(picture)) << state;
          std::cout << "page screenshot: " << picture.string() << "\n";
        }
      }
    }
  }

  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<DesktopSession> session_;
};

TEST_F(DesktopWindowTest, MainWindowShowsTheEmbeddedUiUnderItsPolicy) {
  EXPECT_EQ(session_->command(verb::get, "/title"), Json("Korvalen"));
  const auto rect = session_->command(verb::get, "/window/rect");
  ASSERT_TRUE(rect);
  EXPECT_EQ((*rect)["width"], 1120);
  EXPECT_EQ((*rect)["height"], 720);

  // Violations are recorded from the start of the document; a task queued now runs after any
  // report of the load.
  const auto violations = session_->execute_async(
      "setTimeout(() => done(JSON.stringify(window.__korvalenPolicyViolations)), 0);");
  EXPECT_EQ(violations, Json("[]"));

  const auto policy = session_->execute_async(
      "fetch('/no/such/page').then((r) => done([r.headers.get('content-security-policy'), "
      "r.headers.get('content-type')]));");
  ASSERT_TRUE(policy && policy->is_array()) << session_->output();
  const std::string text = (*policy)[0].get<std::string>();
  EXPECT_NE(text.find("default-src 'self'"), std::string::npos) << text;
  EXPECT_EQ((*policy)[1], "text/html");
  if (kWebUiEmbedded) {
    // One hash per script file of the build (the entry and its chunks) and one per inline script
    // of the page (two).
    const std::size_t hashes = embedded_asset_table().global_hashes.size() + 2;
    EXPECT_GE(embedded_asset_table().global_hashes.size(), 1u);
    EXPECT_TRUE(std::regex_search(
        text, std::regex("script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}='){" +
                         std::to_string(hashes) + "}(;|$)")))
        << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("style-src 'self' 'unsafe-inline' "
                                                   "'nonce-[0-9]+'(;|$)")))
        << text;
    // The page reaches nothing but itself: commands go through the bridge.
    EXPECT_TRUE(std::regex_search(text, std::regex("connect-src 'self' ipc:(;|$)"))) << text;
    const auto nonce = session_->execute("return document.querySelector('style').nonce;");
    EXPECT_TRUE(nonce && std::regex_match(nonce->get<std::string>(), std::regex("[0-9]+")));
  }

  // The policy is in force: an inline script of no known hash is refused and reported.
  EXPECT_EQ(session_->execute("const s = document.createElement('script');"
                              "s.textContent = 'window.__inlineRan = true';"
                              "document.head.appendChild(s); return window.__inlineRan === true;"),
            Json(false));
  EXPECT_TRUE(session_->wait_for("window.__korvalenPolicyViolations.length === 1"));
}

// On a screen hardly taller than the main window's own size, the window first opens smaller:
// a desktop's title bar and panel (about 30 px each) still fit beside it, so its foot and the
// status footer stay on the screen. Its width, which fits, stays.
TEST(SmallScreenWindowTest, TheMainWindowFirstOpensSmallEnoughToFitWhole) {
  constexpr int kScreenHeight = 760;
  constexpr int kTitleBarAndPanel = 64;
  if (const auto reason = e2e_unavailable()) GTEST_SKIP() << *reason;
  VirtualDisplay display("1200x" + std::to_string(kScreenHeight) + "x24");
  if (display.display().empty()) GTEST_SKIP() << "Xvfb did not start here";
  DesktopSession session(display.display(), KORVALEN_DESKTOP_EXECUTABLE);
  ASSERT_TRUE(session.started()) << session.output();
  ASSERT_TRUE(session.wait_for("document.readyState === 'complete' && window.__korvalen"))
      << session.output();
  const auto rect = session.command(verb::get, "/window/rect");
  ASSERT_TRUE(rect);
  EXPECT_EQ((*rect)["width"], 1120);
  EXPECT_LE((*rect)["height"].get<int>() + kTitleBarAndPanel, kScreenHeight) << *rect;
  if (kWebUiEmbedded) {
    EXPECT_TRUE(session.wait_for(
        "document.querySelector('footer.kv-status') !== null && "
        "document.querySelector('footer.kv-status').getBoundingClientRect().bottom <= "
        "window.innerHeight"));
  }
}

TEST_F(DesktopWindowTest, CommandsAnswerThroughThePageBridge) {
  const std::string status = invoke("core_status", "{}");
  ASSERT_EQ(status.rfind("ok:", 0), 0u) << status;
  EXPECT_EQ(Json::parse(status.substr(3)), Json({{"state", "Stopped"}}));

  EXPECT_EQ(invoke("no_such_command", "{}"), "error:\"Command no_such_command not found\"");
  EXPECT_EQ(session_->execute_async("window.__korvalen.appVersion().then(done);"),
            Json(build_application_config().version));
}

TEST_F(DesktopWindowTest, TheSettingsCommandsAnswerAndTheLanguageReachesThePage) {
  for (const char* command :
       {"get_ui_settings", "platform_capabilities", "get_engine_config", "get_dns_settings",
        "core_mode", "lan_addresses", "autostart_status"}) {
    const std::string answer = invoke(command, "{}");
    EXPECT_EQ(answer.rfind("ok:", 0), 0u) << command << ": " << answer;
  }
  EXPECT_EQ(invoke("core_binary_info_for", R"({"engine":"mihomo"})").rfind("ok:", 0), 0u);
  // None of the engine and settings commands the page asked for at start-up was missing.
  const std::string snapshot = invoke("notification_snapshot", "{}");
  for (const char* command :
       {"get_ui_settings", "platform_capabilities", "get_engine_config", "get_dns_settings",
        "core_mode", "core_status", "lan_addresses", "autostart_status", "core_binary_info_for"}) {
    EXPECT_EQ(snapshot.find(std::string("Command ") + command + " not found"), std::string::npos)
        << snapshot;
  }

  ASSERT_EQ(invoke("set_lang", R"({"lang":"zh"})"), "ok:null");
  EXPECT_NE(invoke("get_ui_settings", "{}").find(R"("lang":"zh")"), std::string::npos);
  ASSERT_EQ(invoke("set_theme", R"({"theme":"dark"})"), "ok:null");
  if (kWebUiEmbedded) {
    EXPECT_TRUE(session_->wait_for("document.documentElement.lang === 'zh-CN' && "
                                   "document.documentElement.classList.contains('dark')"))
        << session_->output();
  }
}

// The toolbar's update entry shows an offered update only where the installation can install it:
// not for the program run from its build tree, but for the program run as an AppImage.
TEST_F(DesktopWindowTest, TheUpdateEntryShowsOnlyWhereTheInstallationCanUpdateItself) {
  if (!kWebUiEmbedded) GTEST_SKIP() << "the placeholder page has no shell";
  const std::string offered =
      R"({"version":"9.9.9","notes":null,"downloaded":false,"progress":null})";
  // The theme's listener is registered together with the update state's: once the page turned
  // dark, it has taken the offered update too.
  const std::string offer = "(window.__korvalen.__deliver('ui://theme', '\"dark\"'), "
                            "window.__korvalen.__deliver('update://state', " +
                            Json(offered).dump() +
                            "), document.documentElement.classList.contains('dark'))";
  const std::string entry = "document.querySelector('.kv-toolbar .kv-update-entry')";

  EXPECT_NE(invoke("platform_capabilities", "{}").find(R"("app_update":false)"), std::string::npos);
  ASSERT_TRUE(session_->wait_for("document.querySelector('.kv-toolbar')")) << session_->output();
  ASSERT_TRUE(session_->wait_for(offer)) << session_->output();
  ASSERT_TRUE(session_->wait_for_paint());
  EXPECT_EQ(session_->execute("return " + entry + " === null;"), Json(true));

  // As an AppImage: the file it was started from, and our executable inside its mount. The
  // stored settings switch the periodic check off, so the program asks no release server.
  session_.reset();
  const std::filesystem::path program =
      std::filesystem::weakly_canonical(KORVALEN_DESKTOP_EXECUTABLE);
  session_ = std::make_unique<DesktopSession>(
      display_->display(), KORVALEN_DESKTOP_EXECUTABLE,
      [](const std::filesystem::path& home) {
        std::ofstream(home / "Korvalen-x86_64.AppImage") << "image";
        const auto data_dir = home / "data" / "com.tamsell.korvalen";
        ASSERT_TRUE(platform::ensure_dir(data_dir));
        store::StoreSchema store = store::default_store();
        store.update.auto_check = false;
        ASSERT_TRUE(platform::write_file_atomic(data_dir / "store.json",
                                                store::serialize_store(store).value()));
      },
      std::vector<std::string>{"APPIMAGE=HOME_DIR/Korvalen-x86_64.AppImage",
                               "APPDIR=" + program.parent_path().string()});
  ASSERT_TRUE(session_->started()) << session_->output();
  ASSERT_TRUE(session_->wait_for("location.href.startsWith('kvui://app/') && "
                                 "document.readyState === 'complete' && window.__korvalen"))
      << session_->output();
  EXPECT_NE(invoke("platform_capabilities", "{}").find(R"("app_update":true)"), std::string::npos);
  ASSERT_TRUE(session_->wait_for("document.querySelector('.kv-toolbar')")) << session_->output();
  ASSERT_TRUE(session_->wait_for(offer)) << session_->output();
  EXPECT_TRUE(session_->wait_for(entry + " !== null && " + entry +
                                 ".textContent.includes('v9.9.9')"))
      << session_->output();
}

TEST_F(DesktopWindowTest, NavigationAwayFromTheAppIsRefused) {
  // A refused navigation never loads, so the driver gives up after the page-load time-out.
  ASSERT_TRUE(session_->command(verb::post, "/timeouts", {{"pageLoad", 3000}}));
  (void)session_->command(verb::post, "/url", {{"url", "about:blank"}});
  EXPECT_EQ(session_->command(verb::get, "/url"), Json("kvui://app/index.html"));
  EXPECT_EQ(session_->execute("return window.open('about:blank') === null;"), Json(true));
  // The same way leads to the app's own pages.
  (void)session_->command(verb::post, "/url", {{"url", "kvui://app/index.html?goto=settings"}});
  EXPECT_EQ(session_->command(verb::get, "/url"), Json("kvui://app/index.html?goto=settings"));
}

// The colour of the pixel at `x`, `y` of a PNG as its brightness (0 to 255), or none when the
// picture cannot be read or is smaller.
std::optional<int> brightness_at(const std::filesystem::path& png, int x, int y) {
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (picture == nullptr) return std::nullopt;
  std::optional<int> found;
  if (x < gdk_pixbuf_get_width(picture) && y < gdk_pixbuf_get_height(picture) &&
      gdk_pixbuf_get_bits_per_sample(picture) == 8) {
    const guchar* pixel = gdk_pixbuf_get_pixels(picture) + y * gdk_pixbuf_get_rowstride(picture) +
                          x * gdk_pixbuf_get_n_channels(picture);
    found = (pixel[0] * 299 + pixel[1] * 587 + pixel[2] * 114) / 1000;
  }
  g_object_unref(picture);
  return found;
}

TEST_F(DesktopWindowTest, TheShellRendersInBothLanguagesAndBothThemes) {
  if (!kWebUiEmbedded) GTEST_SKIP() << "the placeholder page has no shell";
  // The boot skeleton is gone once the first page is ready.
  ASSERT_TRUE(
      session_->wait_for("document.querySelector('.kv-primary-nav') && "
                         "!document.getElementById('kv-boot')"))
      << session_->output();
  const struct {
    std::string lang;
    std::string document_lang;
    std::string navigation;
    std::string settings;
  } languages[] = {{"en", "en", "Main navigation", "Settings"}, {"zh", "zh-CN", "主导航", "设置"}};
  // Ends on dark after light, so the stored choice is seen to follow both ways.
  for (const auto& language : languages) {
    for (const std::string theme : {"light", "dark"}) {
      const std::string state = language.lang + "-" + theme;
      deliver("ui://lang", Json(language.lang).dump());
      deliver("ui://theme", Json(theme).dump());
      const bool dark = theme == "dark";
      EXPECT_TRUE(session_->wait_for(
          "document.documentElement.lang === " + Json(language.document_lang).dump() +
          " && document.documentElement.classList.contains('dark') === " +
          (dark ? "true" : "false") +
          " && localStorage.getItem('kv-theme') === " + Json(theme).dump() +
          " && document.querySelector('.kv-primary-nav').getAttribute('aria-label') === " +
          Json(language.navigation).dump() +
          " && document.querySelector('header').innerText.includes(" +
          Json(language.settings).dump() + ")"))
          << state;
      // Drawn with glyphs of a font, not the missing-glyph box that a character no font covers
      // gets (the same box for every such character).
      EXPECT_EQ(session_->execute(
                    "const font = getComputedStyle(document.querySelector('.kv-primary-nav')).font;"
                    "const draw = (text) => { const canvas = document.createElement('canvas');"
                    "canvas.width = 96; canvas.height = 40; const pen = canvas.getContext('2d');"
                    "pen.font = font; pen.fillText(text, 4, 28); return canvas.toDataURL(); };"
                    "return draw(" +
                    Json(language.settings).dump() + ") !== draw('\\u{10FFFD}\\u{10FFFD}');"),
                Json(true))
          << state << ": no installed font has these characters";
      // What the picture shows: no transition or fade still running, and a frame drawn since.
      EXPECT_TRUE(
          session_->wait_for("document.getAnimations().every((a) => a.playState !== 'running' || "
                             "a.effect.getTiming().iterations === Infinity)"))
          << state;
      ASSERT_TRUE(session_->wait_for_paint()) << state;

      const std::filesystem::path picture =
          std::filesystem::path(KORVALEN_TEST_ARTIFACTS_DIR) / ("main-window-" + state + ".png");
      ASSERT_TRUE(session_->save_screenshot(picture)) << state;
      std::cout << "main window screenshot: " << picture.string() << "\n";
      // The page body below the header and above the status line: white in the light theme,
      // near black in the dark one.
      const auto body = brightness_at(picture, 560, 600);
      ASSERT_TRUE(body) << picture;
      if (dark) {
        EXPECT_LT(*body, 64) << picture;
      } else {
        EXPECT_GT(*body, 192) << picture;
      }
    }
  }
}

// Each page against the real backend, in both languages and themes: a command the backend does
// not have yet shows as a state of the page (never a raw error object), and nothing blocks.
TEST_F(DesktopWindowTest, ThePagesRenderInBothLanguagesAndBothThemes) {
  if (!kWebUiEmbedded) GTEST_SKIP() << "the placeholder page has no pages";
  ASSERT_TRUE(session_->wait_for("document.querySelector('.kv-primary-nav') && "
                                 "!document.getElementById('kv-boot')"))
      << session_->output();
  picture_views({
      {"home", "home", "",
       "document.querySelector('.kv-lead__title') && !document.querySelector("
       "'.kv-lead__hint')?.textContent.match(/Checking core|正在检查/)"},
      {"proxies", "proxies", "",
       "document.querySelector('.kv-nodes') && !document.querySelector("
       "'.kv-nodes__state[aria-busy=\"true\"]')"},
      {"custom-groups", "proxies",
       "document.querySelector('.kv-nodes .kv-page-head__actions button:last-child').click();",
       "document.querySelector('.kv-cg') && !document.querySelector('.kv-cg')"
       ".textContent.match(/Loading…|加载中…/)",
       "document.querySelector('.kv-nodes')"},
      {"profiles", "profiles", "", "document.querySelector('.kv-profiles')"},
      {"import", R"({"page":"profiles","control":"kv-import-profile"})", "",
       "document.querySelector('#profile-url') && !document.querySelector('.kv-caps[aria-busy]')"},
  });
}

// The settings sections and the DNS dialog, in both languages and both themes.
TEST_F(DesktopWindowTest, TheSettingsPageRendersInBothLanguagesAndBothThemes) {
  if (!kWebUiEmbedded) GTEST_SKIP() << "the placeholder page has no pages";
  ASSERT_TRUE(session_->wait_for("document.querySelector('.kv-primary-nav') && "
                                 "!document.getElementById('kv-boot')"))
      << session_->output();
  // A section has settled when its reads have answered: ready, or the retry state.
  const std::string settings_settled =
      "document.querySelector('.kv-settings') && !document.querySelector('.kv-settings .kv-spinner')";
  const std::string network = R"({"page":"settings","settingSection":"network"})";
  picture_views({
      {"settings-network", network, "", settings_settled + " && document.querySelector('#kv-dns-setting')"},
      {"settings-general", R"({"page":"settings","settingSection":"general"})", "",
       settings_settled + " && document.querySelector('.kv-settings__card')"},
      {"settings-app", R"({"page":"settings","settingSection":"app"})", "",
       settings_settled + " && document.querySelector('#kv-update-status')"},
      {"dns", network, "document.querySelector('#kv-dns-setting button').click();",
       "document.querySelector('.kv-dns') && (document.querySelector('.kv-dns:not([disabled])') || "
       "document.querySelector('.kv-dns__status'))",
       settings_settled, "!document.querySelector('#kv-dns-setting button').matches(':disabled')"},
  });
}

// The monitor pages, in both languages and both themes.
TEST_F(DesktopWindowTest, TheMonitorPagesRenderInBothLanguagesAndBothThemes) {
  if (!kWebUiEmbedded) GTEST_SKIP() << "the placeholder page has no pages";
  ASSERT_TRUE(session_->wait_for("document.querySelector('.kv-primary-nav') && "
                                 "!document.getElementById('kv-boot')"))
      << session_->output();
  picture_views({
      {"connections", "connections", "",
       "document.querySelector('.kv-conn .kv-conn__empty, .kv-conn .kv-conn__row')"},
      {"logs", "logs", "", "document.querySelector('.kv-logs__list:not([aria-busy])')"},
      {"stats", "stats", "", "document.querySelector('.kv-stats:not([aria-busy])')"},
      {"diagnostics", "diagnostics", "",
       "document.querySelector('.kv-diag .kv-state-block, .kv-diag .kv-diag__band')"},
  });
}

// Overrides, routing rules and snapshots of the configuration page, in both languages and themes.
TEST_F(DesktopWindowTest, TheConfigurationToolsRenderInBothLanguagesAndBothThemes) {
  if (!kWebUiEmbedded) GTEST_SKIP() << "the placeholder page has no pages";
  ASSERT_TRUE(session_->wait_for("document.querySelector('.kv-primary-nav') && "
                                 "!document.getElementById('kv-boot')"))
      << session_->output();
  picture_views({
      {"overrides", "profiles",
       "[...document.querySelectorAll('.kv-tabs__tab')].find((t) => t.textContent.match("
       "/Overrides|覆写/)).click();",
       "document.querySelector('.kv-ov') && (document.querySelector('.kv-ov__status, .kv-ov__columns, "
       ".kv-ov .kv-state-block'))",
       "document.querySelector('.kv-profiles')"},
      {"user-rules", R"({"page":"profiles","control":"kv-user-rule","source":"www.example.com:443"})", "",
       "document.querySelector('#kv-user-rule-value') && !document.querySelector('.kv-rules [role=status]')"},
      {"rule-sets", "profiles",
       "[...document.querySelectorAll('.kv-tabs__tab')].find((t) => t.textContent.match("
       "/Routing rules|分流规则/)).click();"
       "setTimeout(() => [...document.querySelectorAll('.kv-segmented button, [role=radio]')].find("
       "(b) => b.textContent.match(/^(Rule sets|规则集)$/))?.click(), 100);",
       "document.querySelector('.kv-rules h2')?.textContent.match(/Rule sets|规则集/) && "
       "!document.querySelector('.kv-rules [role=status]')",
       "document.querySelector('.kv-profiles')"},
      {"snapshots", R"({"page":"profiles","control":"kv-config-recovery"})", "",
       "document.querySelector('.kv-backup__item, [role=dialog] .kv-callout') && "
       "!document.querySelector('[role=dialog] [role=status]')"},
  });
}

// 1500 connections at the core reach the page as a snapshot of 1000 rows; the table renders the
// rows in view only, at every snapshot of a stream, and answers a filter at once. How long the
// snapshots took is reported, not judged: on a loaded machine it says nothing of the page (speed
// targets are the benchmarks' to check).
TEST_F(DesktopWindowTest, TheConnectionsViewStaysResponsiveWithATruncatedSnapshot) {
  if (!kWebUiEmbedded) GTEST_SKIP() << "the placeholder page has no pages";
  ASSERT_TRUE(session_->wait_for("document.querySelector('.kv-primary-nav')")) << session_->output();
  ASSERT_TRUE(session_->execute(
      "window.dispatchEvent(new CustomEvent('kv:goto', { detail: 'connections' })); return true;"));
  ASSERT_TRUE(session_->wait_for("document.querySelector('.kv-conn .kv-conn__empty')"));
  // Ten snapshots in a row, as the stream sends them, each rendered and laid out before the next.
  const auto timing = session_->execute_async(R"(
    const rows = (shift) => Array.from({ length: 1000 }, (_, i) => ({
      id: 'c' + i, host: 'host' + ((i + shift) % 1000) + '.example', rule: 'Match', chains: 'Proxy',
      up: i * 10, down: i * 20, network: 'tcp', kind: 'HTTP', process: i < 12 ? 'chrome' : 'curl',
      process_path: '', elapsed_ms: i * 1000 }));
    const started = performance.now();
    let round = 0;
    let most_rows = 0;
    const next = () => {
      if (round === 10) { done({ ms: performance.now() - started, most_rows }); return; }
      window.__korvalen.__deliver('connections://data', JSON.stringify({ rows: rows(round), upload_total: 1,
        download_total: 2, memory: 3, truncated: 1500 }));
      round += 1;
      // The render runs in a microtask; the timeout comes after it, and reading the table's
      // size makes the engine lay it out before the next snapshot.
      setTimeout(() => {
        document.querySelector('.kv-vtable').getBoundingClientRect();
        most_rows = Math.max(most_rows, document.querySelectorAll('.kv-conn__row').length);
        next();
      }, 0);
    };
    next();)");
  ASSERT_TRUE(timing && timing->is_object() && (*timing)["ms"].is_number()) << session_->output();
  std::cout << "ten 1000-row snapshots rendered in " << (*timing)["ms"].get<double>() << " ms\n";
  EXPECT_GT((*timing)["most_rows"].get<int>(), 0);
  EXPECT_LT((*timing)["most_rows"].get<int>(), 60);
  EXPECT_TRUE(session_->wait_for(
      "document.querySelector('.kv-conn__meta').textContent.match(/^1500 .*1000/)"));
  EXPECT_LT(session_->execute("return document.querySelectorAll('.kv-conn__row').length;")->get<int>(), 60);
  ASSERT_TRUE(session_->execute(
      "const input = document.querySelector('.kv-conn input[type=search]'); input.value = 'chrome';"
      "input.dispatchEvent(new Event('input', { bubbles: true })); return true;"));
  EXPECT_TRUE(session_->wait_for(
      "document.querySelector('.kv-conn__meta').textContent.match(/^1500 .*12\\)/)"));
}

// The logs view follows 100 lines a second, keeps at most 2000 of them and shows 500; paused, it
// stays where the reader left it while lines keep arriving.
TEST_F(DesktopWindowTest, TheLogsViewFollowsAndFreezes) {
  if (!kWebUiEmbedded) GTEST_SKIP() << "the placeholder page has no pages";
  ASSERT_TRUE(session_->wait_for("document.querySelector('.kv-primary-nav')")) << session_->output();
  ASSERT_TRUE(session_->execute(
      "window.dispatchEvent(new CustomEvent('kv:goto', { detail: 'logs' })); return true;"));
  ASSERT_TRUE(session_->wait_for("document.querySelector('.kv-logs__list:not([aria-busy])')"));
  // Lines arrive in batches of ten every 100 ms, as a stream of 100 lines a second would; the
  // sequences start far above whatever the cache held.
  const std::string stream = R"(
    window.__sent = window.__sent || 0;
    const send = (count) => new Promise((resolve) => {
      const tick = () => {
        const batch = Array.from({ length: 10 }, () => { window.__sent += 1;
          return { sequence: 1e9 + window.__sent, type: 'info', payload: 'follow line ' + window.__sent }; });
        window.__korvalen.__deliver('logs://data', JSON.stringify(batch));
        if ((count -= 10) > 0) setTimeout(tick, 100); else resolve();
      };
      tick();
    });
  )";
  // A burst first, so the page's limits are reached, then a second of following.
  ASSERT_TRUE(session_->execute_async(stream + R"(
    for (let i = 0; i < 25; i++) {
      const batch = Array.from({ length: 100 }, () => { window.__sent += 1;
        return { sequence: 1e9 + window.__sent, type: 'info', payload: 'follow line ' + window.__sent }; });
      window.__korvalen.__deliver('logs://data', JSON.stringify(batch));
    }
    send(100).then(() => done(true));)"));
  const std::string last_shown =
      "document.querySelector('.kv-logs__list .kv-logs__row:last-child .kv-logs__payload')?.textContent";
  EXPECT_TRUE(session_->wait_for(last_shown + " === 'follow line ' + window.__sent"));
  EXPECT_EQ(session_->execute("return document.querySelectorAll('.kv-logs__list .kv-logs__row:not(.kv-logs__head)').length;"),
            Json(500));
  EXPECT_TRUE(session_->wait_for(
      "(() => { const l = document.querySelector('.kv-logs__list'); "
      "return l.scrollHeight - l.scrollTop - l.clientHeight < 2; })()"));

  // Paused: the reader scrolls up; new lines arrive but the view does not move.
  ASSERT_TRUE(session_->execute(
      "[...document.querySelectorAll('.kv-logs__actions button')].find((b) => "
      "b.textContent.match(/Pause following|暂停跟随/)).click();"
      "document.querySelector('.kv-logs__list').scrollTop = 400; return true;"));
  ASSERT_TRUE(session_->wait_for("document.querySelector('.kv-logs__list').scrollTop === 400"));
  ASSERT_TRUE(session_->execute_async(stream + "send(50).then(() => done(true));"));
  EXPECT_TRUE(session_->wait_for(last_shown + " === 'follow line ' + window.__sent"));
  EXPECT_EQ(session_->execute("return document.querySelector('.kv-logs__list').scrollTop;"), Json(400));

  // Following again goes to the newest line.
  ASSERT_TRUE(session_->execute(
      "[...document.querySelectorAll('.kv-logs__actions button')].find((b) => "
      "b.textContent.match(/Follow latest|跟随最新/)).click(); return true;"));
  EXPECT_TRUE(session_->wait_for(
      "(() => { const l = document.querySelector('.kv-logs__list'); "
      "return l.scrollHeight - l.scrollTop - l.clientHeight < 2; })()"));
}

// A setting changed on the page is stored by the backend and shown again after a restart.
TEST_F(DesktopWindowTest, ASettingChangedOnThePageSurvivesARestart) {
  if (!kWebUiEmbedded) GTEST_SKIP() << "the placeholder page has no pages";
  const std::string general = R"({"page":"settings","settingSection":"general"})";
  const auto open_general = [&] {
    return session_->wait_for("document.querySelector('.kv-primary-nav')") &&
           session_->execute("window.dispatchEvent(new CustomEvent('kv:goto', { detail: " +
                             Json(general).dump() + " })); return true;") &&
           session_->wait_for("document.querySelector('.kv-settings') && "
                              "!document.querySelector('.kv-settings .kv-spinner')");
  };
  ASSERT_TRUE(open_general()) << session_->output();
  if (session_->execute("return Boolean(document.querySelector('.kv-settings__fields').disabled);") ==
      Json(true)) {
    GTEST_SKIP() << "the general section cannot load all its settings in this build";
  }
  const std::string lightweight =
      "[...document.querySelectorAll('.kv-setting-row')].find((r) => "
      "r.textContent.match(/Lightweight mode|轻量模式/)).querySelector('[role=switch]')";
  ASSERT_EQ(session_->execute("return " + lightweight + ".getAttribute('aria-checked');"), Json("false"));
  ASSERT_TRUE(session_->execute(lightweight + ".click(); return true;"));
  ASSERT_TRUE(session_->wait_for(lightweight + ".getAttribute('aria-checked') === 'true' && "
                                 "!document.querySelector('.kv-settings__fields').disabled"));
  EXPECT_NE(invoke("get_ui_settings", "{}").find(R"("lightweight_close":true)"), std::string::npos);

  // The second start gets a copy of the first one's stored settings.
  TempDir saved;
  for (const char* dir : {"data", "config"}) {
    std::filesystem::copy(session_->home() / dir, saved.path() / dir,
                          std::filesystem::copy_options::recursive);
  }
  session_.reset();
  std::filesystem::remove(saved.path() / "data" / "com.tamsell.korvalen" / "app.pid");
  session_ = std::make_unique<DesktopSession>(
      display_->display(), KORVALEN_DESKTOP_EXECUTABLE, [&](const std::filesystem::path& home) {
        for (const char* dir : {"data", "config"}) {
          std::filesystem::remove_all(home / dir);
          std::filesystem::copy(saved.path() / dir, home / dir, std::filesystem::copy_options::recursive);
        }
      });
  ASSERT_TRUE(session_->started()) << session_->output();
  ASSERT_TRUE(open_general()) << session_->output();
  EXPECT_TRUE(session_->wait_for(lightweight + ".getAttribute('aria-checked') === 'true'"))
      << session_->output();
}

TEST_F(DesktopWindowTest, ThePumpSendsTheSnapshotToTheReadyMainWindow) {
  // The test's own sink in place of the page's (the bridge has one), once the app has taken
  // its own; the snapshot call makes the window ready.
  if (kWebUiEmbedded) {
    ASSERT_TRUE(session_->wait_for("document.querySelector('.kv-primary-nav')"))
        << session_->output();
  }
  ASSERT_TRUE(
      session_->execute("window.__events = []; window.__korvalen.subscribe((event, payload) => "
                        "window.__events.push([event, payload])); return true;"));
  ASSERT_EQ(invoke("notification_snapshot", "{}").rfind("ok:", 0), 0u);
  const std::string published =
      invoke("notification_publish",
             Json({{"notice", {{"kind", "warning"}, {"code", "e2e.pump"}, {"source", "e2e-pump"}}}})
                 .dump());
  ASSERT_EQ(published.rfind("ok:", 0), 0u) << published;
  const std::string id = Json::parse(published.substr(3)).get<std::string>();
  EXPECT_TRUE(session_->wait_for(
      "window.__events.some(([event, payload]) => event === 'app://notifications' && "
      "JSON.parse(payload).history.some((notice) => notice.id === " +
      Json(id).dump() + "))"))
      << session_->output();
}

TEST_F(DesktopWindowTest, APublishedNoticeReachesTheToastsAndTheHistory) {
  if (!kWebUiEmbedded) GTEST_SKIP() << "the placeholder page has no toasts";
  ASSERT_TRUE(session_->wait_for("document.querySelector('.kv-bell')")) << session_->output();
  // The page asks for its snapshot once and then follows "app://notifications" alone, so the
  // toast can only come from the pump's event.
  const std::string published =
      invoke("notification_publish", Json({{"notice",
                                            {{"kind", "error"},
                                             {"code", "e2e.check"},
                                             {"source", "e2e"},
                                             {"title", "Pump notice 7"}}}})
                                         .dump());
  ASSERT_EQ(published.rfind("ok:", 0), 0u) << published;
  const std::string id = Json::parse(published.substr(3)).get<std::string>();
  EXPECT_EQ(id.size(), 36u);

  EXPECT_TRUE(
      session_->wait_for("[...document.querySelectorAll('.kv-toast')].some((t) => "
                         "t.textContent.includes('Pump notice 7'))"))
      << session_->output();
  ASSERT_TRUE(session_->execute("document.querySelector('.kv-bell').click(); return true;"));
  EXPECT_TRUE(
      session_->wait_for("document.querySelector('.kv-history') && "
                         "document.querySelector('.kv-history').textContent.includes("
                         "'Pump notice 7')"));

  // A dismissed notice leaves the toast stack and stays in the history.
  EXPECT_EQ(invoke("notification_dismiss", Json({{"id", id}}).dump()), "ok:null");
  EXPECT_TRUE(
      session_->wait_for("![...document.querySelectorAll('.kv-toast')].some((t) => "
                         "t.textContent.includes('Pump notice 7'))"));
  EXPECT_TRUE(session_->wait_for(
      "document.querySelector('.kv-history').textContent.includes('Pump notice 7')"));
}

TEST_F(DesktopWindowTest, SigtermEndsTheProgramAndRemovesItsPidFile) {
  const auto pid_file = session_->data_dir() / "app.pid";
  const auto pid = platform::parse_pid_file(read_text(pid_file));
  ASSERT_TRUE(pid) << "no app.pid: " << session_->output();
  const auto proc = std::filesystem::path("/proc") / std::to_string(*pid);
  ASSERT_TRUE(std::filesystem::exists(proc));

  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGTERM), 0);
  const auto deadline = deadline_from_now();
  while (std::filesystem::exists(proc) && std::chrono::steady_clock::now() < deadline) {
    const std::string stat = read_text(proc / "stat");
    if (stat.find(") Z") != std::string::npos) break;  // ended, not yet reaped by the driver
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(std::filesystem::exists(pid_file));
  EXPECT_FALSE(std::filesystem::exists(session_->data_dir() / "panic.log"));
  EXPECT_EQ(session_->output().find("Sanitizer"), std::string::npos) << session_->output();
}

}  // namespace
}  // namespace korvalen::desktop::testing
