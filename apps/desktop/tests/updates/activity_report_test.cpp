// The daily activity report against a loopback collector: nothing without the user's consent,
// exactly the four anonymous fields, and the attempt limits of a day.

#include "updates/activity_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "../engine/engine_test_support.h"
#include "../support/shell_test_support.h"
#include "app/app_state.h"
#include "config/application_config.h"
#include "korvalen/store/store_persistence.h"

namespace korvalen::desktop {
namespace {

using platform::testing::LoopbackServer;
using platform::testing::Request;
using platform::testing::Response;

// 2026-12-17 10:00 UTC.
constexpr std::uint64_t kNow = 1'797'501'600;

// Each test calls build() itself, so it can first change the collector's answer. The last test
// never builds the app and works on the state file alone.
class ActivityReportTest : public ::testing::Test {
 protected:
  // The accepting answer is the default, since 204 is the one status that counts as a delivered
  // report.
  void SetUp() override { answer(204); }

  void build() {
    AppStateParts parts;
    parts.data_dir = dir_.path();
    parts.store.handle.path = dir_.path() / "store.json";
    parts.store.handle.store = store::default_store();
    // The profile and node names a report must never carry.
    store::Profile profile;
    profile.id = "p1";
    profile.name = "Secret Profile";
    profile.url = "https://sub.example/token=abc";
    profile.content = "proxies: [{name: HK-Node, type: ss}]";
    parts.store.handle.store.profiles.push_back(profile);
    // The state comes from the test's own folder, and its endpoint is then pointed at the loopback
    // collector. Both must happen before the parts are moved into the app state, or a pass would
    // not reach this collector.
    parts.activity = load_activity_state(dir_.path());
    parts.activity->endpoint = collector_.url("/api/v1/active");
    app_->manage(std::make_shared<AppState>(*app_, std::move(parts)));
  }
  void answer(int status) {
    // The status is captured by value because the handler is called long after this function has
    // returned.
    collector_.set_handler([status](const Request&) { return Response::text(status, ""); });
  }
  std::filesystem::path file() const { return dir_.path() / kActivityFileName; }
  DailyState on_disk() { return parse_daily_state(testing::read_text(file())).value(); }

  // Members are destroyed in reverse order, so the fixture lets go of the app before the collector
  // and the folder it works with.
  testing::TempDir dir_;
  LoopbackServer collector_;
  std::shared_ptr<App> app_ = std::make_shared<App>();
};

TEST_F(ActivityReportTest, NothingIsSentUntilTheUserAllowsIt) {
  build();
  EXPECT_FALSE(get_activity_reporting(*app_));
  activity_report_pass(*app_, kNow);
  activity_report_pass(*app_, kNow + 86400);
  EXPECT_EQ(collector_.request_count(), 0u);
  // Without consent a pass leaves no trace on disk either; the file appears only once the setting
  // has been changed.
  EXPECT_FALSE(std::filesystem::exists(file()));

  // Allowed, then withdrawn: nothing more goes out.
  ASSERT_TRUE(set_activity_reporting(*app_, true));
  ASSERT_TRUE(set_activity_reporting(*app_, false));
  activity_report_pass(*app_, kNow);
  EXPECT_EQ(collector_.request_count(), 0u);
  EXPECT_FALSE(on_disk().enabled);
}

TEST_F(ActivityReportTest, AReportCarriesExactlyTheFourAnonymousFields) {
  build();
  ASSERT_TRUE(set_activity_reporting(*app_, true));
  activity_report_pass(*app_, kNow);
  ASSERT_EQ(collector_.request_count(), 1u);
  const Request request = collector_.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/v1/active");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  const DailyState state = on_disk();
  EXPECT_TRUE(state.succeeded);
  // Days are counted in UTC+8: (1797501600 + 28800) / 86400 is 20804.75, so the day is 20804 and
  // the local time 18:00.
  EXPECT_EQ(state.day, 20804u);
  ASSERT_EQ(state.daily_id.size(), 32u);
  // The whole body is compared as text, so an extra field, another order or added spaces would
  // fail. The identifier comes from the state file, which shows that the one sent is the one
  // saved.
  EXPECT_EQ(request.body, R"({"daily_id":")" + state.daily_id +
                              R"(","day":20804,"platform":"linux","version":")" +
                              build_application_config().version + R"("})");
  for (const char* private_text : {"Secret", "HK-Node", "sub.example", "token", "p1"}) {
    EXPECT_EQ(request.body.find(private_text), std::string::npos) << private_text;
  }
  // Once accepted, the day is done.
  activity_report_pass(*app_, kNow + 3600);
  EXPECT_EQ(collector_.request_count(), 1u);
  // A new day (UTC+8) gets a new identifier.
  activity_report_pass(*app_, kNow + 86400);
  ASSERT_EQ(collector_.request_count(), 2u);
  EXPECT_NE(on_disk().daily_id, state.daily_id);
}

