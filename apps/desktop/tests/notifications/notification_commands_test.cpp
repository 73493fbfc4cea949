/*
 * Sends JSON arguments and a window label through the dispatcher to the notification commands,
 * then checks the reply together with the shared notice store behind it. Notices enter either
 * through the publish command or through a helper that inserts them directly, and the newest one
 * stands first. The store's revision tells whether a command counted as a change, so tests read it
 * after their setup and compare the difference. The calling window matters: clearing, restoring
 * and acknowledging work for the main window, resizing for the notification window, and pausing
 * for whichever window shows the toasts. A manual clock makes timestamps and the undo limit exact.
 */
#include "notifications/notification_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "../support/shell_test_support.h"
#include "notifications/notice_store.h"

namespace korvalen::desktop {
namespace {

using namespace std::chrono_literals;
using testing::call;
using testing::ManualClock;
using testing::quoted;

class NotificationCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The commands look the store up in the app, so a failed registration would turn later replies
    // into "not registered" errors. The assertion stops the setup right there.
    ASSERT_TRUE(app_.manage(notifications_));
    register_notification_commands(dispatcher_);
  }

  // Calls come from the main window unless a label is given, so tests of the window rules have to
  // name the other window.
  CommandReply run(std::string name, std::string arguments = "{}", std::string window = "main") {
    return call(dispatcher_, std::move(name), std::move(arguments), std::move(window));
  }
  // Posts a notice as a backend subsystem would, at the clock's current time.
  std::string post(NoticeKind kind, std::string code, std::string source, std::string dedupe = {}) {
    Notice notice = make_notice(kind, std::move(code), std::move(source));
    notice.dedupe_key = std::move(dedupe);
    return insert_notice(*notifications_->store.lock(), std::move(notice), clock_.unix_millis());
  }
  // Takes the store's lock for this one read, so it must not be called while a test still holds a
  // guard.
  std::uint64_t revision() { return notifications_->store.lock()->revision; }
  // Lists the sources in stored order, newest first: posting "download" and then "crash" gives
  // "crash", "download".
  std::vector<std::string> sources() {
    std::vector<std::string> names;
    for (const Notice& n : notifications_->store.lock()->records) names.push_back(n.source);
    return names;
  }

  // Declared ahead of the store that is built from it, since members are initialised in this
  // order. Advancing it moves the time the commands see.
  ManualClock clock_;
  App app_;
  std::shared_ptr<Notifications> notifications_ = std::make_shared<Notifications>(clock_);
  CommandDispatcher dispatcher_{app_};
};

// The arguments are valid, so the error can come only from the store that was not managed.
TEST_F(NotificationCommands, WithoutTheStoreTheCommandsFailBeforeTouchingAnything) {
  App empty;
  CommandDispatcher dispatcher(empty);
  register_notification_commands(dispatcher);
  EXPECT_EQ(call(dispatcher, "notification_dismiss", R"({"id":"x"})").json,
            quoted("state Notifications is not registered yet; command notification_dismiss "
                   "cannot run"));
}

TEST_F(NotificationCommands, PublishStoresAUiNoticeWithDefaultsAndAnswersItsId) {
  const CommandReply reply = run("notification_publish", R"({"notice":{"kind":"info"}})");
  ASSERT_TRUE(reply.ok) << reply.json;
  // The reply is a JSON string with its quotes, so it is parsed before being compared with the
  // stored id.
  const std::string id = nlohmann::json::parse(reply.json).get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  const Notice stored = notifications_->store.lock()->records.front();
  EXPECT_EQ(stored.id, id);
  EXPECT_EQ(stored.kind, NoticeKind::Info);
  // The duration comes from the defaults, since the request carries only a kind. The pump starts
  // its countdown for an info notice from the same 5000.
  EXPECT_EQ(stored.duration, 5000u);
  EXPECT_EQ(stored.created_at, clock_.unix_millis());
}

