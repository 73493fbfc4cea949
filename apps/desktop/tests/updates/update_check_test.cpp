// The update check, download and installation against a loopback release server: manifests and
// packages signed with a key made for the test.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "../engine/engine_test_support.h"
#include "../support/private_gnome.h"
#include "../support/recording_shell.h"
#include "../support/shell_test_support.h"
#include "../sysproxy/fake_proxy_settings.h"
#include "app/app_state.h"
#include "korvalen/platform/proxy_settings.h"
#include "korvalen/store/message_language.h"
#include "korvalen/store/store_persistence.h"
#include "notifications/notice_store.h"
#include "signing_key.h"
#include "sysproxy/sysproxy_manager.h"
#include "sysproxy/takeover.h"
#include "sysproxy/takeover_steps.h"
#include "updates/update_check.h"
#include "updates/update_install.h"
#include "updates/update_state.h"

namespace korvalen::desktop {
namespace {

using namespace std::chrono_literals;
using platform::testing::LoopbackServer;
using platform::testing::Request;
using platform::testing::Response;

constexpr const char* kRunning = "0.15.8";

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::set_message_language("en");
    app_->manage(shell_.channel());
    app_->manage(std::make_shared<Notifications>());
    slots_->settings.manifest_url = server_.url("/latest.json");
    slots_->settings.public_key = key_.public_key_config();
    slots_->settings.current_version = kRunning;
    slots_->check_timeout = 2s;
    slots_->progress_interval = 0ms;
    app_->manage(slots_);
    package_ = std::string("\x7f" "ELF", 4) + std::string(3'000'000, 'p');
    serve(manifest("0.16.0", key_.sign(package_, "timestamp:1 version:0.16.0")));
  }
  void TearDown() override { store::set_message_language(""); }

  std::string manifest(const std::string& version, const std::string& signature) {
    return R"({"version":")" + version + R"(","notes":"Fixes","pub_date":"2026-12-01",)" +
           R"("platforms":{"windows-x86_64":{"url":"x","signature":"y"},"linux-x86_64":)" +
           R"({"url":")" + server_.url("/korvalen.AppImage") + R"(","signature":")" + signature +
           R"("}}})";
  }
  void serve(std::string manifest_body, int package_status = 200) {
    server_.set_handler([this, manifest_body, package_status](const Request& request) {
      if (request.target == "/latest.json") return Response::text(200, manifest_body);
      if (package_status != 200) return Response::text(package_status, "gone");
      return Response::text(200, package_);
    });
  }
  std::vector<std::string> state_events() {
    testing::drain_main_context();
    return shell_.payloads("main", "update://state");
  }
  std::optional<Notice> notice(std::string_view source) {
    const auto store = app_->state<Notifications>()->store.lock();
    for (const Notice& notice : store->records) {
      if (notice.source == source) return notice;
    }
    return std::nullopt;
  }

  testing::SigningKey key_;
  LoopbackServer server_;
  testing::RecordingShell shell_;
  std::shared_ptr<App> app_ = std::make_shared<App>();
  std::shared_ptr<UpdateSlots> slots_ = std::make_shared<UpdateSlots>();
  std::string package_;
};

TEST_F(UpdateTest, AManifestThatNeverAnswersTimesOutAndChangesNothing) {
  server_.set_handler([](const Request&) { return Response::never_answer(); });
  slots_->check_timeout = 300ms;
  const auto started = std::chrono::steady_clock::now();
  const auto checked = check_for_update(*app_, false, false);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "UPDATE_CHECK_TIMEOUT");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(slots_->pending.lock()->has_value());
  EXPECT_EQ(current_update_state(*app_), std::nullopt);
  EXPECT_TRUE(state_events().empty());
}

TEST_F(UpdateTest, ANewerReleaseIsOfferedAndTheSameOrAnOlderOneIsNot) {
  const auto found = check_for_update(*app_, false, true);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, "0.16.0");
  EXPECT_EQ(current_update_state(*app_), (UpdateState{"0.16.0", "Fixes", false, std::nullopt}));
  EXPECT_EQ(state_events().back(),
            R"({"version":"0.16.0","notes":"Fixes","downloaded":false,"progress":null})");
  const auto available = notice("update-available");
  ASSERT_TRUE(available);
  EXPECT_EQ(available->code, "update.available");
  EXPECT_EQ(available->description, "v0.16.0");

  for (const char* version : {kRunning, "0.15.7", "0.15.8-rc.1"}) {
    serve(manifest(version, key_.sign(package_, std::string("version:") + version)));
    const auto none = check_for_update(*app_, false, false);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, std::nullopt) << version;
    EXPECT_EQ(state_events().back(), "null");
    EXPECT_EQ(slots_->pending.lock()->value().release.version, "0.16.0") << "the slot stays";
  }
  serve(R"({"version":"1.0.0","platforms":{}})");
  EXPECT_EQ(check_for_update(*app_, false, false).error(),
            "manifest: no release for platform linux-x86_64");
}

