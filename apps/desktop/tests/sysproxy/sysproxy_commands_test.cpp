// The system-proxy commands through the real dispatcher, on proxy settings kept in memory.

#include "commands/sysproxy/sysproxy_commands.h"

#include <gtest/gtest.h>

#include "../support/shell_test_support.h"
#include "app/app_state.h"
#include "fake_proxy_settings.h"
#include "korvalen/store/message_language.h"
#include "notifications/notice_store.h"
#include "sysproxy/recovery_journal.h"
#include "sysproxy/start_recovery.h"
#include "sysproxy/takeover.h"

namespace korvalen::desktop {
namespace {

using testing::call;
using testing::quoted;

// Runs the system-proxy commands against one in-memory service, GNOME, and compares the JSON reply
// with the settings, the stored list and the notices. The tests and AppState share one manager, so
// a takeover begun directly with enable_system_proxy is the one the commands then find. Store,
// journal and snapshots all live under the test's temporary directory, so a file that appears
// there shows what a command saved.
class SysProxyCommandsTest : public ::testing::Test {
 protected:
  // English is chosen first because the tests compare complete message texts.
  void SetUp() override {
    store::set_message_language("en");
    settings_->services["GNOME"] = platform::ProxyConfig{};
    app_.manage(std::make_shared<Notifications>());
    AppStateParts parts;
    parts.data_dir = dir_.path();
    // Saves land on this path: one test takes the file's absence as proof that nothing was saved,
    // another blocks the path to make a save fail.
    parts.store.handle.path = dir_.path() / "store.json";
    parts.store.handle.store = store::default_store();
    parts.sysproxy = manager_;
    app_.manage(std::make_shared<AppState>(app_, std::move(parts)));
    register_sysproxy_commands(dispatcher_);
  }
  void TearDown() override { store::set_message_language(""); }

  AppState& state() { return *app_.state<AppState>(); }
  // Returns a copy made while the store is locked; the lock is a temporary and ends with the
  // return expression, so callers can go on to run commands.
  std::vector<std::string> stored_bypass() {
    return state().store.lock()->handle.store.engine.proxy_bypass;
  }
  // Counts the entries of the snapshots directory. A directory that does not exist yet counts as
  // 0, and one that cannot be opened does too, because the iterator then equals the end iterator.
  std::size_t snapshot_count() {
    std::error_code ignored;
    const auto dir = dir_.path() / "snapshots";
    if (!std::filesystem::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir, ignored),
                                                  std::filesystem::directory_iterator()));
  }

  // Members are built in this order: manager_ needs the directory and the settings, and
  // dispatcher_ needs app_. Destruction runs backwards, so the directory goes last.
  testing::TempDir dir_;
  std::shared_ptr<testing::FakeProxySettings> settings_ =
      std::make_shared<testing::FakeProxySettings>();
  std::shared_ptr<SysProxyManager> manager_ = std::make_shared<SysProxyManager>(
      dir_.path() / "sysproxy-journal.json", std::vector<std::string>{}, settings_);
  App app_;
  CommandDispatcher dispatcher_{app_};
};

TEST_F(SysProxyCommandsTest, StatusAnswersWhetherOurProxyIsOnAndItsPort) {
  EXPECT_EQ(call(dispatcher_, "sysproxy_status").json, R"({"enabled":false,"port":0})");
  ASSERT_TRUE(enable_system_proxy(*manager_, 7897));
  EXPECT_EQ(call(dispatcher_, "sysproxy_status").json, R"({"enabled":true,"port":7897})");
}

// The takeover comes first so that the command has live settings to update as well as a list to
// store.
TEST_F(SysProxyCommandsTest, BypassListIsNormalisedSavedAndFollowedByALiveTakeover) {
  ASSERT_TRUE(enable_system_proxy(*manager_, 7897));
  const CommandReply reply =
      call(dispatcher_, "set_proxy_bypass", R"({"entries":[" a.com ","A.COM","","<LOCAL>"]})");
  ASSERT_TRUE(reply.ok) << reply.json;
  // " a.com " is trimmed, "A.COM" is dropped as a repeat in another case, the blank entry
  // disappears and "<LOCAL>" comes back in lower case: four entries become two.
  EXPECT_EQ(reply.json, R"(["a.com","<local>"])");
  EXPECT_EQ(stored_bypass(), (std::vector<std::string>{"a.com", "<local>"}));
  EXPECT_EQ(manager_->copy_bypass_list(), stored_bypass());
  // The semicolon before a.com shows that other entries precede it: the user's rules are added to
  // the built-in ones and do not replace them.
  EXPECT_NE(settings_->services["GNOME"].bypass.find(";a.com"), std::string::npos);

  // Both baselines are taken after the first change, so any difference below comes from sending
  // the same list again.
  const std::size_t snapshots = snapshot_count();
  const int writes = settings_->writes;
  EXPECT_TRUE(call(dispatcher_, "set_proxy_bypass", R"({"entries":["a.com","<local>"]})").ok);
  EXPECT_EQ(snapshot_count(), snapshots) << "the same list saves nothing";
  EXPECT_EQ(settings_->writes, writes);
}

