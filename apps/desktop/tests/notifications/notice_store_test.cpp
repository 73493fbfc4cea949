/*
 * Checks the rules by which a NoticeStore merges, dismisses, resolves, limits and counts down
 * notices, and the JSON built from it. Most tests feed insert_notice and then read the records,
 * where a new one is put at the front, so index 0 is the latest added. Times are passed in as
 * arguments, which keeps the expected stamps exact without a clock. The store's revision shows
 * whether a call changed anything. The last test goes through App instead, where the store has to
 * be registered before notices can reach it.
 */
#include "notifications/notice_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace korvalen::desktop {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000'000;

// A notice without an operation of its own ends up with its source as operation id, as the
// snapshot test shows. Tests therefore give the same source to notices that should merge and
// different ones to notices that should stay apart.
Notice notice(NoticeKind kind, std::string code, std::string source) {
  return make_notice(kind, std::move(code), std::move(source));
}

// The reference points into the store, so tests fetch it again after a further insert instead of
// keeping the old one.
const Notice& only_record(const NoticeStore& store) {
  EXPECT_EQ(store.records.size(), 1u);
  return store.records.front();
}

TEST(NoticeStore, TheSameOpenErrorTwiceIsOneRecordCountedTwice) {
  NoticeStore store;
  const std::string id =
      insert_notice(store, notice(NoticeKind::Error, "core.crashed", "core"), kNow);
  store.records.front().dismissed = true;
  // Same operation and same code: the first id comes back, the count goes from 1 to 2, and of the
  // two times only updated_at moves.
  EXPECT_EQ(insert_notice(store, notice(NoticeKind::Error, "core.crashed", "core"), kNow + 5), id);
  const Notice& record = only_record(store);
  EXPECT_EQ(record.count, 2u);
  EXPECT_EQ(record.created_at, kNow);
  EXPECT_EQ(record.updated_at, kNow + 5);
  EXPECT_TRUE(record.dismissed);  // the user had dismissed it; a repeat does not bring it back
  EXPECT_EQ(store.revision, 2u);
  EXPECT_EQ(id.size(), 36u);
}

TEST(NoticeStore, ADifferentMessageOfTheOperationReplacesTheRecord) {
  NoticeStore store;
  insert_notice(store, notice(NoticeKind::Progress, "core.install", "core-download"), kNow);
  store.records.front().dismissed = true;
  // Another code for the same operation takes the record over instead of adding a second, and the
  // count starts again at 1 rather than rising to 2.
  insert_notice(store, notice(NoticeKind::Success, "core.installReady", "core-download"), kNow + 1);
  EXPECT_EQ(only_record(store).count, 1u);
  EXPECT_TRUE(only_record(store).dismissed);  // a dismissed progress stays away for its outcome

  insert_notice(store, notice(NoticeKind::Error, "core.installFailed", "core-download"), kNow + 2);
  EXPECT_FALSE(only_record(store).dismissed);  // an error is shown again
}

TEST(NoticeStore, ASuccessResolvesTheErrorOfItsOperationAndKeepsItsDetails) {
  NoticeStore store;
  Notice error = notice(NoticeKind::Error, "profile.updateFailed", "profile-update");
  error.details = "timeout";
  insert_notice(store, error, kNow);
  // The success brings no details of its own, so the error's "timeout" stays readable in the
  // record. Its resolved time is that of the success.
  insert_notice(store, notice(NoticeKind::Success, "profile.updated", "profile-update"), kNow + 9);
  const Notice& record = only_record(store);
  EXPECT_EQ(record.kind, NoticeKind::Success);
  EXPECT_EQ(record.resolved_at, kNow + 9);
  EXPECT_EQ(record.details, "timeout");
}