TEST_F(UpdateTest, TheDownloadReportsProgressAndKeepsTheVerifiedPackage) {
  ASSERT_TRUE(check_for_update(*app_, false, false));
  ASSERT_TRUE(download_pending_update(*app_));
  EXPECT_EQ(**slots_->package.lock(), package_);
  const auto events = state_events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 2].rfind(R"({"version":"0.16.0","notes":"Fixes","downloaded":false,"progress":[)", 0),
            0u)
      << events[events.size() - 2];
  EXPECT_NE(events[events.size() - 2].find(",3000004]}"), std::string::npos)
      << "the announced total: " << events[events.size() - 2];
  EXPECT_EQ(events.back(),
            R"({"version":"0.16.0","notes":"Fixes","downloaded":true,"progress":null})");
  const auto ready = notice("update-download");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->code, "update.ready");
  EXPECT_EQ(ready->kind, NoticeKind::Success);
}

TEST_F(UpdateTest, ProgressGoesOutAtMostOncePerInterval) {
  slots_->progress_interval = std::chrono::hours(1);
  ASSERT_TRUE(check_for_update(*app_, false, false));
  const std::size_t before = state_events().size();
  ASSERT_TRUE(download_pending_update(*app_));
  // The first block's progress, then the finished state: not one event per block.
  EXPECT_EQ(state_events().size(), before + 2);
}

TEST_F(UpdateTest, RefusedDownloadsKeepTheEarlierPackageAndSayWhy) {
  const std::string tampered_note = "signature verification failed";
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"404", [&] { serve(manifest("0.16.0", key_.sign(package_, "version:0.16.0")), 404); },
       "Download request failed with status: 404 Not Found"},
      {"tampered",
       [&] {
         serve(manifest("0.16.0", key_.sign(package_ + "x", "version:0.16.0")));
       },
       tampered_note},
      {"another key",
       [&] {
         const testing::SigningKey other;
         serve(manifest("0.16.0", other.sign(package_, "version:0.16.0")));
       },
       ""},
      {"signed for an older version",
       [&] { serve(manifest("0.16.0", key_.sign(package_, "version:0.15.0"))); },
       "signed release does not name version 0.16.0"},
      {"too large",
       [&] { slots_->settings.max_package_bytes = 1'000'000; },
       "package is larger than 1000000 bytes"},
  };
  ASSERT_TRUE(check_for_update(*app_, false, false));
  ASSERT_TRUE(download_pending_update(*app_));
  const auto first_package = *slots_->package.lock();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ASSERT_TRUE(check_for_update(*app_, false, false));
    const auto failed = download_pending_update(*app_);
    ASSERT_FALSE(failed);
    if (c.error.empty()) {
      EXPECT_NE(failed.error().find(", not with the update key "), std::string::npos)
          << failed.error();
    } else {
      EXPECT_EQ(failed.error(), c.error);
    }
    EXPECT_EQ(*slots_->package.lock(), first_package);
    const auto shown = notice("update-download");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->code, "update.failed");
    EXPECT_EQ(shown->details, failed.error());
    EXPECT_EQ(current_update_state(*app_)->progress, std::nullopt);
    EXPECT_FALSE(slots_->downloading.load());
  }
}

