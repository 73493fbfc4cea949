// The update check, download and installation against a loopback release server: manifests and
// packages signed with a key made for the test.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "../../../../libs/korvalen-platform/tests/support/scoped_env.h"
#include "../engine/engine_test_support.h"
#include "../support/private_gnome.h"
#include "../support/recording_shell.h"
#include "../support/shell_test_support.h"
#include "../sysproxy/fake_proxy_settings.h"
#include "dpkg_database.h"
#include "app/app_state.h"
#include "korvalen/platform/process_inspect.h"
#include "korvalen/platform/proxy_settings.h"
#include "korvalen/store/message_language.h"
#include "korvalen/store/store_persistence.h"
#include "lifecycle/exit_flow.h"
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

// The version the tests claim to run. The default manifest offers 0.16.0, which is newer.
constexpr const char* kRunning = "0.15.8";

// Joins an App with a recording shell, a notice store and update slots to a loopback server that
// plays the release host. After SetUp a check finds 0.16.0 and its package verifies, so a test
// needs to change only the one thing it is about, through slots_ or by calling serve again.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare whole message texts, so the language is fixed here and reset in TearDown.
    store::set_message_language("en");
    app_->manage(shell_.channel());
    app_->manage(std::make_shared<Notifications>());
    slots_->settings.manifest_url = server_.url("/latest.json");
    slots_->settings.public_key = key_.public_key_config();
    slots_->settings.current_version = kRunning;
    slots_->check_timeout = 2s;
    // With no minimum gap, progress events are not held back and a test can look at them.
    slots_->progress_interval = 0ms;
    // The App and the fixture share this object, so settings changed later through slots_ take
    // effect in the next call.
    app_->manage(slots_);
    // Run as an AppImage unless a test says otherwise: an installation that can update itself.
    testing::write_file(image_dir_.path() / "Korvalen.AppImage", "old program");
    appimage_.emplace("APPIMAGE", (image_dir_.path() / "Korvalen.AppImage").string());
    // APPDIR names the directory of this test's own executable, which makes the running program
    // appear to lie inside the AppImage's mount.
    appdir_.emplace("APPDIR", platform::current_executable_path().value().parent_path().string());
    // The literal is split because E is a hex digit: written in one piece, the escape would
    // swallow it. The package is 4 + 3,000,000 = 3,000,004 bytes, the total that the progress test
    // expects.
    package_ = std::string("\x7f" "ELF", 4) + std::string(3'000'000, 'p');
    // The signature covers package_ as it is now, so a test that changes package_ must sign and
    // serve again.
    serve(manifest("0.16.0", key_.sign(package_, "timestamp:1 version:0.16.0")));
  }
  void TearDown() override { store::set_message_language(""); }

  // Both roads' entries, each with the one signature given; `entries` leaves some out.
  std::string manifest(const std::string& version, const std::string& signature,
                       const std::vector<std::string>& entries = {"linux-x86_64-appimage",
                                                                  "linux-x86_64-deb"}) {
    // The Windows entry is there in each manifest, which lets every added entry begin with a comma
    // and keeps the platforms object non-empty when entries is empty.
    std::string platforms = R"("windows-x86_64":{"url":"x","signature":"y"})";
    for (const std::string& entry : entries) {
      // serve answers both paths with the same bytes, so only the requested path shows which entry
      // was used.
      const char* file = entry.ends_with("-deb") ? "/korvalen.deb" : "/korvalen.AppImage";
      platforms += R"(,")" + entry + R"(":{"url":")" + server_.url(file) + R"(","signature":")" +
                   signature + R"("})";
    }
    return R"({"version":")" + version + R"(","notes":"Fixes","pub_date":"2026-12-01",)" +
           R"("platforms":{)" + platforms + "}}";
  }
  void serve(std::string manifest_body, int package_status = 200) {
    // manifest_body is copied into the handler, but package_ is read through this when a request
    // arrives. A package_status other than 200 affects the package only: the manifest is still
    // answered with 200, so a check succeeds and the download fails.
    server_.set_handler([this, manifest_body, package_status](const Request& request) {
      {
        // Requests are recorded here while a test may be reading through targets(), hence the
        // lock. Its block ends before the response is built, so it is not held while the package
        // is copied.
        const std::lock_guard lock(targets_lock_);
        targets_.push_back(request.target);
      }
      if (request.target == "/latest.json") return Response::text(200, manifest_body);
      if (package_status != 200) return Response::text(package_status, "gone");
      return Response::text(200, package_);
    });
  }
  std::vector<std::string> targets() {
    const std::lock_guard lock(targets_lock_);
    return targets_;
  }
  std::vector<std::string> state_events() {
    // Draining the main context first delivers events that are still queued there; without it a
    // test could count too few.
    testing::drain_main_context();
    return shell_.payloads("main", "update://state");
  }
  std::vector<std::string> sysproxy_events() {
    testing::drain_main_context();
    return shell_.payloads("main", "sysproxy://status");
  }
  std::optional<Notice> notice(std::string_view source) {
    // Returns a copy of the first record with this source, so the caller can use it after the lock
    // is gone.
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
  std::mutex targets_lock_;
  std::vector<std::string> targets_;  // every request's target, in order
  testing::TempDir image_dir_;
  std::optional<platform::testing::ScopedEnv> appimage_;
  std::optional<platform::testing::ScopedEnv> appdir_;
};