// State such as dismissal, count and timestamps belongs to the store, so values sent by the UI are
// dropped: count 7 becomes 1 and createdAt 1 becomes the clock's time. Both copies of
// retrySystemProxy go and only logs remains. An unknown key is ignored and does not fail the call.
TEST_F(NotificationCommands, PublishIgnoresTheStateFieldsTheUiSendsAndTheRetryProxyAction) {
  const CommandReply reply = run("notification_publish", R"({"notice":{
      "kind":"warning","source":"ui","dismissed":true,"count":7,"createdAt":1,"readAt":2,
      "actions":["retrySystemProxy","logs","retrySystemProxy"],"unknownKey":{"a":1}}})");
  ASSERT_TRUE(reply.ok) << reply.json;
  const Notice stored = notifications_->store.lock()->records.front();
  EXPECT_FALSE(stored.dismissed);
  EXPECT_EQ(stored.count, 1u);
  EXPECT_EQ(stored.created_at, clock_.unix_millis());
  EXPECT_FALSE(stored.read_at);
  EXPECT_EQ(stored.actions, std::vector<NoticeAction>{NoticeAction::Logs});
}

// The published notice carries the id of an existing record, so it is merged there: the same id is
// answered and no second record appears.
TEST_F(NotificationCommands, PublishMergesIntoTheRecordWithTheSameId) {
  const std::string id = post(NoticeKind::Error, "core.crashed", "core-failure");
  const CommandReply reply =
      run("notification_publish", R"({"notice":{"kind":"error","id":")" + id + R"("}})");
  EXPECT_EQ(reply.json, quoted(id));
  EXPECT_EQ(notifications_->store.lock()->records.size(), 1u);
}

// Holds only the end of the message. The part naming the argument and the command is the same for
// these cases and is added by the test.
struct BadNoticeCase {
  std::string arguments;
  std::string reason;
};

class NotificationPublishRefusal : public NotificationCommands,
                                   public ::testing::WithParamInterface<BadNoticeCase> {};

TEST_P(NotificationPublishRefusal, FailsWithTheArgumentErrorAndLeavesTheStoreAlone) {
  const CommandReply reply = run("notification_publish", GetParam().arguments);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.json, quoted("invalid args `notice` for command `notification_publish`: " +
                               GetParam().reason));
  // Nothing was posted before, so revision 0 and an empty list show that the arguments are parsed
  // completely before the store is changed.
  EXPECT_EQ(revision(), 0u);
  EXPECT_TRUE(sources().empty());
}

// Columns count from 1 over the whole argument text. In the first case the prefix up to the inner
// object takes 10 characters and the object 14, so the missing field is reported at its closing
// brace, column 24. A bad value is reported at its last character: "fatal" occupies columns 19 to
// 25.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotificationPublishRefusal,
    ::testing::Values(
        BadNoticeCase{R"({"notice":{"code":"a.b"}})", "missing field `kind` at line 1 column 24"},
        BadNoticeCase{R"({"notice":{"kind":"fatal"}})",
                      "unknown variant `fatal`, expected one of `success`, `info`, `warning`, "
                      "`error`, `progress` at line 1 column 25"},
        BadNoticeCase{R"({"notice":{"kind":"info","actions":["reboot"]}})",
                      "unknown variant `reboot`, expected one of `settings`, `diagnostics`, "
                      "`logs`, `profiles`, `nodes`, `continueSetup`, `retryDownload`, "
                      "`retrySystemProxy` at line 1 column 44"},
        BadNoticeCase{R"({"notice":{"kind":"info","count":-1}})",
                      "invalid value: integer `-1`, expected u32 at line 1 column 35"}));

// Asking for a snapshot is how a window reports that it is ready, which the pump requires before
// it shows toasts there. Enrolling leaves the revision at the 1 raised by the post.
TEST_F(NotificationCommands, SnapshotEnrolsTheCallingWindow) {
  post(NoticeKind::Error, "core.crashed", "core-failure");
  const auto snapshot =
      nlohmann::json::parse(run("notification_snapshot", "{}", "notifications").json);
  EXPECT_EQ(snapshot["revision"], 1);
  EXPECT_EQ(snapshot["active"].size(), 1u);
  EXPECT_TRUE(snapshot["navigateTo"].is_null());
  EXPECT_EQ(notifications_->store.lock()->ready_windows, std::set<std::string>{"notifications"});
  EXPECT_EQ(revision(), 1u);
}

