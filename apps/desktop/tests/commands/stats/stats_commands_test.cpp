// The statistics, log-settings and diagnostic-log commands through the real dispatcher.

#include "commands/stats/stats_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "../../stats/stats_test_support.h"
#include "app/app_state.h"
#include "commands/stats/diag_log.h"
#include "commands/stats/log_settings.h"
#include "korvalen/store/message_language.h"
#include "streams/stream_state.h"
#include "streams/traffic_streams.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::call;
using testing::quoted;

// Fixture that runs the commands by name against a real AppState in a temporary folder. Tests call
// answer() for a command's reply and read the same store and streams through stats() and state(),
// so both what was said and what was changed can be checked.
class StatsCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::set_message_language("en");
    AppStateParts parts;
    parts.data_dir = fixture_.dir.path();
    parts.store.handle.path = fixture_.dir.path() / "store.json";
    // The default store exists only in memory here; store.json appears with the first command that
    // saves, which the retention test relies on.
    parts.store.handle.store = store::default_store();
    parts.stats = fixture_.fresh_store();
    parts.traffic_samples = std::make_shared<TrafficSamples>();
    // The stream events go to a callback that drops them; only the log folder and the saving flag
    // matter to these tests.
    parts.streams = std::make_shared<StreamState>([](std::string_view, std::string) {},
                                                  fixture_.dir.path() / "logs");
    app_->manage(std::make_shared<AppState>(*app_, std::move(parts)));
    register_stats_commands(dispatcher_);
  }
  // The message language belongs to no fixture object, so without this the choice made in SetUp
  // would carry over into later tests of the same process.
  void TearDown() override { store::set_message_language(""); }

  AppState& state() { return *app_->state<AppState>(); }
  TrafficStatsStore& stats() { return *state().stats; }
  // Uses EXPECT because a helper that returns a value cannot use ASSERT. A failed call is
  // therefore reported with its arguments and its reply is still parsed. A command without a
  // result answers null, which compares equal to nullptr.
  json answer(const std::string& name, const std::string& args = "{}") {
    const CommandReply reply = call(dispatcher_, name, args);
    EXPECT_TRUE(reply.ok) << name << " " << args << ": " << reply.json;
    return json::parse(reply.json);
  }
  // Counts the entries of the snapshots folder, and gives 0 while no save has created it. An
  // iterator that fails to open equals the end iterator, so that case also counts as 0.
  std::size_t snapshots() {
    std::error_code ignored;
    const fs::path dir = fixture_.dir.path() / "snapshots";
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir, ignored), fs::directory_iterator()));
  }

  // Declared first and so destroyed last: the temporary folder has to outlive the AppState that
  // keeps its files there.
  testing::StatsFixture fixture_;
  std::shared_ptr<App> app_ = std::make_shared<App>();
  // Holds a reference to the App, so it must stay declared after app_.
  CommandDispatcher dispatcher_{*app_};
};

TEST_F(StatsCommandsTest, TrafficStatsAnswersTheWindowOfDaysAsked) {
  {
    // The braces release this guard before any command runs; a command locking the same data on
    // this thread would otherwise never get it.
    auto data = stats().data.lock();
    for (int back = 0; back < 30; ++back) {
      // Thirty days, 2026-02-08 to 2026-03-09, with one byte up each, so the total of a window
      // equals its number of days.
      data->days[*day_key_minus("2026-03-09", back)].domains["h"] = {1, 0};
    }
  }
  // A missing or null count means 7 and 0 is raised to 1. The counts 90 and 4294967295, the
  // largest 32-bit value, both end at the 30 stored days, so a huge count must not wrap around in
  // the date arithmetic.
  const std::vector<std::pair<std::string, std::size_t>> cases = {{"{}", 7},
                                                                  {R"({"days":null})", 7},
                                                                  {R"({"days":0})", 1},
                                                                  {R"({"days":1})", 1},
                                                                  {R"({"days":30})", 30},
                                                                  {R"({"days":90})", 30},
                                                                  {R"({"days":4294967295})", 30}};
  for (const auto& [args, days] : cases) {
    const json report = answer("traffic_stats", args);
    ASSERT_EQ(report["daily"].size(), days) << args;
    // The days run from oldest to newest, so the last one is the fixture's current day.
    EXPECT_EQ(report["daily"].back()["key"], "2026-03-09") << args;
    EXPECT_EQ(report["domains"][0], (json{{"key", "h"}, {"up", days}, {"down", 0}})) << args;
  }
  // Negative, fractional and quoted numbers are refused rather than rounded or converted, and the
  // error names the argument.
  for (const char* bad : {R"({"days":-1})", R"({"days":7.5})", R"({"days":"7"})"}) {
    const CommandReply reply = call(dispatcher_, "traffic_stats", bad);
    EXPECT_FALSE(reply.ok) << bad;
    EXPECT_NE(reply.json.find("invalid args `days`"), std::string::npos) << reply.json;
  }
}