TEST_F(UpdateTest, AManifestThatNeverAnswersTimesOutAndChangesNothing) {
  server_.set_handler([](const Request&) { return Response::never_answer(); });
  // Shorter than the fixture's 2 seconds to keep the test quick. The 5 second bound below is loose
  // on purpose, so that a slow machine does not fail it.
  slots_->check_timeout = 300ms;
  const auto started = std::chrono::steady_clock::now();
  const auto checked = check_for_update(*app_, false, false);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "UPDATE_CHECK_TIMEOUT");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // A check that timed out leaves no trace: no pending release, no state and no event for the
  // window.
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

  // The same version, a lower patch and a pre-release of the running version: 0.15.8-rc.1 ranks
  // below 0.15.8. Each is a successful check without a result, not an error.
  for (const char* version : {kRunning, "0.15.7", "0.15.8-rc.1"}) {
    serve(manifest(version, key_.sign(package_, std::string("version:") + version)));
    const auto none = check_for_update(*app_, false, false);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, std::nullopt) << version;
    EXPECT_EQ(state_events().back(), "null");
    EXPECT_EQ(slots_->pending.lock()->value().release.version, "0.16.0") << "the slot stays";
  }
  // The version is newer but there is no entry for this platform, which must be reported as an
  // error and not as "no update".
  serve(R"({"version":"1.0.0","platforms":{}})");
  EXPECT_EQ(check_for_update(*app_, false, false).error(),
            "manifest: no release for platform linux-x86_64-appimage");
}

TEST_F(UpdateTest, TheDownloadReportsProgressAndKeepsTheVerifiedPackage) {
  ASSERT_TRUE(check_for_update(*app_, false, false));
  ASSERT_TRUE(download_pending_update(*app_));
  // The first star reaches the shared pointer under the lock, the second the package bytes.
  EXPECT_EQ(**slots_->package.lock(), package_);
  const auto events = state_events();
  // At least three events: the offer from the check, one or more progress events, and the finished
  // state. The last two positions are the ones examined, because the number of progress events
  // between them is not fixed.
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
  // An hour never passes within the test, so only the first progress event can get through.
  slots_->progress_interval = std::chrono::hours(1);
  ASSERT_TRUE(check_for_update(*app_, false, false));
  // Counted after the check, so that the offer's own events stay out of the sum.
  const std::size_t before = state_events().size();
  ASSERT_TRUE(download_pending_update(*app_));
  // The first block's progress, then the finished state: not one event per block.
  EXPECT_EQ(state_events().size(), before + 2);
}