// The limit is tested with 129 entries, one too many. They run from h0.example to h128.example,
// all different, so dropping repeats cannot bring the list back under 128.
TEST_F(SysProxyCommandsTest, BadBypassListsAreRefusedWithNothingChanged) {
  std::string many = R"({"entries":[)";
  for (int i = 0; i < 129; ++i)
    many += (i ? "," : "") + quoted("h" + std::to_string(i) + ".example");
  many += "]}";
  const struct {
    std::string arguments;
    std::string error;
  } cases[] = {
      {many, "At most 128 proxy bypass rules are supported"},
      {R"({"entries":["-bad"]})", "Invalid system proxy bypass rule: -bad"},
      {R"({"entries":["Empty"]})", "Invalid system proxy bypass rule: Empty"},
      {R"({"entries":["a b"]})", "Invalid system proxy bypass rule: a b"},
      {R"({})",
       "invalid args `entries` for command `set_proxy_bypass`: command set_proxy_bypass "
       "missing required key entries"},
  };
  // An error reply is a JSON string, hence quoted(). The failure text shows only 40 characters of
  // the arguments because the first case is very long.
  for (const auto& c : cases) {
    const CommandReply reply = call(dispatcher_, "set_proxy_bypass", c.arguments);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, quoted(c.error)) << c.arguments.substr(0, 40);
  }
  EXPECT_TRUE(stored_bypass().empty());
  // SetUp never writes store.json, so its presence would mean that a refused list had been saved.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "store.json"));
}

TEST_F(SysProxyCommandsTest, WhilePreparingToExitTheBypassListIsRefused) {
  state().exit_state = ExitState::Preparing;
  const CommandReply reply = call(dispatcher_, "set_proxy_bypass", R"({"entries":["a.com"]})");
  EXPECT_EQ(reply.json, quoted("Application is preparing to exit; retry after canceling exit"));
  EXPECT_TRUE(manager_->copy_bypass_list().empty());
}

// The command has two things to keep in step, the live settings and the saved list. When the save
// fails, the settings, the manager's list and the stored list must all return to the old state, or
// they would disagree.
TEST_F(SysProxyCommandsTest, AFailedSaveRollsTheLiveTakeoverBackToThePreviousList) {
  ASSERT_TRUE(enable_system_proxy(*manager_, 7897));
  // Read after the takeover, so this is the text our proxy wrote, and not what GNOME had before
  // it.
  const std::string bypass_before = settings_->services["GNOME"].bypass;
  std::filesystem::create_directories(dir_.path() / "store.json");  // the save cannot replace it
  const CommandReply reply = call(dispatcher_, "set_proxy_bypass", R"({"entries":["a.com"]})");
  EXPECT_FALSE(reply.ok);
  // rfind with position 0 tests for a prefix. The quote mark belongs to the JSON string, and the
  // rest of the message is left open.
  EXPECT_EQ(reply.json.rfind("\"Save failed: ", 0), 0u) << reply.json;
  EXPECT_EQ(settings_->services["GNOME"].bypass, bypass_before);
  EXPECT_TRUE(manager_->copy_bypass_list().empty());
  EXPECT_TRUE(stored_bypass().empty());
}

// The missing core must be noticed before the settings are touched: zero writes at the end means
// there was nothing to roll back.
TEST_F(SysProxyCommandsTest, ToggleWithoutAnInstalledCoreFailsWithTheCoreMissingNotice) {
  const CommandReply reply = call(dispatcher_, "sysproxy_toggle");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.json,
            quoted("Core \"mihomo\" is not installed; download it in Settings before starting"));
  const auto notices = app_.state<Notifications>()->store.lock();
  ASSERT_EQ(notices->records.size(), 1u) << "the result replaced the progress notice";
  EXPECT_EQ(notices->records.front().code, "core.missing");
  EXPECT_EQ(notices->records.front().actions, std::vector<NoticeAction>{NoticeAction::Settings});
  EXPECT_EQ(settings_->writes, 0);
}

// The user's proxy is in place before the takeover, so the toggle has something other than
// defaults to bring back.
TEST_F(SysProxyCommandsTest, ToggleGivesOurProxyBackWhenItIsOn) {
  settings_->services["GNOME"] = platform::ProxyConfig{3, "proxy.corp:3128", "", "", {}};
  ASSERT_TRUE(enable_system_proxy(*manager_, 7897));
  const CommandReply reply = call(dispatcher_, "sysproxy_toggle");
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(reply.json, "null");
  EXPECT_EQ(settings_->services["GNOME"].server, "proxy.corp:3128");
  EXPECT_FALSE(manager_->current_port());
  // The success result took the progress notice's place (the centre keeps no finished success).
  const auto notices = app_.state<Notifications>()->store.lock();
  // An empty list passes this loop too; it fails only if a notice of another kind, such as
  // unfinished progress, is left.
  for (const Notice& notice : notices->records) {
    EXPECT_EQ(notice.kind, NoticeKind::Success) << notice.code;
  }
}

// The once-flag is the process's: this is the one test that raises it.
TEST_F(SysProxyCommandsTest, TheSessionEndGivesOurProxyBackOnce) {
  const platform::ProxyConfig users{3, "proxy.corp:3128", "", "", {}};
  settings_->services["GNOME"] = users;
  ASSERT_TRUE(enable_system_proxy(*manager_, 7897));
  give_back_at_session_end(app_);
  EXPECT_EQ(settings_->services["GNOME"], users);
  EXPECT_FALSE(manager_->current_port());

  // Taken over again so that the second call has something it could give back; without this the
  // test could not tell a skipped call from one with nothing to do.
  ASSERT_TRUE(enable_system_proxy(*manager_, 7897));
  give_back_at_session_end(app_);
  EXPECT_EQ(manager_->current_port(), 7897) << "a second signal gives nothing back";
}

}  // namespace
}  // namespace korvalen::desktop