// The revision rises once per call: a dismissal without a match, one with a match and two calls to
// mark as read add up to 4.
TEST_F(NotificationCommands, DismissAndMarkReadRaiseTheRevisionEvenWithoutAMatch) {
  const std::string id = post(NoticeKind::Error, "core.crashed", "a");
  post(NoticeKind::Info, "x.y", "b");
  const std::uint64_t before = revision();
  EXPECT_EQ(run("notification_dismiss", R"({"id":"nobody"})").json, "null");
  EXPECT_EQ(revision(), before + 1);
  run("notification_dismiss", R"({"id":")" + id + R"("})");
  // The dismissed notice was posted first, so it stands at the back.
  EXPECT_TRUE(notifications_->store.lock()->records.back().dismissed);

  clock_.advance(1s);
  // Leaving the id out and sending null mean the same: every notice is marked.
  for (const std::string arguments : {"{}", R"({"id":null})"}) {
    run("notification_mark_read", arguments);
    for (const Notice& n : notifications_->store.lock()->records) {
      EXPECT_EQ(n.read_at, clock_.unix_millis());
    }
    // Without this step the second round would also pass on the times written by the first. As it
    // is, it shows that marking again overwrites the earlier time.
    clock_.advance(1s);
  }
  EXPECT_EQ(revision(), before + 4);
}

TEST_F(NotificationCommands, PauseActsOnlyForTheWindowShowingTheToasts) {
  const std::string id = post(NoticeKind::Info, "x.y", "a");
  // The pump normally chooses this window. It is set by hand here because no pump runs.
  notifications_->store.lock()->display_window = "notifications";
  const std::string arguments = R"({"id":")" + id + R"(","paused":true})";
  run("notification_pause", arguments, "main");
  EXPECT_FALSE(notifications_->store.lock()->records.front().paused);
  run("notification_pause", arguments, "notifications");
  EXPECT_TRUE(notifications_->store.lock()->records.front().paused);
  // The 1 comes from the post, so pausing does not raise the revision.
  EXPECT_EQ(revision(), 1u);
}

// The given source matches a notice's own source or its dedupe key, which is how "ui-restart"
// reaches the notice from "ui-other". A code narrows the match further, and null counts as no
// code. A call that matches nothing leaves the revision alone, unlike a dismissal.
TEST_F(NotificationCommands, ResolveTakesTheSourceAndTheOptionalRestartCode) {
  post(NoticeKind::Info, "core.restarting", "ui-restart");
  post(NoticeKind::Error, "ui.failed", "ui-other", "ui-restart");
  const std::uint64_t before = revision();
  run("notification_resolve", R"({"source":"ui-restart","code":"core.other"})");
  EXPECT_EQ(revision(), before);
  run("notification_resolve", R"({"source":"ui-restart","code":"core.restarting"})");
  EXPECT_EQ(revision(), before + 1);
  {
    // The braces release this guard before the next command, which has to change the same store.
    const auto store = notifications_->store.lock();
    EXPECT_FALSE(store->records[0].resolved_at);  // the error waits for a resolve without code
    EXPECT_EQ(store->records[1].resolved_at, clock_.unix_millis());
  }
  run("notification_resolve", R"({"source":"ui-restart","code":null})");
  EXPECT_EQ(notifications_->store.lock()->records[0].resolved_at, clock_.unix_millis());
  EXPECT_EQ(run("notification_resolve", R"({"code":null})").json,
            quoted("invalid args `source` for command `notification_resolve`: command "
                   "notification_resolve missing required key source"));
}