TEST_F(UpdateTest, RefusedDownloadsKeepTheEarlierPackageAndSayWhy) {
  const std::string tampered_note = "signature verification failed";
  // The cases share one fixture and what a case arranges stays in force for the next. An empty
  // error marks the foreign key case, whose text contains key ids that differ on every run and is
  // therefore searched for a fixed part.
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"404", [&] { serve(manifest("0.16.0", key_.sign(package_, "version:0.16.0")), 404); },
       "Download request failed with status: 404 Not Found"},
      {"tampered",
       [&] {
         // Signed over one byte more than the server delivers, so the signature is well formed and
         // made with the right key but does not fit the bytes.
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
  // This copies the shared pointer, so the comparison in the loop asks for the very same package
  // object and not just equal bytes.
  const auto first_package = *slots_->package.lock();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // A new check is needed in each round: it puts the newly served signature into the pending
    // slot, from which the download works.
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
    // A failed download must clear the progress and release the downloading flag; the next round
    // depends on being able to start another one.
    EXPECT_EQ(current_update_state(*app_)->progress, std::nullopt);
    EXPECT_FALSE(slots_->downloading.load());
  }
}

TEST_F(UpdateTest, NothingPendingFailsTheDownloadWithTheNotice) {
  // No check has run, so the pending slot is empty. The failure goes both to the caller and into a
  // notice.
  const auto failed = download_pending_update(*app_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No pending update to download");
  EXPECT_EQ(notice("update-download")->details, "No pending update to download");
}

// An installation whose package the desktop opens with its package installer (the Debian road):
// dpkg (a database of the test's own) lists this test's executable among the files of the
// "korvalen" package, and stub programs on PATH stand in for the opener (it keeps a copy of what
// it was handed) and a graphical installer.
class UpdateInstallTest : public UpdateTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because it manages slots_ and sets the AppImage variables, which
    // are changed and dropped further down.
    UpdateTest::SetUp();
    // The user's own proxy has to be in place before the takeover at the end of SetUp, since that
    // is the value to be given back.
    settings_->services["GNOME"] = users_;
    AppStateParts parts;
    parts.data_dir = dir_.path();
    parts.store.handle.path = dir_.path() / "store.json";
    parts.store.handle.store = store::default_store();
    parts.sysproxy = std::make_shared<SysProxyManager>(dir_.path() / "sysproxy-journal.json",
                                                       std::vector<std::string>{}, settings_);
    app_->manage(std::make_shared<AppState>(*app_, std::move(parts)));
    register_takeover_steps(*app_);
    register_exit_flow_hooks(*app_);
    slots_->dpkg_admin_dir = dir_.path() / "dpkg";
    // The database starts empty and the variables are dropped next, so the installation is neither
    // an AppImage nor a Debian package until a test calls list_as_debian_package or sets the
    // variables again.
    testing::empty_dpkg_database(slots_->dpkg_admin_dir);
    std::filesystem::create_directories(dir_.path() / "bin");
    appimage_.reset();
    appdir_.reset();
    installer("gnome-software", 0);
    // The desktop's opener must not be what gets the package: record it if it is ever run.
    stub("xdg-open", "touch \"" + (dir_.path() / "xdg-open-ran").string() + "\"");
    // The stub directory comes first so that stubs hide real programs of the same name. The system
    // directories must follow, because the stubs themselves call cp, grep and touch.
    path_.emplace("PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin");
    // Each test begins with the system proxy taken over on port 7897, which makes a give-back, or
    // its absence, visible.
    ASSERT_TRUE(enable_system_proxy(sysproxy(), 7897));
  }

  AppState& state() { return *app_->state<AppState>(); }
  SysProxyManager& sysproxy() { return *state().sysproxy; }

  void stub(const std::string& name, const std::string& body) {
    const auto path = dir_.path() / "bin" / name;
    // The shebang line and the execute permission set next are both needed for the stub to be
    // started like a real program.
    testing::write_file(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  // A graphical installer `name` that keeps a copy of the package it was handed (its last
  // argument, or the value of --local-filename=), writes down its arguments and whether it may
  // gain privileges, then ends with `code`.
  void installer(const std::string& name, int code) {
    const std::string dir = dir_.path().string();
    // The empty loop leaves the last argument in $last, and the expansion strips the option name
    // if it is there: --local-filename=/d/a.deb becomes /d/a.deb. The path is written down only if
    // the copy succeeded. grep reads its own status file, and NoNewPrivs is inherited, so the line
    // also tells what the installer was allowed.
    stub(name, "for last; do :; done\npackage=\"${last#--local-filename=}\"\n"
               "cp \"$package\" \"" + opened().string() + "\" && printf '%s' \"$package\" > \"" +
                   dir + "/opened-path\"\n"
               "printf '%s\\n' \"" + name + "\" \"$@\" > \"" + dir + "/installer-arguments\"\n"
               "grep NoNewPrivs /proc/self/status > \"" + dir + "/installer-privileges\"\n"
               "exit " + std::to_string(code));
  }
  std::filesystem::path opened() const { return dir_.path() / "opened.deb"; }
  std::string installer_arguments() {
    return testing::read_text(dir_.path() / "installer-arguments");
  }
  void list_as_debian_package() {
    // The executable's real path in the file list is what ties the running program to the package;
    // the other entries are its usual parent directories.
    testing::install_in_dpkg_database(
        slots_->dpkg_admin_dir,
        "/.\n/usr\n/usr/bin\n" + platform::current_executable_path().value().string() + "\n");
  }
  // A package of `bytes`, offered, downloaded and verified.
  void download(std::string bytes) {
    // package_ has to change first, because both the signature and the server use it. A failed
    // ASSERT in this helper leaves the helper only, not the test that called it.
    package_ = std::move(bytes);
    serve(manifest("0.16.0", key_.sign(package_, "version:0.16.0")));
    ASSERT_TRUE(check_for_update(*app_, false, false));
    ASSERT_TRUE(download_pending_update(*app_));
  }
  // Any difference from the user's settings counts as taken over, so false means that they were
  // restored exactly.
  bool taken_over() { return settings_->services["GNOME"] != users_; }
  std::vector<std::optional<int>> exit_requests() {
    testing::drain_main_context();
    return shell_.exit_requests;
  }

  testing::TempDir dir_;
  std::shared_ptr<testing::FakeProxySettings> settings_ =
      std::make_shared<testing::FakeProxySettings>();
  const platform::ProxyConfig users_{3, "http=proxy.corp:3128;https=proxy.corp:3128", "", "", {}};
  std::optional<platform::testing::ScopedEnv> path_;
  // Begins like a real Debian package: an ar archive whose first member, debian-binary, has the
  // size 4 and the content "2.0\n". The rest is filler, which is enough because the stub installer
  // only copies it.
  const std::string deb_ = "!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n"
                           "2.0\n" + std::string(2'000'000, 'd');
};

// The Debian road: the verified package goes to the desktop's installer, the proxy is given back
// once, and the program ends after the exit clean-up.
TEST_F(UpdateInstallTest, TheDebianPackageIsHandedToTheInstallerAndTheProgramEnds) {
  list_as_debian_package();
  EXPECT_EQ(update_road(slots_->dpkg_admin_dir), UpdateRoad::DebianPackage);
  download(deb_);
  // Taken after the download, so that the difference counts only what update_install writes to the
  // proxy settings.
  const int writes_before = settings_->writes;
  const auto installed = update_install(*app_);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(testing::read_text(opened()), deb_) << "the verified package was handed over";
  const std::string staged = (dir_.path() / "update" / "korvalen-update.deb").string();
  EXPECT_EQ(testing::read_text(dir_.path() / "opened-path"), staged);
  EXPECT_EQ(installer_arguments(), "gnome-software\n--local-filename=" + staged + "\n");
  EXPECT_EQ(testing::read_text(dir_.path() / "installer-privileges"), "NoNewPrivs:\t0\n")
      << "the installer may elevate itself";
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "xdg-open-ran"));
  EXPECT_FALSE(taken_over()) << "the user's proxy is back";
  EXPECT_EQ(settings_->writes, writes_before + 1) << "given back once";
  EXPECT_EQ(state().exit_state.load(), ExitState::Done);
  // Exactly one exit request, with code 0; the failed hand-over further down asks for code 1.
  EXPECT_EQ(exit_requests(), (std::vector<std::optional<int>>{0}));
}

