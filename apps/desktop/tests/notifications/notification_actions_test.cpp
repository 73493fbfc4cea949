// The notice buttons through the real dispatcher: where the navigation actions lead, and when
// retrying the system-proxy recovery is refused, resolved or carried out.

#include "notifications/notification_actions.h"

#include <gtest/gtest.h>

#include "../support/shell_test_support.h"
#include "../sysproxy/fake_proxy_settings.h"
#include "app/app_state.h"
#include "engine/engine_manager.h"
#include "korvalen/store/message_language.h"
#include "notifications/notice_store.h"
#include "sysproxy/recovery_retry.h"
#include "sysproxy/sysproxy_manager.h"
#include "sysproxy/takeover.h"

namespace korvalen::desktop {
namespace {

using testing::call;
using testing::quoted;

// The targets are compared as dumped JSON text, so the expected objects list their keys in
// alphabetical order, the way nlohmann::json writes them. The source refines the page. For
// example, "profile-auto-update-p7" yields the profile id "p7", while "profile-update-" has
// nothing after its prefix and leads to the plain profiles page without an id.
TEST(NavigationTargetTest, SourcesLeadToPagesSectionsAndControls) {
  const struct {
    NoticeAction action;
    std::string source;
    std::string target;
  } cases[] = {
      {NoticeAction::Settings, "", R"({"page":"settings","settingSection":"app"})"},
      {NoticeAction::Settings, "sysproxy-core-recovery",
       R"({"page":"settings","settingSection":"app"})"},
      {NoticeAction::Settings, "tray-proxy",
       R"({"control":"kv-core-download","page":"settings","settingSection":"network"})"},
      {NoticeAction::Settings, "port-bypass",
       R"({"control":"mixed-port","page":"settings","settingSection":"network"})"},
      {NoticeAction::Settings, "set-lang", R"({"page":"settings","settingSection":"appearance"})"},
      {NoticeAction::Settings, "update-download",
       R"({"control":"kv-update-status","page":"settings","settingSection":"app"})"},
      {NoticeAction::Profiles, "profile-auto-update-p7",
       R"({"control":"kv-profile-detail","page":"profiles","profileId":"p7"})"},
      {NoticeAction::Profiles, "profile-update-", R"({"page":"profiles"})"},
      {NoticeAction::Profiles, "snapshot-restore",
       R"({"control":"kv-config-recovery","page":"profiles"})"},
      {NoticeAction::ContinueSetup, "tun-switch", R"({"control":"kv-setup-tun","page":"home"})"},
      {NoticeAction::ContinueSetup, "", R"({"control":"kv-first-connection","page":"home"})"},
      {NoticeAction::Nodes, "anything", R"({"page":"proxies"})"},
      {NoticeAction::Diagnostics, "", R"({"checkId":"first-problem","page":"diagnostics"})"},
      {NoticeAction::Logs, "", R"({"control":"kv-log-search","page":"logs"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(navigation_target(c.action, c.source)->dump(), c.target) << c.source;
  }
  // Retrying a download leads to no page, so the result is empty and not a fallback target.
  EXPECT_FALSE(navigation_target(NoticeAction::RetryDownload, ""));
}

// Only Notifications is managed here and register_sysproxy_recovery_retry is not called, unlike in
// the fixture below. The id "n1" matches no notice either, yet the reply names the absent
// AppState, so that failure is answered ahead of the unknown notice.
TEST(NotificationActionRegistryTest, AnUnregisteredRetryFailsAsBeforeTheStateExists) {
  const auto app = std::make_shared<App>();
  app->manage(std::make_shared<Notifications>());
  CommandDispatcher dispatcher{*app};
  register_notification_action_commands(dispatcher);
  const CommandReply reply =
      call(dispatcher, "notification_action", R"({"action":"retrySystemProxy","id":"n1"})");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.json, quoted("state AppState is not registered yet"));
}

class NotificationActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The refusals are compared as English text, so the language has to be fixed before a command
    // runs.
    store::set_message_language("en");
    // This is the proxy the user had before the takeover. The dead-core test expects exactly this
    // server back.
    settings_->services["GNOME"] = platform::ProxyConfig{3, "proxy.corp:3128", "", "", {}};
    app_->manage(std::make_shared<Notifications>());
    AppStateParts parts;
    parts.data_dir = dir_.path();
    parts.store.handle.path = dir_.path() / "store.json";
    parts.store.handle.store = store::default_store();
    parts.sysproxy = sysproxy_;
    parts.engine_manager = manager_;
    app_->manage(std::make_shared<AppState>(*app_, std::move(parts)));
    register_notification_action_commands(dispatcher_);
    // Without this step the retry would end in the reply about the unregistered state, as in the
    // test above.
    register_sysproxy_recovery_retry(*app_);
  }
  // The language is set through a free function and not held by the fixture, so it is set again
  // here to keep "en" from carrying over into later tests.
  void TearDown() override { store::set_message_language(""); }