// The revision starts at 0 because the target is set directly. The call from the other window
// changes nothing, while the second call from the main window raises the revision although the
// target is already gone.
TEST_F(NotificationCommands, AckNavigationActsOnlyForTheMainWindow) {
  notifications_->store.lock()->navigate_to = R"({"page":"settings"})";
  run("notification_ack_navigation", "{}", "notifications");
  EXPECT_TRUE(notifications_->store.lock()->navigate_to);
  EXPECT_EQ(revision(), 0u);
  run("notification_ack_navigation", "{}", "main");
  run("notification_ack_navigation", "{}", "main");
  EXPECT_FALSE(notifications_->store.lock()->navigate_to);
  EXPECT_EQ(revision(), 2u);
}

// Success counts as completed from the start, a warning only once it is resolved. The running
// progress and the open error stay, so two of the four notices are cleared.
TEST_F(NotificationCommands, ClearCompletedKeepsProgressAndOpenProblems) {
  post(NoticeKind::Progress, "core.install", "download");
  post(NoticeKind::Error, "core.crashed", "crash");
  post(NoticeKind::Warning, "a.warn", "warn");
  run("notification_resolve", R"({"source":"warn"})");
  post(NoticeKind::Success, "a.ok", "ok");
  // The wrong window gets 0 as its answer and not an error, and the four notices remain.
  EXPECT_EQ(run("notification_clear_completed", "{}", "notifications").json, "0");
  EXPECT_EQ(sources().size(), 4u);

  const std::uint64_t before = revision();
  EXPECT_EQ(run("notification_clear_completed").json, "2");
  EXPECT_EQ(sources(), (std::vector<std::string>{"crash", "download"}));
  EXPECT_EQ(revision(), before + 1);

  // Nothing completed left: the answer is 0 and the earlier backup stays restorable.
  EXPECT_EQ(run("notification_clear_completed").json, "0");
  EXPECT_EQ(revision(), before + 1);
  // Still 2, because the clear that found nothing did not replace the backup with an empty one.
  EXPECT_EQ(run("notification_restore_completed").json, "2");
}

struct UndoCase {
  std::chrono::milliseconds after;
  std::string restored;
};

class NotificationUndo : public NotificationCommands,
                         public ::testing::WithParamInterface<UndoCase> {};

// The limit is measured from the clear and includes its last moment: 10 s still restores both
// notices, 10 s and 1 ms restores none.
TEST_P(NotificationUndo, RestoresWithinTenSecondsOfTheClearOnce) {
  post(NoticeKind::Success, "a.ok", "first");
  // The small steps give the three notices different times. After the restore "third" and "first"
  // must return to either side of "open", which was never removed.
  clock_.advance(1ms);
  post(NoticeKind::Error, "a.err", "open");
  clock_.advance(1ms);
  post(NoticeKind::Info, "a.info", "third");
  EXPECT_EQ(run("notification_clear_completed").json, "2");
  clock_.advance(GetParam().after);

  const std::uint64_t before = revision();
  // A call from the wrong window answers 0 without using up the backup, otherwise the next call
  // could not restore 2.
  EXPECT_EQ(run("notification_restore_completed", "{}", "notifications").json, "0");
  EXPECT_EQ(run("notification_restore_completed").json, GetParam().restored);
  if (GetParam().restored == "0") {
    // An expired backup changes nothing the windows show, so the revision stays.
    EXPECT_EQ(revision(), before);
    EXPECT_EQ(sources(), std::vector<std::string>{"open"});
  } else {
    EXPECT_EQ(revision(), before + 1);
    EXPECT_EQ(sources(), (std::vector<std::string>{"third", "open", "first"}));
  }
  EXPECT_EQ(run("notification_restore_completed").json, "0");  // the backup is gone either way
}

INSTANTIATE_TEST_SUITE_P(Cases, NotificationUndo,
                         ::testing::Values(UndoCase{9s, "2"}, UndoCase{10s, "2"},
                                           UndoCase{10s + 1ms, "0"}, UndoCase{10500ms, "0"}));