// Each road reads its own entry of the manifest: no release is offered, and nothing downloaded,
// that the installation would refuse at Install.
TEST_F(UpdateInstallTest, EachRoadIsOfferedAndDownloadsOnlyItsOwnPackage) {
  const std::string appimage = std::string("\x7f" "ELF", 4) + std::string(1000, 'p');
  // In the rows with an error the manifest offers a newer version, but only for the other kind of
  // installation. The error must name the missing entry, and there must be no fallback to the one
  // present.
  const struct {
    const char* name;
    bool debian;  // else an AppImage
    std::vector<std::string> entries;
    std::string error;  // empty: offered
    std::string package;
  } cases[] = {
      {"the Debian package, both entries", true, {"linux-x86_64-appimage", "linux-x86_64-deb"}, "",
       "/korvalen.deb"},
      {"the AppImage, both entries", false, {"linux-x86_64-appimage", "linux-x86_64-deb"}, "",
       "/korvalen.AppImage"},
      {"the Debian package, only the AppImage's entry", true, {"linux-x86_64-appimage"},
       "manifest: no release for platform linux-x86_64-deb", ""},
      {"the AppImage, only the Debian package's entry", false, {"linux-x86_64-deb"},
       "manifest: no release for platform linux-x86_64-appimage", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *slots_->pending.lock() = std::nullopt;
    // The road depends on the environment and the dpkg database alone. The database filled by the
    // first case still lists the executable in the later AppImage cases, so those also show that
    // the AppImage variables take precedence.
    if (c.debian) {
      appimage_.reset();
      appdir_.reset();
      list_as_debian_package();
      package_ = deb_;
    } else {
      testing::write_file(dir_.path() / "Korvalen.AppImage", "old program");
      appimage_.emplace("APPIMAGE", (dir_.path() / "Korvalen.AppImage").string());
      appdir_.emplace("APPDIR",
                      platform::current_executable_path().value().parent_path().string());
      package_ = appimage;
    }
    serve(manifest("0.16.0", key_.sign(package_, "version:0.16.0"), c.entries));
    // The request list grows over all cases, so positions are counted from here: the manifest is
    // at before and the package at before + 1.
    const std::size_t before = targets().size();
    const auto found = check_for_update(*app_, false, false);
    if (!c.error.empty()) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), c.error);
      EXPECT_FALSE(slots_->pending.lock()->has_value()) << "nothing offered";
      continue;
    }
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(download_pending_update(*app_));
    const auto fetched = targets();
    ASSERT_EQ(fetched.size(), before + 2);
    EXPECT_EQ(fetched[before], "/latest.json");
    EXPECT_EQ(fetched[before + 1], c.package);
  }

  // An offer made to the AppImage does not download for the Debian package, and an
  // installation that can update itself in neither way is offered nothing.
  serve(manifest("0.16.0", key_.sign(package_, "version:0.16.0")));
  // The last case left the AppImage variables set and the executable listed by dpkg, so this check
  // is made as an AppImage. Dropping the variables afterwards turns the same process into the
  // Debian installation while the offer stays pending.
  ASSERT_TRUE(check_for_update(*app_, false, false));
  appimage_.reset();
  appdir_.reset();
  // Both refusals below must come before any request, so this count has to hold to the end of the
  // test.
  const std::size_t before = targets().size();
  const auto other_road = download_pending_update(*app_);
  ASSERT_FALSE(other_road);
  EXPECT_EQ(other_road.error(),
            "The update was found for another kind of installation; check for updates again");
  testing::empty_dpkg_database(slots_->dpkg_admin_dir);
  const auto refused = check_for_update(*app_, false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "this installation is managed by the system's package manager; install the update "
            "with it");
  EXPECT_EQ(targets().size(), before) << "neither the manifest nor a package was asked for";
}