  // Inserts into the store directly, because the publish command drops the retrySystemProxy
  // action. The returned id is what the retry argument needs.
  std::string post(NoticeKind kind, std::string source, std::vector<NoticeAction> actions) {
    Notice notice = make_notice(kind, "sysproxy.restoreFailed", std::move(source));
    notice.actions = std::move(actions);
    auto notifications = app_->state<Notifications>();
    // The guard is a temporary that lives to the end of this statement, so the insert runs under
    // the lock and later commands can take it again.
    return insert_notice(*notifications->store.lock(), std::move(notice), 1);
  }
  // Returns a copy, so a test has to call it again after a command to see the new state. An
  // unknown id gives a default Notice.
  Notice record(const std::string& id) {
    for (const Notice& n : app_->state<Notifications>()->store.lock()->records) {
      if (n.id == id) return n;
    }
    return {};
  }
  CommandReply retry(const std::string& id) {
    return call(dispatcher_, "notification_action",
                R"({"action":"retrySystemProxy","id":)" + quoted(id) + "}");
  }

  testing::TempDir dir_;
  // Members are built in declaration order: the manager below copies this pointer and builds its
  // journal path from dir_, so both must come before it. In the same way app_ must precede the
  // dispatcher that refers to it.
  std::shared_ptr<testing::FakeProxySettings> settings_ =
      std::make_shared<testing::FakeProxySettings>();
  std::shared_ptr<SysProxyManager> sysproxy_ = std::make_shared<SysProxyManager>(
      dir_.path() / "sysproxy-journal.json", std::vector<std::string>{}, settings_);
  std::shared_ptr<EngineManager> manager_ =
      new_engine_manager(dir_.path() / "no-engine", dir_.path() / "runtime");
  std::shared_ptr<App> app_ = std::make_shared<App>();
  CommandDispatcher dispatcher_{*app_};
};

TEST_F(NotificationActionTest, NavigationStoresTheTargetAndRaisesTheRevisionEachTime) {
  const std::string id = post(NoticeKind::Error, "profile-update-p1", {NoticeAction::Profiles});
  // Read after the post, which raises the revision itself, so that the difference of 2 at the end
  // counts just the two navigation calls.
  const std::uint64_t before = app_->state<Notifications>()->store.lock()->revision;
  EXPECT_TRUE(call(dispatcher_, "notification_action", R"({"action":"nodes"})").ok);
  // The id ties the click to a notice whose source "profile-update-p1" supplies the profile id.
  // The nodes call before it had no id and its target is overwritten here.
  const CommandReply reply = call(dispatcher_, "notification_action",
                                  R"({"action":"profiles","id":)" + quoted(id) + "}");
  EXPECT_EQ(reply.json, "null");
  // This guard is held to the end of the test, so it is taken after the last command, which works
  // on the same store.
  auto store = app_->state<Notifications>()->store.lock();
  EXPECT_EQ(store->navigate_to,
            R"({"control":"kv-profile-detail","page":"profiles","profileId":"p1"})");
  EXPECT_EQ(store->revision, before + 2);
}