TEST(NoticeStore, QuietTrayCodesSteerEarlierRecordsWithoutAddingAny) {
  NoticeStore store;
  // With no earlier record to steer, a quiet code gives back an empty id and leaves the revision
  // at 0, so nothing counts as changed.
  EXPECT_EQ(insert_notice(store, notice(NoticeKind::Progress, "tray.proxy", "tray-proxy"), kNow),
            "");
  EXPECT_TRUE(store.records.empty());
  EXPECT_EQ(store.revision, 0u);

  const std::string failed =
      insert_notice(store, notice(NoticeKind::Error, "sysproxy.failed", "tray-proxy"), kNow);
  // The same notice now finds an open error of its operation. It marks that error as restarted and
  // returns the error's id, and no record is added.
  EXPECT_EQ(insert_notice(store, notice(NoticeKind::Progress, "tray.proxy", "tray-proxy"), kNow),
            failed);
  EXPECT_TRUE(store.records.front().restarted);
  // The quiet success closes the error: it is resolved and dismissed, and the restarted mark is
  // taken back.
  EXPECT_EQ(insert_notice(store, notice(NoticeKind::Success, "tray.proxy", "tray-proxy"), kNow + 1),
            failed);
  const Notice& record = only_record(store);
  EXPECT_EQ(record.resolved_at, kNow + 1);
  EXPECT_TRUE(record.dismissed);
  EXPECT_FALSE(record.restarted);
}

TEST(NoticeStore, DurationsDefaultByKindAndAGivenZeroMeansNoCountdown) {
  NoticeStore store;
  Notice forever = notice(NoticeKind::Success, "a.b", "one");
  forever.duration = 0;
  insert_notice(store, forever, kNow);
  insert_notice(store, notice(NoticeKind::Success, "a.b", "two"), kNow);
  insert_notice(store, notice(NoticeKind::Error, "a.b", "three"), kNow);
  // The latest insert is first, so index 2 is the one given 0, which is stored as no duration. The
  // success without a duration gets 3000, and the error gets none, so it does not go away by
  // itself.
  EXPECT_EQ(store.records[2].duration, std::nullopt);
  EXPECT_EQ(store.records[1].duration, 3000u);
  EXPECT_EQ(store.records[0].duration, std::nullopt);
}

TEST(NoticeStore, ProgressIsClampedAndKeysCutTo160Characters) {
  NoticeStore store;
  // Values outside 0 to 100 are pulled to the nearer end. NaN is stored as none: it compares false
  // with both bounds, so a plain clamp would let it through, and JSON has no form for it.
  const std::pair<double, std::optional<double>> cases[] = {
      {150, 100}, {-3, 0}, {42.5, 42.5}, {std::nan(""), std::nullopt}};
  for (const auto& [given, stored] : cases) {
    // The value goes into the source so that each case is an operation of its own and does not
    // merge with the one before.
    Notice progress = notice(NoticeKind::Progress, "core.install", "p" + std::to_string(given));
    progress.progress = given;
    insert_notice(store, progress, kNow);
    EXPECT_EQ(store.records.front().progress, stored) << given;
  }
  Notice long_keys = notice(NoticeKind::Info, "a.b", "x");
  long_keys.operation_id = std::string(200, 'o');
  std::string wide;
  // Each round adds one character of three bytes, so the key has 170 characters in 510 bytes. The
  // cut counts characters and leaves 160 of them, 480 bytes; a cut at 160 bytes would split one.
  for (int i = 0; i < 170; ++i) wide += "\xE4\xBD\xA0";
  long_keys.dedupe_key = wide;
  insert_notice(store, long_keys, kNow);
  EXPECT_EQ(store.records.front().operation_id.size(), 160u);
  EXPECT_EQ(store.records.front().dedupe_key.size(), 160u * 3);
}

TEST(NoticeStore, TextsAreRedacted) {
  NoticeStore store;
  Notice failed = notice(NoticeKind::Error, "profile.fetchFailed", "profile-fetch");
  failed.details = "GET https://sub.example.com/link?token=s3cret: 403";
  failed.title = "password: hunter2";
  insert_notice(store, failed, kNow);
  // The hidden value runs up to the next space, so the colon after s3cret goes with it, while the
  // parameter's name and the rest of the text stay readable.
  EXPECT_EQ(store.records.front().details, "GET https://sub.example.com/link?token=[redacted] 403");
  EXPECT_EQ(store.records.front().title, "password: [redacted]");
}