// Nothing of the running program is touched for an installation that cannot go ahead.
TEST_F(UpdateInstallTest, RefusalsBeforeTheGiveBackTouchNothing) {
  // The order of the rows matters because they share one fixture. "No package installer" uses the
  // package downloaded by the row before it, and the last row puts good bytes back after the row
  // that altered them.
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string text;
  } cases[] = {
      {"not downloaded", [] {}, "Update has not been downloaded yet"},
      {"neither an AppImage nor the Debian package",
       [&] {
         // The program counts as a Debian package during the download and is removed from the
         // database afterwards, so the refusal has to come from update_install looking at the road
         // again.
         list_as_debian_package();
         download(deb_);
         testing::empty_dpkg_database(slots_->dpkg_admin_dir);
       },
       "this installation is managed by the system's package manager; install the update with "
       "it"},
      {"no package installer",
       [&] {
         list_as_debian_package();
         std::filesystem::remove(dir_.path() / "bin" / "gnome-software");
       },
       "this installation is managed by the system's package manager; install the update with "
       "it"},
      {"not a Debian package",
       [&] {
         // The installer is back and the bytes are correctly signed, so the only thing left to
         // object to is that they do not have a Debian package's form.
         stub("gnome-software", "exit 0");
         download(std::string("\x7f" "ELF", 4) + std::string(1000, 'p'));
       },
       "the update package is not a Debian package"},
      {"a signature for another package",
       [&] {
         download(deb_);
         // Swaps the bytes in the slot after the download has verified them. The refusal shows
         // that update_install checks the signature again and does not rely on the earlier result.
         slots_->package.lock()->reset(new std::string(deb_ + "x"));
       },
       "signature verification failed"},
      {"an exit under way",
       [&] {
         *slots_->package.lock() = std::make_shared<const std::string>(deb_);
         // The package is good again here, so only the exit already in progress stands in the way.
         state().exit_state.store(ExitState::Preparing);
       },
       "Application is already preparing to exit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const int writes_before = settings_->writes;
    const auto installed = update_install(*app_);
    ASSERT_FALSE(installed);
    // Only the beginning is compared, so a message may go on with further detail after the
    // expected text.
    EXPECT_EQ(installed.error().substr(0, c.text.size()), c.text) << installed.error();
    // The proxy still points at port 7897 and was not written even once, nothing was staged or
    // opened, and no exit was asked for: the user can go on working after a refusal.
    EXPECT_TRUE(taken_over());
    EXPECT_EQ(settings_->writes, writes_before);
    EXPECT_EQ(sysproxy().current_port(), 7897);
    EXPECT_FALSE(std::filesystem::exists(opened()));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "update" / "korvalen-update.deb"));
    EXPECT_TRUE(exit_requests().empty());
  }
  // The last row set Preparing. An install that was refused must not reset the state, as it
  // belongs to the exit already under way.
  EXPECT_EQ(state().exit_state.load(), ExitState::Preparing) << "left as it was";
}