// The first attempt and the five after the pauses 60, 120, 300, 900 and 1800 make six. The last
// falls 3180 seconds after kNow, at 18:53 in UTC+8, so the day does not change in between.
TEST_F(ActivityReportTest, FailedAttemptsWaitTheirPausesAndStopAfterSix) {
  answer(200);  // anything but 204 is a failed attempt
  build();
  ASSERT_TRUE(set_activity_reporting(*app_, true));
  activity_report_pass(*app_, kNow);
  EXPECT_EQ(on_disk().direct_attempts, 1u);
  EXPECT_EQ(on_disk().next_direct, kNow + 60);
  activity_report_pass(*app_, kNow + 10);
  EXPECT_EQ(collector_.request_count(), 1u) << "still pausing";
  std::uint64_t now = kNow;
  // Each pass comes at the very second a pause ends. All six requests arrive, so a pass at exactly
  // that time is already due.
  for (const std::uint64_t pause : {60, 120, 300, 900, 1800}) {
    now += pause;
    activity_report_pass(*app_, now);
  }
  EXPECT_EQ(collector_.request_count(), 6u);
  activity_report_pass(*app_, now + 3600);  // later that day
  EXPECT_EQ(collector_.request_count(), 6u);
  // The clock set back a day: nothing until the day comes again.
  activity_report_pass(*app_, kNow - 86400);
  EXPECT_EQ(collector_.request_count(), 6u);
}

TEST_F(ActivityReportTest, AStateFileThatCannotBeReadSwitchesReportingOff) {
  // The four counters and times hold different numbers, so two swapped fields would show in the
  // text.
  const DailyState sample{true, 20804, "0123456789abcdef0123456789abcdef", 1, 2, 3, 4, false};
  const std::string compact = serialize_daily_state(sample);
  EXPECT_EQ(compact,
            R"({"enabled":true,"day":20804,"daily_id":"0123456789abcdef0123456789abcdef",)"
            R"("direct_attempts":1,"next_direct":2,"proxy_attempts":3,"next_proxy":4,)"
            R"("succeeded":false})");
  // The positional form is read too, with the values in the same order as the keys of the object
  // form.
  EXPECT_EQ(parse_daily_state(R"([true,20804,"0123456789abcdef0123456789abcdef",1,2,3,4,false])")
                .value(),
            sample);
  EXPECT_NE(parse_daily_state("[true,1]").error().find("struct DailyState with 8 elements"),
            std::string::npos);
  // In turn: cut-off JSON, missing fields, a repeated "day" key and a bare number. The second and
  // third say enabled, so a lenient reader would turn reporting on.
  for (const std::string& bad :
       {std::string("{"), std::string(R"({"enabled":true})"),
        compact.substr(0, compact.size() - 1) + R"(,"day":1})", std::string("-1")}) {
    testing::write_file(file(), bad);
    const auto loaded = load_activity_state(dir_.path());
    EXPECT_FALSE(loaded->daily.enabled) << bad;
  }
  // The same text without the extra key loads in full, so the refusals above come from the damage
  // and not from the path.
  testing::write_file(file(), compact);
  EXPECT_EQ(load_activity_state(dir_.path())->daily, sample);
}

}  // namespace
}  // namespace korvalen::desktop