TEST_F(StatsCommandsTest, TrafficStatsRanksTheTopTenAndTotalsDaysByDomains) {
  {
    auto data = stats().data.lock();
    DayBuckets& today = data->days["2026-03-09"];
    for (const char* name : {"b", "ab", "a"}) today.domains[name] = {1, 1};
    // The sums run from 100 for big0 to 111 for big11. With a, ab, b and kOtherKey that makes 16
    // names for ten places.
    for (int i = 0; i < 12; ++i)
      today.domains["big" + std::to_string(i)] = {100 + std::uint64_t(i), 0};
    // kOtherKey is ranked like an ordinary domain and also counts towards the day's total.
    today.domains[kOtherKey] = {1000, 0};
    // Far larger than the domains together, so it would show at once if nodes leaked into the
    // daily totals.
    today.nodes["N"] = {999999, 0};
    data->days["2026-03-08"].domains["a"] = {0, 500};
    data->days["2026-03-07"];  // a stored day with nothing in it
  }
  const json report = answer("traffic_stats", R"({"days":3})");
  ASSERT_EQ(report["domains"].size(), 10u);
  EXPECT_EQ(report["domains"][0]["key"], kOtherKey);
  EXPECT_EQ(report["domains"][1]["key"], "a");  // 1/501 over two days
  // Places 0 and 1 go to kOtherKey with 1000 and a with 502; the other eight go to big11 down to
  // big4, and big3 is cut.
  EXPECT_EQ(report["domains"][9]["key"], "big4");
  EXPECT_EQ(report["nodes"], json::parse(R"([{"key":"N","up":999999,"down":0}])"));
  // Today's up is 3 from the short names, 1266 from the big ones (12 times 100 plus 66) and 1000
  // from kOtherKey, together 2269. The empty day is still listed, with zeros.
  EXPECT_EQ(report["daily"], json::parse(R"([{"key":"2026-03-07","up":0,"down":0},
      {"key":"2026-03-08","up":0,"down":500},{"key":"2026-03-09","up":2269,"down":3}])"));

  // Equal sums order by key: a before ab before b.
  TrafficNameMap ties{{"b", {1, 1}}, {"ab", {2, 0}}, {"a", {0, 2}}};
  const auto top = top_traffic_entries(ties);
  ASSERT_EQ(top.size(), 3u);
  // Of the six possible orders only a, ab, b joins to this text, so one comparison checks all
  // three places.
  EXPECT_EQ(top[0].key + top[1].key + top[2].key, "aabb");
}