// A hand-over that fails after the give-back says so and announces the proxy's state; the exit
// clean-up has run by then (core stopped, app.pid gone), so the program ends.
TEST_F(UpdateInstallTest, AFailedHandOverAfterTheCleanUpEndsTheProgramWithTheProxyGivenBack) {
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string text;
  } cases[] = {
      {"the installer fails",
       [&] {
         list_as_debian_package();
         // The stub ends with code 4 after copying the package, and that code must show up in the
         // message.
         installer("gnome-software", 4);
         download(deb_);
       },
       "the package installer could not be opened: exit code 4"},
      {"the new AppImage does not start",
       [&] {
         testing::write_file(dir_.path() / "Korvalen.AppImage", "old program");
         appimage_.emplace("APPIMAGE", (dir_.path() / "Korvalen.AppImage").string());
         appdir_.emplace("APPDIR",
                         platform::current_executable_path().value().parent_path().string());
         // The ELF mark and a valid signature get this package past the checks, but the filler is
         // not a program, so the kernel refuses to run it with "Exec format error". The failure
         // thus falls after the clean-up, the moment this test is about.
         download(std::string("\x7f" "ELF", 4) + std::string(1'000'000, 'p'));
       },
       "cannot start the updated program: Exec format error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.path() / "update" / "korvalen-update.deb");
    // The previous round ended in a finished exit. The exiting flag, the takeover, the exit state
    // and the recorded requests are therefore set back, so that each round starts as a running
    // program does.
    sysproxy().exiting.store(false);
    ASSERT_TRUE(enable_system_proxy(sysproxy(), 7897));
    // Planted so that its absence afterwards shows that the exit clean-up ran.
    testing::write_file(dir_.path() / "app.pid", "1");
    state().exit_state.store(ExitState::Idle);
    shell_.exit_requests.clear();
    // Counted so that the last status event can be shown to come from this round and not from an
    // earlier one.
    const std::size_t status_events = sysproxy_events().size();
    c.arrange();
    const auto installed = update_install(*app_);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(),
              c.text + "; the system proxy has been given back and the core stopped; Korvalen "
                       "is closing");
    EXPECT_FALSE(taken_over());
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "app.pid"));
    EXPECT_EQ(state().exit_state.load(), ExitState::Done);
    // Code 1 tells this ending from the successful hand-over, which asks for 0.
    EXPECT_EQ(exit_requests(), (std::vector<std::optional<int>>{1}));
    const auto events = sysproxy_events();
    ASSERT_GT(events.size(), status_events);
    EXPECT_EQ(events.back(), R"({"enabled":false,"port":0})");
    // The staged copy must not stay behind when its installer failed.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "update" / "korvalen-update.deb"));
  }
}