TEST(NoticeStore, AtMostThirtyUndismissedTheOldestNonErrorGoesFirst) {
  NoticeStore store;
  insert_notice(store, notice(NoticeKind::Info, "a.info", "oldest-info"), kNow);
  // One info and 29 errors make exactly 30, so nothing has been dismissed so far. The next error
  // is the 31st and forces a choice.
  for (int i = 0; i < 29; ++i) {
    insert_notice(store, notice(NoticeKind::Error, "a.error", "error-" + std::to_string(i)), kNow);
  }
  insert_notice(store, notice(NoticeKind::Error, "a.error", "error-29"), kNow);
  EXPECT_TRUE(store.records.back().dismissed);  // the info, though older errors exist

  // Every undismissed record is an error now: a new success is dismissed at once.
  insert_notice(store, notice(NoticeKind::Success, "a.ok", "new-success"), kNow);
  // Being dismissed only hides a notice; the record itself is still in the store.
  EXPECT_TRUE(store.records.front().dismissed);
}

TEST(NoticeStore, TheHistoryKeepsFiftyRemovingCompletedRecordsFirst) {
  NoticeStore store;
  for (int i = 0; i < 50; ++i) {
    insert_notice(store, notice(NoticeKind::Error, "a.error", "error-" + std::to_string(i)), kNow);
  }
  const std::string id = insert_notice(store, notice(NoticeKind::Success, "a.ok", "other"), kNow);
  // An id is returned even though the record was already removed again, so an id does not prove
  // that its notice is still in the history.
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(store.records.size(), 50u);
  EXPECT_EQ(store.records.front().source, "error-49");  // the new success was the one to go

  // Only errors are left now, so there is no completed record to give up and the oldest, error-0,
  // goes.
  insert_notice(store, notice(NoticeKind::Error, "a.error", "error-50"), kNow);
  EXPECT_EQ(store.records.size(), 50u);
  EXPECT_EQ(store.records.back().source, "error-1");
}

TEST(NoticeStore, ResolvingHonoursOnlyTheRestartingCode) {
  NoticeStore store;
  insert_notice(store, notice(NoticeKind::Info, "core.restarting", "ui-op"), kNow);
  insert_notice(store, notice(NoticeKind::Progress, "core.restarting", "ui-progress"), kNow);
  Notice warning = notice(NoticeKind::Warning, "a.warn", "other-op");
  // The warning has another operation but this key, which shows that resolving looks at the dedupe
  // key as well as at the operation.
  warning.dedupe_key = "ui-op";
  insert_notice(store, warning, kNow);
  const std::uint64_t revision = store.revision;

  // Two calls that must change nothing: the first names another code, the second names the right
  // code but meets a progress record, which its own operation has to finish.
  resolve_notices(store, "ui-op", "something.else", kNow + 1);
  EXPECT_EQ(store.revision, revision);
  resolve_notices(store, "ui-progress", "core.restarting", kNow + 1);
  EXPECT_EQ(store.revision, revision);
  // Both the info and the warning match "ui-op", but only the info has this code. One call that
  // changes something raises the revision by one.
  resolve_notices(store, "ui-op", "core.restarting", kNow + 2);
  EXPECT_EQ(store.revision, revision + 1);
  EXPECT_EQ(store.records[2].resolved_at, kNow + 2);  // the info
  EXPECT_FALSE(store.records[0].resolved_at);         // the warning waits for a code-less resolve
  // Without a code the restriction falls away, so the warning is resolved too, and dismissed with
  // it.
  resolve_notices(store, "ui-op", std::nullopt, kNow + 3);
  EXPECT_EQ(store.records[0].resolved_at, kNow + 3);
  EXPECT_TRUE(store.records[0].dismissed);
}