TEST_F(StatsCommandsTest, PauseClearAndControlFollowTheWarning) {
  EXPECT_EQ(answer("traffic_stats_control"), json::parse(R"({"paused":false,"warning":null})"));
  // The guard is a temporary that ends with the statement, so the commands that follow can take
  // the lock again.
  const std::uint64_t epoch = stats().data.lock()->epoch;
  EXPECT_EQ(answer("traffic_stats_set_paused", R"({"paused":false})"), nullptr);
  EXPECT_EQ(stats().data.lock()->epoch, epoch);  // same value: written, no new epoch
  EXPECT_FALSE(stats().data.lock()->rebaseline);
  EXPECT_EQ(fixture_.writes_seen(), 1);

  answer("traffic_stats_set_paused", R"({"paused":true})");
  // A real change of the flag raises the epoch by exactly one and asks for a rebaseline, unlike
  // the repeated value above.
  EXPECT_EQ(stats().data.lock()->epoch, epoch + 1);
  EXPECT_TRUE(stats().data.lock()->rebaseline);
  EXPECT_EQ(answer("traffic_stats_control")["paused"], true);

  // The warning is planted directly instead of growing a history file past the limit.
  const std::string warning =
      "Traffic stats history exceeded 64 MiB; recording paused and "
      "original file preserved. Back up and clear local stats";
  *stats().warning.lock() = warning;
  // While a warning stands, recording cannot be resumed, and the refusal is the warning text
  // itself.
  const CommandReply refused = call(dispatcher_, "traffic_stats_set_paused", R"({"paused":false})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, quoted(warning));
  EXPECT_EQ(answer("traffic_stats_control")["warning"], warning);
  // The argument is required: leaving it out is an error, not a default.
  EXPECT_FALSE(call(dispatcher_, "traffic_stats_set_paused", "{}").ok);

  stats().data.lock()->days["2026-03-09"].domains["a"] = {1, 1};
  EXPECT_EQ(answer("traffic_stats_clear"), nullptr);
  // Clearing removes the warning but leaves recording paused, so resuming remains a separate step.
  EXPECT_EQ(answer("traffic_stats_control"), json::parse(R"({"paused":true,"warning":null})"));
  // The planted day is gone from the file as well, and the pause and the rebaseline request are
  // saved with the empty history.
  EXPECT_EQ(testing::read_text(fixture_.file()),
            R"({"basis":{},"days":{},"paused":true,"rebaseline":true})");
  // The same call was refused before the clear; with the warning gone it succeeds.
  EXPECT_EQ(answer("traffic_stats_set_paused", R"({"paused":false})"), nullptr);
}

TEST_F(StatsCommandsTest, TrafficHistoryAnswersTheSamplesOldestFirst) {
  EXPECT_EQ(answer("traffic_history"), json::array());
  record_traffic_sample(*state().traffic_samples, R"({"up":1,"down":2})");
  // A negative count is stored as 0, and the sample keeps its other direction instead of being
  // dropped.
  record_traffic_sample(*state().traffic_samples, R"({"up":-1,"down":4})");
  EXPECT_EQ(answer("traffic_history"), json::parse(R"([{"up":1,"down":2},{"up":0,"down":4}])"));
}

TEST_F(StatsCommandsTest, LogSettingsAreSavedAndRetentionRefusesOtherValues) {
  EXPECT_EQ(answer("logs_settings"), json::parse(R"({"save_enabled":true,"retention_days":7})"));
  // Values next to accepted ones (1 and 7) and beyond a month are refused, with the number
  // repeated in the message.
  for (const int days : {0, 2, 31}) {
    const CommandReply reply =
        call(dispatcher_, "set_logs_retention", R"({"days":)" + std::to_string(days) + "}");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, quoted("invalid retention days: " + std::to_string(days)));
  }
  // A refused value must not reach the save: the file has not been created yet.
  EXPECT_FALSE(fs::exists(fixture_.dir.path() / "store.json"));

  fs::create_directories(fixture_.dir.path() / "logs");
  for (const char* name : {"2026-03-08.log", "2026-03-09.log"}) {
    std::ofstream(fixture_.dir.path() / "logs" / name) << "x";
  }
  // The real clock decides "today" here; both files are long expired then.
  EXPECT_EQ(answer("set_logs_retention", R"({"days":1})"), nullptr);
  // Setting the retention prunes at once, without waiting for a later retention pass.
  EXPECT_TRUE(fs::is_empty(fixture_.dir.path() / "logs"));
  EXPECT_EQ(answer("set_logs_save", R"({"enabled":false})"), nullptr);
  // The streams hold their own copy of the setting, which has to change together with the store.
  EXPECT_FALSE(state().streams->log_saving.load());
  EXPECT_EQ(answer("set_logs_save", R"({"enabled":false})"), nullptr);
  // Three accepted saves leave two snapshots, because before the first one there was no store.json
  // to keep.
  EXPECT_EQ(snapshots(), 2u);  // the same value is saved again
  EXPECT_EQ(answer("logs_settings"), json::parse(R"({"save_enabled":false,"retention_days":1})"));
  const auto saved = testing::read_text(fixture_.dir.path() / "store.json");
  EXPECT_NE(saved.find(R"("retention_days": 1)"), std::string::npos);
}