// The periodic check runs only where an update can be installed, and a cancelled exit does not
// end it.
TEST_F(UpdateInstallTest, TheCheckThreadChecksWhereUpdatesInstallAndOutlivesACancelledExit) {
  // No initial delay and a 10 ms period let the test see several rounds quickly.
  slots_->first_check_delay = 0ms;
  slots_->check_period = 10ms;
  EXPECT_FALSE(can_install_updates(*app_));
  // Started while nothing can be installed. The thread must go on looking instead of ending,
  // because requests are expected once the database lists the program.
  start_update_check_thread(*app_);
  list_as_debian_package();
  EXPECT_TRUE(can_install_updates(*app_));
  ASSERT_TRUE(testing::eventually([&] { return server_.request_count() >= 1; }));
  state().exit_state.store(ExitState::Preparing);
  state().exit_state.store(ExitState::Idle);  // the exit was cancelled
  // Two further requests are awaited because one might already have been on its way when the exit
  // was cancelled; the second shows that the loop really continues.
  const std::size_t before = server_.request_count();
  EXPECT_TRUE(testing::eventually([&] { return server_.request_count() >= before + 2; }));
  state().exit_state.store(ExitState::Done);  // ends the thread at its next wake
}

// In a forked child: the variables an AppImage's runtime sets, with this test's executable
// inside the mount.
void run_as_appimage(const std::filesystem::path& appimage) {
  ::setenv("APPIMAGE", appimage.c_str(), 1);
  ::setenv("APPDIR", platform::current_executable_path().value().parent_path().c_str(), 1);
}

