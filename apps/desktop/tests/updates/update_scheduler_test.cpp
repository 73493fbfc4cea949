// The update scheduler's passes with a clock the test moves, against a loopback subscription and
// rule-set server: the due rules, the back-off of a failing item with one merged notice, and the
// recovery that clears the mark and resolves the notice.

#include "updates/update_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>

#include "../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "korvalen/time/clock.h"
#include "updates/profile_update.h"
#include "updates/rule_set_update.h"
#include "updates_test_support.h"

namespace korvalen::desktop {
namespace {

using platform::testing::LoopbackServer;
using platform::testing::Response;

// Stored in each remote profile and served by the loopback server, so a successful update brings
// back the content the profile already has.
constexpr const char* kContent =
    "proxies:\n  - {name: A, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, "
    "password: pw}\n";

// Leaves last_updated unset, which makes the profile due on the first pass. The interval is in
// minutes here, but in seconds for rule_set().
store::Profile remote(std::string id, std::string url, std::uint32_t interval_min) {
  store::Profile profile;
  profile.id = std::move(id);
  profile.name = profile.id;
  profile.kind = store::ProfileKind::Remote;
  profile.url = std::move(url);
  profile.content = kContent;
  profile.update_interval_min = interval_min;
  return profile;
}

store::RuleSet rule_set(std::string id, std::string url, std::uint32_t interval) {
  store::RuleSet made;
  made.id = std::move(id);
  made.name = made.id;
  made.url = std::move(url);
  made.target = "DIRECT";
  made.enabled = true;
  made.interval_secs = interval;
  made.payload = {"a.example"};
  return made;
}

class UpdateSchedulerTest : public ::testing::Test {
 protected:
  // make_store() runs while app_ is being initialised and asks server_ for its URL, so server_
  // must stay declared above app_.
  UpdateSchedulerTest() : app_(make_store()) {
    app_.save();
    // Rule-set paths always succeed. Other requests read failing_ afresh, so a test can switch the
    // outcome between passes.
    server_.set_handler([this](const platform::testing::Request& request) {
      if (request.target.starts_with("/rules")) return Response::text(200, "a.example\n");
      return Response::text(failing_ ? 500 : 200, kContent);
    });
    deps_.now_secs = [this] { return now_.load(); };
    deps_.update_profile = [this](std::string_view id) {
      return update_profile_and_apply(*app_.app, app_.state(), id);
    };
    deps_.update_rule_set = [this](std::string_view id) {
      return update_rule_set_and_apply(*app_.app, app_.state(), id);
    };
  }
  store::StoreSchema make_store() {
    store::StoreSchema store = store::default_store();
    store.profiles.push_back(remote("sub", server_.url("/sub"), 60));
    return store;
  }
  // Leaves the clock at the given time, so a later pass_at(now_) repeats the same instant.
  void pass_at(std::uint64_t at) {
    now_ = at;
    run_update_pass(*app_.app, app_.state(), deps_);
  }
  // Counts from the start of the server and never resets, so tests compare running totals.
  std::size_t subscription_requests() {
    std::size_t count = 0;
    for (const auto& request : server_.requests()) count += request.target == "/sub" ? 1 : 0;
    return count;
  }
  // app_.notices() returns a copy, so moving entries out of it leaves the notification centre
  // untouched.
  std::vector<Notice> notices_with(std::string_view code) {
    std::vector<Notice> found;
    for (Notice& notice : app_.notices()) {
      if (notice.code == code) found.push_back(std::move(notice));
    }
    return found;
  }

