// The update, activity and feedback commands through the real dispatcher.

#include "commands/app_updates/app_update_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "../../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "../../../../../libs/korvalen-platform/tests/support/scoped_env.h"
#include "../../support/shell_test_support.h"
#include "../../updates/signing_key.h"
#include "app/app_state.h"
#include "korvalen/platform/process_inspect.h"
#include "korvalen/store/message_language.h"
#include "korvalen/store/store_persistence.h"
#include "updates/activity_report.h"
#include "updates/update_state.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using platform::testing::LoopbackServer;
using platform::testing::Request;
using platform::testing::Response;
using testing::call;

// Runs the commands against state in a temporary directory and an update manifest on a loopback
// server. The commands find AppState and UpdateSlots through the App, so SetUp hands both over
// before a test makes its first call.
class UpdateCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::set_message_language("en");
    AppStateParts parts;
    parts.data_dir = dir_.path();
    parts.store.handle.path = dir_.path() / "store.json";
    parts.store.handle.store = store::default_store();
    // Loaded from the same directory in which the activity test later looks for the saved file.
    parts.activity = load_activity_state(dir_.path());
    app_->manage(std::make_shared<AppState>(*app_, std::move(parts)));
    auto slots = std::make_shared<UpdateSlots>();
    slots->settings.manifest_url = server_.url("/latest.json");
    slots->settings.public_key = key_.public_key_config();
    // The manifest in the check-now test offers this same version, so changing one without the
    // other turns its null answer into an update.
    slots->settings.current_version = "0.15.8";
    app_->manage(slots);
    register_app_update_commands(dispatcher_);
  }
  void TearDown() override {
    store::set_message_language("");
    // PATH belongs to the whole process. It is put back only when install_opener changed it, which
    // is when old_path_ has a value.
    if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
  }
  // Puts an xdg-open on PATH that records its argument and ends with `code`.
  void install_opener(int code) {
    const fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    // The script prints its argument with '%s' and no line feed, so the recorded file can be
    // compared with the page address exactly.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > \""
                                    << (dir_.path() / "opened").string() << "\"\nexit " << code
                                    << "\n";
    ::chmod((bin / "xdg-open").c_str(), 0755);
    // Saved on the first call only. A test that installs a second opener would otherwise store a
    // PATH that already contains the temporary directory, and TearDown would restore that one.
    if (!old_path_) old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + *old_path_).c_str(), 1);
  }

  testing::TempDir dir_;
  testing::SigningKey key_;
  LoopbackServer server_;
  std::shared_ptr<App> app_ = std::make_shared<App>();
  // Keeps a reference to *app_, so it has to be declared after app_: members are built in this
  // order and destroyed in the reverse one.
  CommandDispatcher dispatcher_{*app_};
  std::optional<std::string> old_path_;
};

TEST_F(UpdateCommandsTest, SettingsAndStateReadAndChange) {
  EXPECT_EQ(call(dispatcher_, "update_state_get").json, "null");
  EXPECT_EQ(call(dispatcher_, "update_settings_get").json,
            R"({"auto_check":true,"auto_download":false})");
  EXPECT_EQ(call(dispatcher_, "set_update_auto_download", R"({"enabled":true})").json, "null");
  EXPECT_EQ(call(dispatcher_, "set_update_auto_check", R"({"enabled":false})").json, "null");
  EXPECT_EQ(call(dispatcher_, "update_settings_get").json,
            R"({"auto_check":false,"auto_download":true})");
  // Reads store.json back from disk, to show that the two setters save their change and don't just
  // alter the state in memory.
  const auto saved = store::parse_store(testing::read_text(dir_.path() / "store.json")).value();
  EXPECT_TRUE(saved.update.auto_download);
  EXPECT_FALSE(saved.update.auto_check);
  // Without the "enabled" key the command fails instead of assuming a value.
  EXPECT_FALSE(call(dispatcher_, "set_update_auto_check", "{}").ok);
}

TEST_F(UpdateCommandsTest, ActivityReportingIsOffUntilSwitchedOn) {
  EXPECT_EQ(call(dispatcher_, "get_activity_reporting").json, "false");
  EXPECT_EQ(call(dispatcher_, "set_activity_reporting", R"({"enabled":true})").json, "null");
  EXPECT_EQ(call(dispatcher_, "get_activity_reporting").json, "true");
  // The switch must also reach the activity file, since that is what load_activity_state is given
  // the directory for at the next start.
  EXPECT_TRUE(parse_daily_state(testing::read_text(dir_.path() / kActivityFileName))->enabled);
}

TEST_F(UpdateCommandsTest, CheckNowAnswersNullForTheRunningVersion) {
  // Run as an AppImage: an installation that reads its entry of the manifest.
  std::ofstream(dir_.path() / "Korvalen.AppImage") << "old program";
  // APPIMAGE names the file just written, and APPDIR is the folder that holds the running test
  // executable.
  const platform::testing::ScopedEnv appimage("APPIMAGE",
                                              (dir_.path() / "Korvalen.AppImage").string());
  const platform::testing::ScopedEnv appdir(
      "APPDIR", platform::current_executable_path().value().parent_path().string());
  // The manifest names 0.15.8, equal to current_version, so there is nothing newer to offer. The
  // install command that follows then has no download to work with and answers with its refusal
  // text.
  server_.set_handler([](const Request&) {
    return Response::text(200, R"({"version":"0.15.8","platforms":{"linux-x86_64-appimage":)"
                               R"({"url":"https://x/","signature":"s"}}})");
  });
  const CommandReply reply = call(dispatcher_, "update_check_now");
  EXPECT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(reply.json, "null");
  EXPECT_EQ(call(dispatcher_, "update_install").json,
            testing::quoted("Update has not been downloaded yet"));
}

TEST_F(UpdateCommandsTest, TheFeedbackPageOpensThroughTheDesktopOpener) {
  install_opener(0);
  EXPECT_EQ(call(dispatcher_, "open_feedback_page").json, "null");
  EXPECT_EQ(testing::read_text(dir_.path() / "opened"), kFeedbackPageUrl);
  // Overwrites the first script with one that ends with 4. The number has to appear in the error
  // text, which shows that the opener's exit code is passed on.
  install_opener(4);
  EXPECT_EQ(call(dispatcher_, "open_feedback_page").json,
            testing::quoted("Could not open feedback page: exit code 4"));
}

}  // namespace
}  // namespace korvalen::desktop