// The AppImage form, in a child process: the verified package replaces the running AppImage
// (executable), the before-exit hook runs first, and the new program takes the process over.
TEST(UpdateInstallDeathTest, AnAppImageIsReplacedAndStartedInPlace) {
  // The child must see this test's files and key: forked as it is, not started afresh.
  GTEST_FLAG_SET(death_test_style, "fast");
  testing::TempDir dir;
  const testing::SigningKey key;
  // A real executable that does nothing but exit with 0. Once it has taken the child over, the
  // child's exit code is 0, while 7, 8 and 9 mark the step at which the installation stopped.
  const std::string package = testing::read_text("/bin/true");
  const std::filesystem::path appimage = dir.path() / "Korvalen.AppImage";
  testing::write_file(appimage, "old program");
  UpdateHandle update;
  update.settings.public_key = key.public_key_config();
  // The package is passed in directly, so nothing is fetched from this address.
  update.release = {"0.16.0", std::nullopt, "https://x/", key.sign(package, "version:0.16.0")};
  const std::filesystem::path marker = dir.path() / "cleaned-up";
  // The hook runs in the forked child, whose memory the parent cannot see, so it leaves a file as
  // its trace.
  update.before_exit = [&] { testing::write_file(marker, "yes"); };
  // The steps are called one by one in the order an installation needs: check the package, stage
  // it, hand it over. Each uses the result of the one before.
  EXPECT_EXIT(
      {
        run_as_appimage(appimage);
        const auto road = check_update_package(update, package, dir.path() / "dpkg");
        if (!road) std::_Exit(7);
        const auto prepared = stage_update_package(*road, package, dir.path() / "update");
        if (!prepared) std::_Exit(8);
        (void)hand_over_update(update, *prepared);
        std::_Exit(9);  // reached only when the new program did not take over
      },
      ::testing::ExitedWithCode(0), "");
  // Compared inside EXPECT_TRUE so that a failure does not print the whole binary.
  EXPECT_TRUE(testing::read_text(appimage) == package) << "the AppImage holds the package";
  EXPECT_EQ(std::filesystem::status(appimage).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::owner_exec);
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the hook ran before the switch";

  // A package signed for another version is refused before anything is touched.
  update.release.signature = key.sign(package, "version:0.15.0");
  std::filesystem::remove(marker);
  // This runs in the parent, where run_as_appimage was not called. The error is still about the
  // version, so the signed version is checked ahead of the kind of installation.
  EXPECT_EQ(check_update_package(update, package, dir.path() / "dpkg").error(),
            "signed release does not name version 0.16.0");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Takes GNOME's proxy over and installs `package` in place of `appimage`; the before-exit hook
// writes what GNOME shows at that moment to `seen`. Returns only when the installer did not take
// the process over.
int install_over_gnome_takeover(const std::filesystem::path& dir, const testing::SigningKey& key,
                                const std::string& package, const std::string& users,
                                const std::filesystem::path& seen) {
  // Has to come before the settings are opened, so that the test works on private settings and
  // leaves the desktop of whoever runs it alone.
  testing::use_private_gnome_settings(dir / "home");
  run_as_appimage(dir / "Korvalen.AppImage");
  const auto settings = platform::desktop_proxy_settings();
  // The return values become the child's exit code: 2 when the user's proxy could not be written,
  // 3 when the takeover failed, 9 when the new program did not start. Success never returns, and
  // the exit code 0 is then that of the new program.
  if (!settings->write("GNOME", {3, users, "", "", {}})) return 2;
  auto app = std::make_shared<App>();
  AppStateParts parts;
  parts.data_dir = dir;
  parts.store.handle.path = dir / "store.json";
  parts.store.handle.store = store::default_store();
  parts.sysproxy = std::make_shared<SysProxyManager>(dir / "sysproxy-journal.json",
                                                     std::vector<std::string>{}, settings);
  app->manage(std::make_shared<AppState>(*app, std::move(parts)));
  // From here GNOME shows the program's proxy, so finding the user's value in `seen` later can
  // only mean that it was given back.
  if (!enable_system_proxy(*app->state<AppState>()->sysproxy, 7897)) return 3;
  auto slots = std::make_shared<UpdateSlots>();
  UpdateHandle update;
  update.settings.public_key = key.public_key_config();
  update.release = {"0.16.0", std::nullopt, "https://x/", key.sign(package, "version:0.16.0")};
  // The hook must be set before the handle is copied into the pending slot below. It captures
  // settings and seen by reference, which holds because update_install runs while this function is
  // still active.
  update.before_exit = [&] {
    const auto now = settings->read("GNOME");
    testing::write_file(seen, now ? now->server : "unreadable");
  };
  *slots->pending.lock() = update;
  *slots->package.lock() = std::make_shared<const std::string>(package);
  // The slots are filled by hand with a release and a package, in place of a check and a download,
  // so no server is needed in the child.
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
  // _Exit ends the child without running the parent's static destructors or exit handlers a second
  // time.
  EXPECT_EXIT(std::_Exit(install_over_gnome_takeover(dir.path(), key, package, users, seen)),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(testing::read_text(seen), users);
  // No journal is left, so the takeover was fully closed and the next start finds nothing to
  // restore.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sysproxy-journal.json"));
}

}  // namespace
}  // namespace korvalen::desktop