// "one" is skipped because "three" now holds its shared key, so only "two" returns. In the second
// round "two" itself has been posted again before the restore, which leaves nothing to bring back.
TEST_F(NotificationCommands, RestoreSkipsNoticesPostedAgainSinceTheClear) {
  post(NoticeKind::Success, "a.ok", "one", "shared-key");
  post(NoticeKind::Success, "a.ok", "two");
  EXPECT_EQ(run("notification_clear_completed").json, "2");
  post(NoticeKind::Error, "a.err", "three", "shared-key");
  const std::uint64_t before = revision();
  EXPECT_EQ(run("notification_restore_completed").json, "1");
  EXPECT_EQ(revision(), before + 1);

  EXPECT_EQ(run("notification_clear_completed").json, "1");
  post(NoticeKind::Success, "a.ok", "two");  // the same operation again
  // Restoring 0 notices still raises the revision here, since the backup had not expired. With the
  // first restore, the clear and the post that makes 4.
  EXPECT_EQ(run("notification_restore_completed").json, "0");
  EXPECT_EQ(revision(), before + 4);  // clear, post and restore each raised it
}

// Answers the geometry queries from its fields and records the requested size in set_to, which
// stays empty if no resize was asked for.
class FakeWindow final : public CommandWindow {
 public:
  // In physical pixels: at scale 2 the width of 944 is 472 logical pixels, the width the resize
  // must keep.
  std::optional<Size> inner = Size{944, 200};
  std::optional<double> scale = 2.0;
  std::optional<Monitor> monitor = Monitor{2160, 2.0};
  std::optional<Size> set_to;

  std::optional<Size> inner_size() override { return inner; }
  std::optional<double> scale_factor() override { return scale; }
  std::optional<Monitor> current_monitor() override { return monitor; }
  bool set_inner_size_logical(Size size) override {
    set_to = size;
    return true;
  }
};

// A case without a monitor makes current_monitor() answer nothing, which selects the fixed upper
// limit.
struct ResizeCase {
  std::string window;
  double height;
  std::optional<CommandWindow::Monitor> monitor;
  std::optional<double> expected;  // none: no resize
};

class NotificationResize : public NotificationCommands,
                           public ::testing::WithParamInterface<ResizeCase> {};

TEST_P(NotificationResize, ClampsTheHeightToTheMonitorAndKeepsTheWidth) {
  auto window = std::make_shared<FakeWindow>();
  window->monitor = GetParam().monitor;
  const std::string arguments = R"({"height":)" + nlohmann::json(GetParam().height).dump() + "}";
  EXPECT_EQ(call(dispatcher_, "notification_resize", arguments, GetParam().window, window).json,
            "null");
  // The main window gets the same null reply, so only the untouched set_to shows that its request
  // was ignored.
  if (!GetParam().expected) {
    EXPECT_FALSE(window->set_to);
    return;
  }
  ASSERT_TRUE(window->set_to);
  EXPECT_DOUBLE_EQ(window->set_to->width, 472);
  EXPECT_DOUBLE_EQ(window->set_to->height, *GetParam().expected);
}

// At scale 1 the 1080 monitor limits the height to 1048, which is 32 less. On the 80 monitor the
// same margin would leave 48, so the minimum of 60 wins. If no monitor is known, the limit is 640.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotificationResize,
    ::testing::Values(ResizeCase{"main", 300, CommandWindow::Monitor{2160, 2}, std::nullopt},
                      ResizeCase{"notifications", 300, CommandWindow::Monitor{2160, 2}, 300},
                      ResizeCase{"notifications", 10, CommandWindow::Monitor{2160, 2}, 60},
                      ResizeCase{"notifications", 5000, CommandWindow::Monitor{1080, 1}, 1048},
                      ResizeCase{"notifications", 500, CommandWindow::Monitor{80, 1}, 60},
                      ResizeCase{"notifications", 5000, std::nullopt, 640}));

}  // namespace
}  // namespace korvalen::desktop