TEST_F(UpdateTest, NothingPendingFailsTheDownloadWithTheNotice) {
  const auto failed = download_pending_update(*app_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No pending update to download");
  EXPECT_EQ(notice("update-download")->details, "No pending update to download");
}

// The installation gives the system proxy back before anything else happens; an installation
// that cannot end the process answers its text and leaves the program running.
TEST_F(UpdateTest, InstallGivesTheTakeoverBackFirstAndAnswersWhenItCannotInstall) {
  testing::TempDir dir;
  auto settings = std::make_shared<testing::FakeProxySettings>();
  const platform::ProxyConfig users{3, "http=proxy.corp:3128;https=proxy.corp:3128", "", "", {}};
  settings->services["GNOME"] = users;
  AppStateParts parts;
  parts.data_dir = dir.path();
  parts.store.handle.path = dir.path() / "store.json";
  parts.store.handle.store = store::default_store();
  parts.sysproxy = std::make_shared<SysProxyManager>(dir.path() / "sysproxy-journal.json",
                                                     std::vector<std::string>{}, settings);
  app_->manage(std::make_shared<AppState>(*app_, std::move(parts)));
  register_takeover_steps(*app_);
  AppState& state = *app_->state<AppState>();
  ASSERT_TRUE(enable_system_proxy(*state.sysproxy, 7897));

  EXPECT_EQ(update_install(*app_).error(), "Update has not been downloaded yet");
  ASSERT_TRUE(check_for_update(*app_, false, false));
  ASSERT_TRUE(download_pending_update(*app_));
  EXPECT_EQ(state.sysproxy->current_port(), 7897) << "refusals touch nothing";

  ::unsetenv("APPIMAGE");
  const auto installed = update_install(*app_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(),
            "this installation is managed by the system's package manager; install the update "
            "with it");
  EXPECT_EQ(settings->services["GNOME"], users) << "the user's proxy is back";
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sysproxy-journal.json"));
  EXPECT_EQ(state.sysproxy->current_port(), std::nullopt) << "not taken over again";
  EXPECT_EQ(state.exit_state.load(), ExitState::Idle);
  EXPECT_FALSE(state.sysproxy->exiting.load());

  state.exit_state.store(ExitState::Preparing);
  EXPECT_EQ(update_install(*app_).error(), "Application is already preparing to exit");
  EXPECT_EQ(state.exit_state.load(), ExitState::Preparing);
}

// The AppImage form, in a child process: the verified package replaces the running AppImage
// (executable), the before-exit hook runs first, and the new program takes the process over.
TEST(UpdateInstallDeathTest, AnAppImageIsReplacedAndStartedInPlace) {
  // The child must see this test's files and key: forked as it is, not started afresh.
  GTEST_FLAG_SET(death_test_style, "fast");
  testing::TempDir dir;
  const testing::SigningKey key;
  const std::string package = testing::read_text("/bin/true");
  const std::filesystem::path appimage = dir.path() / "Korvalen.AppImage";
  testing::write_file(appimage, "old program");
  UpdateHandle update;
  update.settings.public_key = key.public_key_config();
  update.release = {"0.16.0", std::nullopt, "https://x/", key.sign(package, "version:0.16.0")};
  const std::filesystem::path marker = dir.path() / "cleaned-up";
  update.before_exit = [&] { testing::write_file(marker, "yes"); };
  EXPECT_EXIT(
      {
        ::setenv("APPIMAGE", appimage.c_str(), 1);
        (void)install_update_package(update, package);
        std::_Exit(9);  // reached only when the new program did not take over
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(testing::read_text(appimage) == package) << "the AppImage holds the package";
  EXPECT_EQ(std::filesystem::status(appimage).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::owner_exec);
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the hook ran before the switch";

  // A package signed for another version is refused before anything is touched.
  update.release.signature = key.sign(package, "version:0.15.0");
  std::filesystem::remove(marker);
  EXPECT_EQ(install_update_package(update, package).error(),
            "signed release does not name version 0.16.0");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Takes GNOME's proxy over and installs `package` in place of `appimage`; the before-exit hook
// writes what GNOME shows at that moment to `seen`. Returns only when the installer did not take
// the process over.
int install_over_gnome_takeover(const std::filesystem::path& dir, const testing::SigningKey& key,
                                const std::string& package, const std::string& users,
                                const std::filesystem::path& seen) {
  testing::use_private_gnome_settings(dir / "home");
  ::setenv("APPIMAGE", (dir / "Korvalen.AppImage").c_str(), 1);
  const auto settings = platform::desktop_proxy_settings();
  if (!settings->write("GNOME", {3, users, "", "", {}})) return 2;
  auto app = std::make_shared<App>();
  AppStateParts parts;
  parts.data_dir = dir;
  parts.store.handle.path = dir / "store.json";
  parts.store.handle.store = store::default_store();
  parts.sysproxy = std::make_shared<SysProxyManager>(dir / "sysproxy-journal.json",
                                                     std::vector<std::string>{}, settings);
  app->manage(std::make_shared<AppState>(*app, std::move(parts)));
  if (!enable_system_proxy(*app->state<AppState>()->sysproxy, 7897)) return 3;
  auto slots = std::make_shared<UpdateSlots>();
  UpdateHandle update;
  update.settings.public_key = key.public_key_config();
  update.release = {"0.16.0", std::nullopt, "https://x/", key.sign(package, "version:0.16.0")};
  update.before_exit = [&] {
    const auto now = settings->read("GNOME");
    testing::write_file(seen, now ? now->server : "unreadable");
  };
  *slots->pending.lock() = update;
  *slots->package.lock() = std::make_shared<const std::string>(package);
  app->manage(slots);
  (void)update_install(*app);
  return 9;
}

// On GNOME's own settings (a private keyfile backend, in a forked child as the environment is
// the process's): an installation gives the taken-over proxy back before the installer runs,
// exactly as a quit does.
TEST(UpdateInstallDeathTest, TheGnomeProxyIsBackBeforeTheInstallerRuns) {
  GTEST_FLAG_SET(death_test_style, "fast");
  testing::TempDir dir;
  const testing::SigningKey key;
  const std::string package = testing::read_text("/bin/true");
  testing::write_file(dir.path() / "Korvalen.AppImage", "old program");
  const std::filesystem::path seen = dir.path() / "seen-by-installer";
  const std::string users = "http=proxy.corp.example:3128;https=proxy.corp.example:3128";
  EXPECT_EXIT(std::_Exit(install_over_gnome_takeover(dir.path(), key, package, users, seen)),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(testing::read_text(seen), users);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sysproxy-journal.json"));
}

}  // namespace
}  // namespace korvalen::desktop