// A save that fails reloads the store from its file: the streams then save logs by what the file
// says, not by what was asked for.
TEST_F(StatsCommandsTest, LogSavingFollowsTheStoredSettingAfterAFailedSave) {
  // A second handle on the same path puts false into the file while the running state still holds
  // the default, true. The two must differ for the reload to be visible.
  store::StoreHandle on_disk{fixture_.dir.path() / "store.json", store::default_store()};
  on_disk.store.logs.save_enabled = false;
  // Skipping the snapshot leaves the name "snapshots" free for the plain file created next.
  ASSERT_TRUE(store::save_store(on_disk, store::SnapshotPolicy::Skip));
  std::ofstream(fixture_.dir.path() / "snapshots") << "not a folder";  // the save fails
  EXPECT_FALSE(call(dispatcher_, "set_logs_save", R"({"enabled":true})").ok);
  // Memory held true and true was asked for, so false can only have come from the file.
  EXPECT_EQ(answer("logs_settings")["save_enabled"], false);
  EXPECT_FALSE(state().streams->log_saving.load());
}

TEST(DatedLogDay, AcceptsThreeNumericFieldsAndDotLogOnly) {
  const auto day = [](const char* name) { return dated_log_day(name); };
  const auto march_3 = day("2024-03-03.log");
  ASSERT_TRUE(march_3);
  // Padding is not required: the fields are compared as numbers, not as text.
  EXPECT_EQ(day("2024-3-3.log"), march_3);
  EXPECT_EQ(day("+2024-03-+03.log"), march_3);
  // A month past 12 rolls over into the next year instead of being rejected.
  EXPECT_EQ(day("2024-13-01.log"), day("2025-01-01.log"));
  // Day 0 is the day before the first, here 29 February because 2024 is a leap year.
  EXPECT_EQ(day("2024-03-00.log"), day("2024-02-29.log"));
  // Refused are a fourth field, another case or suffix of the extension, empty or partly numeric
  // fields, bytes that are not digits, and a month too large for the number type.
  for (const char* other :
       {"2024-03-03-1.log", "2024-03-03.LOG", "2024-03-03.log.bak", "notes.log", "2024--03.log",
        "2024-03-3x.log", ".log", "2024-03-03", "\xff-1-1.log", "2024-99999999999-01.log"}) {
    EXPECT_FALSE(day(other)) << other;
  }
}

TEST(PruneLogFiles, RemovesExpiredDailyFilesAtTheUtcDayBoundary) {
  testing::TempDir dir;
  testing::ManualClock clock;
  // With 7 days kept and today counted as one of them, the oldest day that stays is 10 - 7 + 1 = 4
  // March.
  clock.set_unix_millis(1710115199000);  // 2024-03-10T23:59:59Z
  for (const char* name : {"2024-03-03.log", "2024-03-04.log", "2024-03-10.log", "2024-03-30.log",
                           "2024-3-3.log", "notes.log", "2024-03-03-1.log"}) {
    std::ofstream(dir.path() / name) << "x";
  }
  // A folder with an expired log name must survive, since the pruning removes files only.
  fs::create_directory(dir.path() / "2024-02-01.log");
  // Collects into a set because the order of a directory listing is unspecified.
  const auto names = [&] {
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      left.insert(entry.path().filename());
    return left;
  };
  prune_log_files(dir.path(), 7, clock);
  // Both spellings of 3 March are gone. The future day stays, as do the names that do not parse as
  // a daily log.
  EXPECT_EQ(names(), (std::set<std::string>{"2024-03-04.log", "2024-03-10.log", "2024-03-30.log",
                                            "notes.log", "2024-03-03-1.log", "2024-02-01.log"}));
  // One second moves the window to 5 to 11 March, so the file of 4 March expires.
  clock.advance(std::chrono::seconds(1));  // 2024-03-11T00:00:00Z
  prune_log_files(dir.path(), 7, clock);
  EXPECT_FALSE(fs::exists(dir.path() / "2024-03-04.log"));
  EXPECT_TRUE(fs::exists(dir.path() / "2024-03-10.log"));
  prune_log_files(dir.path() / "missing", 1, clock);  // quietly nothing
}