TEST(NoticeStore, TwoShownNoticesByRankCountDownOnlyInAReadyWindow) {
  NoticeStore store;
  insert_notice(store, notice(NoticeKind::Info, "a.info", "info"), kNow);
  insert_notice(store, notice(NoticeKind::Success, "a.ok", "ok"), kNow);
  insert_notice(store, notice(NoticeKind::Warning, "a.warn", "warn"), kNow);
  const std::vector<Notice> shown = active_notices(store);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].source, "warn");
  EXPECT_EQ(shown[1].source, "ok");  // equal rank: the newer first

  // 5000 is more than the success's 3000, so it would have expired here if time counted without a
  // window.
  expire_notices(store, 5000);
  EXPECT_FALSE(store.records[1].dismissed);  // no window shows the toasts
  store.display_window = "main";
  store.ready_windows.insert("main");
  // 3000 less 2999 leaves 1, and the notice is still there; the next single unit brings it to zero
  // and dismisses it.
  expire_notices(store, 2999);
  EXPECT_EQ(store.records[1].remaining, 1u);
  expire_notices(store, 1);
  EXPECT_TRUE(store.records[1].dismissed);
  // Both shown notices lose the same 3000, so the warning has 5000 left of its 8000. The info
  // keeps its full 5000 because its time starts only once it is shown.
  EXPECT_EQ(store.records[0].remaining, 8000u - 3000u);
  EXPECT_EQ(store.records[2].remaining, 5000u);  // not shown, not counted down
}

TEST(NoticeStore, TheSnapshotHasTheWireForm) {
  NoticeStore store;
  Notice posted = notice(NoticeKind::Error, "core.crashed", "core-failure");
  // An id set by the caller is kept instead of a generated one, which makes the text below
  // predictable.
  posted.id = "n1";
  posted.actions = {NoticeAction::Diagnostics, NoticeAction::RetrySystemProxy};
  insert_notice(store, posted, 5);
  // The whole text is compared, so key names and their order count. Unset values appear as null
  // and are not left out, an open notice stands in both lists, and fields such as remaining and
  // restarted are not sent.
  EXPECT_EQ(
      serialize_notification_snapshot(build_notification_snapshot(store)).dump(),
      R"({"revision":1,"active":[{"id":"n1","kind":"error","code":"core.crashed","title":"","titleKey":"","description":"","details":"","source":"core-failure","operationId":"core-failure","dedupeKey":"","duration":null,"actions":["diagnostics","retrySystemProxy"],"progress":null,"createdAt":5,"updatedAt":5,"readAt":null,"resolvedAt":null,"count":1,"dismissed":false}],)"
      R"("history":[{"id":"n1","kind":"error","code":"core.crashed","title":"","titleKey":"","description":"","details":"","source":"core-failure","operationId":"core-failure","dedupeKey":"","duration":null,"actions":["diagnostics","retrySystemProxy"],"progress":null,"createdAt":5,"updatedAt":5,"readAt":null,"resolvedAt":null,"count":1,"dismissed":false}],"navigateTo":null})");
}

TEST(NoticeStore, PostingBeforeRegistrationIsDropped) {
  App app;
  // Nothing is managed by the app yet, so this notice is lost without an error. The single record
  // found at the end shows that it was not kept for later either.
  push_notice(app, notice(NoticeKind::Info, "a.b", "c"));
  auto notifications = std::make_shared<Notifications>();
  ASSERT_TRUE(app.manage(notifications));
  // A failed result is turned into a notice that carries the error text as its details and offers
  // diagnostics as its action.
  push_result_notice(app, "store.saveFailed", "settings-save",
                     Result<void, std::string>(unexpected(std::string("disk full"))));
  const auto store = notifications->store.lock();
  ASSERT_EQ(store->records.size(), 1u);
  EXPECT_EQ(store->records.front().details, "disk full");
  EXPECT_EQ(store->records.front().actions, std::vector<NoticeAction>{NoticeAction::Diagnostics});
}

}  // namespace
}  // namespace korvalen::desktop