  LoopbackServer server_;
  testing::UpdatesApp app_;
  UpdateSchedulerDeps deps_;
  // The scheduler's clock starts at the real time, which the stored update times come from.
  std::atomic<std::uint64_t> now_{now_unix_secs()};
  std::atomic<bool> failing_{true};
};

TEST_F(UpdateSchedulerTest, AFailingProfileBacksOffWithOneMergedNoticeAndRecovers) {
  std::uint64_t t = now_;
  // The wait doubles from 900 s up to a cap: 14400 would double to 28800 but is held at 21600, and
  // the seventh entry shows that the cap stays.
  const std::uint64_t delays[] = {900, 1800, 3600, 7200, 14400, 21600, 21600};
  for (std::size_t n = 0; n < std::size(delays); ++n) {
    SCOPED_TRACE("failure " + std::to_string(n + 1));
    pass_at(t);
    ASSERT_EQ(subscription_requests(), n + 1);
    const auto mark = find_auto_update_mark("sub");
    ASSERT_TRUE(mark);
    EXPECT_EQ(*mark, (AutoUpdateMark{static_cast<std::uint32_t>(n + 1), t + delays[n]}));
    const auto notices = notices_with("profile.updateFailed");
    ASSERT_EQ(notices.size(), 1u) << "one notice per item";
    EXPECT_EQ(notices[0].count, n + 1);
    EXPECT_EQ(notices[0].operation_id, "profile-auto-update-sub");
    EXPECT_EQ(notices[0].details, "network: Subscription fetch failed: HTTP 500");
    EXPECT_EQ(notices[0].resolved_at, std::nullopt);
    // One second early must send nothing. The loop then moves t to the exact retry time, where the
    // next round expects a request, so both sides of the limit are checked.
    pass_at(t + delays[n] - 1);
    EXPECT_EQ(subscription_requests(), n + 1) << "not before the retry time";
    t += delays[n];
  }
  failing_ = false;
  pass_at(t);
  EXPECT_FALSE(find_auto_update_mark("sub")) << "a success clears the mark";
  // A resolved notice stays in the store with its time set, so it can still be read here.
  EXPECT_TRUE(notices_with("profile.updateFailed")[0].resolved_at);
  EXPECT_TRUE(app_.live().profiles[0].last_update->ok);
  const std::size_t requests = subscription_requests();
  // The success was stamped with real time, while the seven delays have moved the test clock 71100
  // s ahead. The next due time is therefore counted from the real clock, with 5 s of slack either
  // way.
  pass_at(now_unix_secs() + 60 * 60 - 5);
  EXPECT_EQ(subscription_requests(), requests) << "due again only after the interval";
  pass_at(now_unix_secs() + 60 * 60 + 5);
  EXPECT_EQ(subscription_requests(), requests + 1);
  EXPECT_EQ(app_.events("profile://updated").size(), std::size(delays) + 2)
      << "after every failure and success";
}

TEST_F(UpdateSchedulerTest, AnImportDuringTheDownloadLeavesNoMarkAndNoNotice) {
  deps_.update_profile = [this](std::string_view id) {
    return update_profile_and_apply(*app_.app, app_.state(), id, [this](std::string_view url) {
      // The import is simulated before the fetch, and the temporary lock is released before the
      // download starts. failing_ is still true, so the server answers 500, yet the changed
      // generation keeps that failure from being recorded.
      ++app_.state().package_slot.lock()->import_generation;
      return default_subscription_fetch()(url);
    });
  };
  pass_at(now_);
  EXPECT_FALSE(find_auto_update_mark("sub"));
  EXPECT_TRUE(app_.notices().empty());
  EXPECT_TRUE(app_.events("profile://updated").empty());
}

TEST(UpdateDueTest, IntervalsMarksAndKinds) {
  const AutoUpdateMarks none;
  // Profiles are keyed by bare id and rule sets with a "ruleset:" prefix. Each mark holds the
  // failure count, then the earliest retry time.
  const AutoUpdateMarks marked = {{"p", {3, 5000}}, {"ruleset:r", {1, 5000}}};
  store::Profile profile = remote("p", "http://127.0.0.1/", 60);
  EXPECT_TRUE(profile_update_due(profile, none, 0)) << "never updated: due at once";
  profile.last_updated = 1000;
  // 60 minutes are 3600 s, so an update at 1000 is due from 4600 on.
  EXPECT_FALSE(profile_update_due(profile, none, 4599));
  EXPECT_TRUE(profile_update_due(profile, none, 4600));
  EXPECT_FALSE(profile_update_due(profile, marked, 4999)) << "a mark replaces the interval";
  EXPECT_TRUE(profile_update_due(profile, marked, 5000));
  // A wrapping sum would give 3589 and make the profile due at once.
  profile.last_updated = std::numeric_limits<std::uint64_t>::max() - 10;
  EXPECT_FALSE(profile_update_due(profile, none, std::numeric_limits<std::uint64_t>::max() - 1))
      << "the sum saturates";
  // Zero switches automatic updates off; even the largest possible time does not make the profile
  // due.
  profile.update_interval_min = 0;
  EXPECT_FALSE(profile_update_due(profile, none, std::numeric_limits<std::uint64_t>::max()));
  profile.kind = store::ProfileKind::Local;
  profile.update_interval_min = 60;
  // No last update and an expired mark would each make a remote profile due, so only the kind can
  // hold this one back.
  profile.last_updated.reset();
  EXPECT_FALSE(profile_update_due(profile, marked, 9999)) << "local profiles never";

  store::RuleSet rules = rule_set("r", "http://127.0.0.1/", 60);
  rules.updated_at = 1000;
  EXPECT_FALSE(rule_set_update_due(rules, none, 1299)) << "intervals below 300 s count as 300";
  EXPECT_TRUE(rule_set_update_due(rules, none, 1300));
  EXPECT_FALSE(rule_set_update_due(rules, marked, 4999));
  EXPECT_TRUE(rule_set_update_due(rules, marked, 5000));
  rules.enabled = false;
  EXPECT_FALSE(rule_set_update_due(rules, marked, 9999)) << "disabled: never, mark or not";
}

TEST_F(UpdateSchedulerTest, OneRuleSetPerPassAndItsFailuresOnlyWhileUnchanged) {
  {
    // The block frees the store lock before the first pass. With the profiles cleared, only rule
    // sets can be due.
    auto live = app_.state().store.lock();
    live->handle.store.profiles.clear();
    live->handle.store.rule_sets.push_back(rule_set("r1", server_.url("/rules/1"), 3600));
    live->handle.store.rule_sets.push_back(rule_set("r2", server_.url("/rules/2"), 3600));
  }
  std::vector<std::string> updated;
  const auto real = deps_.update_rule_set;
  deps_.update_rule_set = [&](std::string_view id) {
    updated.emplace_back(id);
    return real(id);
  };
  // Three passes at one instant: the first takes r1, the second r2, and the third finds nothing
  // due.
  pass_at(now_);
  EXPECT_EQ(updated, std::vector<std::string>{"r1"});
  pass_at(now_);
  EXPECT_EQ(updated, (std::vector<std::string>{"r1", "r2"}));
  pass_at(now_);
  EXPECT_EQ(updated.size(), 2u) << "both fresh now";

  deps_.update_rule_set = [](std::string_view) -> Result<void, std::string> {
    return unexpected(std::string("download failed"));
  };
  // 3700 s is past the 3600 s interval, so both sets are due again and r1, first in the list, is
  // tried and fails.
  const std::uint64_t later = now_ + 3700;
  pass_at(later);
  EXPECT_EQ(find_auto_update_mark("ruleset:r1"), (AutoUpdateMark{1, later + 900}));
  ASSERT_EQ(notices_with("ruleset.updateFailed").size(), 1u);
  EXPECT_EQ(notices_with("ruleset.updateFailed")[0].operation_id, "ruleset:r1");
  deps_.update_rule_set = [this](std::string_view) -> Result<void, std::string> {
    // r1 is waiting for its retry time, so this pass reaches r2, at index 1. Its target changes
    // during the update, so the failure belongs to a rule set that no longer matches the stored
    // one.
    app_.state().store.lock()->handle.store.rule_sets[1].target = "REJECT";
    return unexpected(std::string("download failed"));
  };
  pass_at(now_);
  EXPECT_FALSE(find_auto_update_mark("ruleset:r2")) << "edited meanwhile: no mark";
  EXPECT_EQ(notices_with("ruleset.updateFailed").size(), 1u);
}

}  // namespace
}  // namespace korvalen::desktop