TEST_F(StatsCommandsTest, TheRetentionPassKeepsTodaysFileWhenTheStoreSaysZeroDays) {
  // Written straight into the store because set_logs_retention refuses 0; a value read from a file
  // could still be 0.
  state().store.lock()->handle.store.logs.retention_days = 0;
  testing::ManualClock clock;
  clock.set_unix_millis(1710115199000);  // 2024-03-10T23:59:59Z
  const fs::path logs = fixture_.dir.path() / "logs";
  fs::create_directories(logs);
  for (const char* name : {"2024-03-09.log", "2024-03-10.log"}) std::ofstream(logs / name) << "x";
  EXPECT_TRUE(run_log_retention_pass(*app_, clock));
  // Zero acts like one day: yesterday's file goes, and the file that may still be in use today
  // stays.
  EXPECT_FALSE(fs::exists(logs / "2024-03-09.log"));
  EXPECT_TRUE(fs::exists(logs / "2024-03-10.log"));
}

TEST_F(StatsCommandsTest, DiagLogAppendsOneRecordPerCallAndSwallowsFileProblems) {
  const fs::path log = fixture_.dir.path() / "webview.log";
  // An empty line still makes a record, and the line break in the next call is written unchanged.
  EXPECT_EQ(answer("diag_log", R"({"line":""})"), nullptr);
  EXPECT_EQ(answer("diag_log", R"({"line":"a\nb"})"), nullptr);
  const std::string text = testing::read_text(log);
  const auto first_space = text.find(' ');
  ASSERT_NE(first_space, std::string::npos);
  const std::string seconds = text.substr(0, first_space);
  EXPECT_GT(std::stoull(seconds), 1700000000u);
  // A record is the seconds, a space, the line and a line break, so the first one ends right after
  // its space.
  EXPECT_EQ(text.substr(first_space), " \n" + seconds + " a\nb\n");

  fs::remove(log);
  // A folder in place of the log makes opening it for writing fail, yet the page that called gets
  // a normal answer.
  fs::create_directory(log);
  EXPECT_EQ(answer("diag_log", R"({"line":"x"})"), nullptr);
  EXPECT_TRUE(fs::is_empty(log));
}

TEST(GuideSectionUrl, OpensOnlyTheGuidesSections) {
  // Scheme and host are matched after normalisation, so capitals and the default port 443 pass and
  // come back in plain form. The path is case-sensitive, and the fragment must be a known section.
  // User info, a query (even an empty one), another port, plain http or another host give no
  // address.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://korvalen.tamsell.com/guide#ports", "https://korvalen.tamsell.com/guide#ports"},
      {"https://korvalen.tamsell.com/zh/guide#troubleshooting",
       "https://korvalen.tamsell.com/zh/guide#troubleshooting"},
      {"HTTPS://KORVALEN.tamsell.com:443/guide#engines",
       "https://korvalen.tamsell.com/guide#engines"},
      {"https://korvalen.tamsell.com/guide/#ports", std::nullopt},
      {"https://korvalen.tamsell.com/Guide#ports", std::nullopt},
      {"https://korvalen.tamsell.com/guide?#ports", std::nullopt},
      {"https://korvalen.tamsell.com/guide?a=1#ports", std::nullopt},
      {"https://korvalen.tamsell.com/guide", std::nullopt},
      {"https://korvalen.tamsell.com/guide#faq", std::nullopt},
      {"https://u@korvalen.tamsell.com/guide#ports", std::nullopt},
      {"https://u:p@korvalen.tamsell.com/guide#ports", std::nullopt},
      {"http://korvalen.tamsell.com/guide#ports", std::nullopt},
      {"https://evil.test/guide#ports", std::nullopt},
      {"https://korvalen.tamsell.com:8443/guide#ports", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(guide_section_url(url), expected) << url;
}

TEST(OpenExternalUrl, ReportsTheOpenersExitCodeOrTheSystemsError) {
  // The opener program is a parameter, so the test can run one with a known exit code instead of
  // starting a browser.
  EXPECT_TRUE(open_external_url("https://x.test/", "Could not open", fs::path("/bin/true")));
  const auto failed = open_external_url("https://x.test/", "Could not open troubleshooting guide",
                                        fs::path("/bin/false"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not open troubleshooting guide: exit code: 1");
  // A program that cannot be started has no exit code; the error is then the system's own text,
  // without the caller's prefix.
  const auto missing = open_external_url("https://x.test/", "Could not open troubleshooting guide",
                                         fs::path("/nonexistent/xdg-open"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().find("Could not open"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace korvalen::desktop