// A retry needs an open error notice that offers the retry action and comes from
// "sysproxy-core-recovery". Each case breaks one of these: resolved already, wrong kind, no such
// id, action not offered, or another source.
TEST_F(NotificationActionTest, RetryIsRefusedForNoticesThatCannotRetry) {
  const std::string resolved =
      post(NoticeKind::Error, "sysproxy-core-recovery", {NoticeAction::RetrySystemProxy});
  // Runs before the info notice is posted, so this call cannot be the reason why that one counts
  // as inactive.
  resolve_notices_by_key(*app_, "sysproxy-core-recovery");
  const std::string info =
      post(NoticeKind::Info, "sysproxy-core-recovery", {NoticeAction::RetrySystemProxy});
  const std::string without = post(NoticeKind::Error, "tun-switch", {NoticeAction::Diagnostics});
  const std::string tray = post(NoticeKind::Error, "tray-proxy", {NoticeAction::RetrySystemProxy});
  const std::pair<std::string, std::string> cases[] = {
      {resolved, "System proxy recovery notification is no longer active"},
      {info, "System proxy recovery notification is no longer active"},
      {"missing", "System proxy recovery notification is no longer active"},
      {without, "This notification does not support retrying system proxy recovery"},
      {tray, "This notification does not support retrying system proxy recovery"},
  };
  for (const auto& [id, text] : cases) EXPECT_EQ(retry(id).json, quoted(text)) << id;
  // The refusals come before anything is written to the desktop's proxy settings.
  EXPECT_EQ(settings_->writes, 0);
}

// A refusal leaves the notice open, which is why the same id can be retried until the core runs.
// Success is answered with null.
TEST_F(NotificationActionTest, RetryRespectsTunAndAStartingCoreAndResolvesForALiveCore) {
  const std::string id =
      post(NoticeKind::Error, "sysproxy-core-recovery", {NoticeAction::RetrySystemProxy});
  app_->state<AppState>()->store.lock()->handle.store.engine.tun_enable = true;
  EXPECT_EQ(retry(id).json, quoted("TUN is active; turn off TUN before restoring system proxy"));
  // Turned off again so that the core's phase alone decides the remaining retries.
  app_->state<AppState>()->store.lock()->handle.store.engine.tun_enable = false;
  set_core_state(*manager_, CoreState{CoreState::Phase::Starting, {}});
  EXPECT_EQ(retry(id).json, quoted("Core is starting; try again shortly"));
  set_core_state(*manager_, CoreState{CoreState::Phase::Running, {}});
  EXPECT_EQ(retry(id).json, "null");
  EXPECT_TRUE(record(id).resolved_at) << "the proxy points at a live core again";
  EXPECT_EQ(settings_->writes, 0) << "nothing restored";
}

TEST_F(NotificationActionTest, RetryWithADeadCoreGivesTheProxyBackFromTheJournal) {
  // The takeover must succeed first. Without it the server check below would pass on the value set
  // in SetUp and prove nothing about restoring.
  ASSERT_TRUE(enable_system_proxy(*sysproxy_, 7897));
  const std::string id =
      post(NoticeKind::Error, "sysproxy-core-recovery", {NoticeAction::RetrySystemProxy});
  EXPECT_EQ(retry(id).json, "null");
  EXPECT_EQ(settings_->services["GNOME"].server, "proxy.corp:3128");
  // After the restore the manager no longer holds a port, so 7897 does not count as taken over any
  // more.
  EXPECT_FALSE(sysproxy_->current_port());
  EXPECT_TRUE(record(id).resolved_at);
}

}  // namespace
}  // namespace korvalen::desktop
