/*
 * Covers the traffic history from single counters up to the file on disk. Names are added to
 * capped maps, days outside the window are pruned, and the result is serialized, parsed back and
 * normalised on load. Writing depends on state kept in the store: the dirty flag, the time of the
 * last save and whether recording is paused. The tests set that state under the data lock, release
 * it, and then flush, moving the clock by hand to pass the write interval.
 */
#include "stats/traffic_stats_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "korvalen/platform/files.h"
#include "korvalen/store/message_language.h"
#include "stats_test_support.h"

namespace korvalen::desktop {
namespace {

using testing::StatsFixture;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Exactly at the cap of 512 names and without the key for the rest, so the next unknown name has
// to open that key.
TrafficNameMap full_map() {
  TrafficNameMap map;
  for (int i = 0; i < 512; ++i) map["n" + std::to_string(i)] = {1, 1};
  return map;
}

// The cap limits new names only: a name already in the map keeps growing in its own entry even
// when the map is full.
TEST(AddToCappedMap, FoldsNewNamesPastTheCapAndLongNamesIntoOther) {
  struct Case {
    const char* what;
    TrafficNameMap map;
    std::string name;
    TrafficPair add;
    // The key under which the added pair has to end up, which differs from `name` when it is
    // folded.
    std::string target;
    TrafficPair expected;
  };
  // In the last case up stops at the maximum instead of wrapping round (kMax - 1 plus 5), while
  // down is added as usual, 3 + 6 = 9.
  const std::vector<Case> cases = {
      {"new name, room left", {}, "a", {5, 6}, "a", {5, 6}},
      {"new name, map full", full_map(), "fresh", {5, 6}, kOtherKey, {5, 6}},
      {"known name, map full", full_map(), "n7", {5, 6}, "n7", {6, 7}},
      {"512 bytes stays itself", {}, std::string(512, 'x'), {1, 2}, std::string(512, 'x'), {1, 2}},
      {"513 bytes is other", {}, std::string(513, 'x'), {1, 2}, kOtherKey, {1, 2}},
      {"saturates", {{"a", {kMax - 1, 3}}}, "a", {5, 6}, "a", {kMax, 9}},
  };
  // Each case is copied, because adding changes its map.
  for (Case c : cases) {
    add_to_capped_map(c.map, c.name, c.add);
    ASSERT_TRUE(c.map.count(c.target)) << c.what;
    EXPECT_EQ(c.map[c.target], c.expected) << c.what;
    // 512 names and the key for the rest make 513, the largest size a map may reach.
    EXPECT_LE(c.map.size(), 513u) << c.what;
  }
}

TEST(PruneStatsDays, KeepsTodayAndTheTwentyNineDaysBefore) {
  StatsDays days;
  for (const char* key : {"2026-02-07", "2026-02-08", "2026-03-09", "2026-03-10", "2026-02-30"})
    days[key];
  // Two copies of the same days: one is pruned as the running program does it, the other strictly,
  // as on a load.
  StatsDays persisted = days;
  EXPECT_TRUE(prune_stats_days(persisted, "2026-03-09", false));
  // 30 February is no date, but inside the window: only a load removes it.
  EXPECT_EQ(persisted.size(), 3u);
  // As text, 2026-02-30 sorts between the first and the last day of the window, so a comparison of
  // keys alone keeps it.
  EXPECT_TRUE(persisted.count("2026-02-08") && persisted.count("2026-02-30"));
  EXPECT_TRUE(prune_stats_days(days, "2026-03-09", true));
  EXPECT_EQ(days.size(), 2u);
  // The result tells whether anything was removed; a second pass finds nothing left to do.
  EXPECT_FALSE(prune_stats_days(days, "2026-03-09", true));
}

// The history may be an object with named fields or an array that holds basis, days, paused and
// rebaseline in this order, the last two optional. Unknown fields are skipped, but a known field
// given twice, a counter that is no whole non-negative number, or text after the end refuses the
// whole file.
TEST(ParseStatsFile, AcceptsBothFormsAndRefusesWhatTheFormatForbids) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"days":{}})", true},
      {R"( {"basis":{"c":{"up":1,"down":2}},"days":{"2026-03-09":{"domains":{"a":[1,2]},"nodes":{}}},"paused":true,"rebaseline":false,"extra":[]} )",
       true},
      {R"([{"c":[1,2]},{"2026-03-09":[{"a":[1,2]},{}]}])", true},
      {R"([{},{},true,false])", true},
      {R"({"basis":{}})", false},           // days required
      {R"({"days":{},"days":{}})", false},  // a field twice
      {R"({"days":{"d":{"domains":{},"nodes":{},"nodes":{}}}})", false},
      {R"({"days":{"d":{"domains":{"a":[1,-2]},"nodes":{}}}})", false},
      {R"({"days":{"d":{"domains":{"a":[1,2.5]},"nodes":{}}}})", false},
      {R"({"days":{"d":{"domains":{"a":[1,2,3]},"nodes":{}}}})", false},
      {R"({"basis":{"c":{"up":1}},"days":{}})", false},
      {R"({"days":{},"paused":"yes"})", false},
      {R"({"days":{}} x)", false},
      {R"([{}])", false},
  };
  for (const auto& [text, usable] : cases) {
    EXPECT_EQ(parse_stats_file(text).has_value(), usable) << text;
  }
  const auto repeated =
      parse_stats_file(R"({"days":{"d":{"domains":{"a":[1,2],"a":[3,4]},"nodes":{}}}})");
  // A name repeated inside a map is no error, unlike a repeated field: the later pair replaces the
  // earlier one, giving 3/4 and not the sum 4/6.
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->days.at("d").domains.at("a"), (TrafficPair{3, 4}));
}

TEST(SerializeStatsFile, WritesCompactlyInKeyOrderAndReadsBack) {
  StatsFile file;
  file.basis["c1"] = {1, 2};
  // The quote has to come out escaped, and the non-ASCII node name below as it is; both must
  // survive the way back.
  file.days["2026-03-08"].domains["a\"b"] = {3, 4};
  file.days["2026-03-09"].nodes["東"] = {5, 6};
  file.rebaseline = true;
  // The exact text is compared, so empty maps and false flags have to be written out too.
  const std::string text = serialize_stats_file(file);
  EXPECT_EQ(text,
            R"({"basis":{"c1":{"up":1,"down":2}},"days":{"2026-03-08":{"domains":{"a\"b":[3,4]},)"
            R"("nodes":{}},"2026-03-09":{"domains":{},"nodes":{"東":[5,6]}}},"paused":false,)"
            R"("rebaseline":true})");
  const auto back = parse_stats_file(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->days, file.days);
  EXPECT_EQ(back->basis, file.basis);
  EXPECT_TRUE(back->rebaseline);
}

TEST(LoadTrafficStats, NormalisesAndRewritesAHistoryWithDays) {
  StatsFixture fixture;
  StatsFile file;
  // 600 names against a cap of 512: the load keeps 512 and folds the other 88 into the key for the
  // rest.
  for (int i = 0; i < 600; ++i) file.days["2026-03-09"].domains["h" + std::to_string(i)] = {1, 0};
  file.days["2026-02-30"];  // not a date
  file.days["2026-03-10"];  // after today
  // An id of 129 bytes is too long for the basis, so only "ok" is left after the load.
  file.basis[std::string(129, 'c')] = {1, 1};
  file.basis["ok"] = {1, 1};
  file.paused = true;
  ASSERT_TRUE(platform::write_file_atomic(fixture.file(), serialize_stats_file(file)));

  const auto store = load_traffic_stats(fixture.dir.path(), fixture.clock);
  const auto data = store->data.lock();
  ASSERT_EQ(data->days.size(), 1u);
  const TrafficNameMap& domains = data->days.at("2026-03-09").domains;
  EXPECT_EQ(domains.size(), 513u);
  EXPECT_EQ(domains.at(kOtherKey), (TrafficPair{600 - 512, 0}));
  EXPECT_EQ(data->basis.size(), 1u);
  EXPECT_TRUE(data->paused);
  EXPECT_TRUE(data->rebaseline);  // saved while paused
  EXPECT_FALSE(data->dirty);      // written at once
  // The file is read again to show that the normalised days, and not the loaded ones, are on disk.
  const auto written = parse_stats_file(testing::read_text(fixture.file()));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->days, data->days);
}

TEST(LoadTrafficStats, LeavesMissingAndEmptyFilesAlone) {
  StatsFixture fixture;
  // A load that finds no file must not create one.
  load_traffic_stats(fixture.dir.path(), fixture.clock);
  EXPECT_FALSE(std::filesystem::exists(fixture.file()));
  ASSERT_TRUE(platform::write_file_atomic(fixture.file(), R"({"days":{}})"));
  // Taken after the test's own write, so that the count moves again only if the load replaces the
  // file.
  const auto before = fixture.writes_seen();
  load_traffic_stats(fixture.dir.path(), fixture.clock);
  EXPECT_EQ(fixture.writes_seen(), before);
  // Text that cannot be parsed gives an empty history, but the file itself stays as it was.
  ASSERT_TRUE(platform::write_file_atomic(fixture.file(), "not json"));
  const auto store = load_traffic_stats(fixture.dir.path(), fixture.clock);
  EXPECT_TRUE(store->data.lock()->days.empty());
  EXPECT_EQ(testing::read_text(fixture.file()), "not json");
}

// Whole-file reads of 64 MiB, quickly.
std::string read_all(const std::filesystem::path& path) {
  // Opened at the end so that tellg gives the size. The file has to exist: on a failed open tellg
  // gives -1, which is no usable length.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Blanks after the object are plain JSON whitespace, so the file stays valid at any size. `size`
// must be at least 11, the length of the object, or resize would cut it off.
void write_blank_padded(const std::filesystem::path& path, std::size_t size) {
  std::string text = R"({"days":{}})";
  text.resize(size, ' ');
  std::ofstream(path, std::ios::binary) << text;
}

// The limit itself still counts as readable; the next test goes one byte past it.
TEST(LoadTrafficStats, ReadsAFileOfExactlyTheReadLimit) {
  StatsFixture fixture;
  write_blank_padded(fixture.file(), kStatsReadLimit);
  const auto store = load_traffic_stats(fixture.dir.path(), fixture.clock);
  EXPECT_FALSE(current_stats_warning(*store));
  EXPECT_FALSE(store->data.lock()->paused);
}

TEST(LoadTrafficStats, KeepsAnOversizedFileByteForByteUntilCleared) {
  StatsFixture fixture;
  // The warning is compared word for word, so the language is fixed first.
  store::set_message_language("en");
  write_blank_padded(fixture.file(), kStatsReadLimit + 1);
  const std::string original = read_all(fixture.file());
  // This look also counts the file just put there by the test, so any later increase comes from
  // the store.
  const int writes = fixture.writes_seen();

  const auto store = load_traffic_stats(fixture.dir.path(), fixture.clock);
  EXPECT_EQ(current_stats_warning(*store),
            "Traffic stats history exceeded 64 MiB; recording paused and original file "
            "preserved. Back up and clear local stats");
  {
    auto data = store->data.lock();
    EXPECT_TRUE(data->paused && data->rebaseline);
    data->days["2026-03-09"].domains["a"] = {1, 1};
    // A dirty history would normally be written by the next flush, so the loop below shows that
    // the oversized file holds it back.
    data->dirty = true;
  }
  for (int i = 0; i < 3; ++i) {
    // Rounds 0 and 2 are forced and round 1 is not; the minute between them is longer than the
    // write interval, so that cannot be the reason for a missing write.
    flush_traffic_stats(*store, i % 2 == 0);
    fixture.clock.advance(std::chrono::minutes(1));
  }
  EXPECT_EQ(fixture.writes_seen(), writes);
  // Compared inside EXPECT_TRUE so that a failure does not print both 64 MiB texts.
  EXPECT_TRUE(read_all(fixture.file()) == original);
}

TEST(PersistTrafficStats, WritesAtMostOncePerThirtySecondsUnlessForced) {
  StatsFixture fixture;
  const auto store = fixture.fresh_store();
  // Changes the data as a recording would. The guard ends with the lambda, so the flush that
  // follows can take the lock.
  const auto change = [&] {
    auto data = store->data.lock();
    ++data->days["2026-03-09"].domains["a"].up;
    data->dirty = true;
    ++data->revision;
  };
  // Not dirty: nothing, even forced.
  flush_traffic_stats(*store, true);
  EXPECT_EQ(fixture.writes_seen(), 0);
  change();
  flush_traffic_stats(*store, false);  // no write yet: at once
  EXPECT_EQ(fixture.writes_seen(), 1);
  // The 29 flushes at seconds 1 to 29 all come too early, though each finds new data.
  for (int second = 1; second < 30; ++second) {
    fixture.clock.advance(std::chrono::seconds(1));
    change();
    flush_traffic_stats(*store, false);
  }
  EXPECT_EQ(fixture.writes_seen(), 1);
  fixture.clock.advance(std::chrono::seconds(1));
  // No further change is needed: what was held back since the first write is still dirty and goes
  // out at exactly 30 seconds.
  flush_traffic_stats(*store, false);
  EXPECT_EQ(fixture.writes_seen(), 2);
  change();
  // Forced directly after a write, with no time passed in between.
  flush_traffic_stats(*store, true);
  EXPECT_EQ(fixture.writes_seen(), 3);
  EXPECT_FALSE(store->data.lock()->dirty);
}

TEST(PersistTrafficStats, AFailedWriteKeepsTheHistoryDirtyAndRetries) {
  StatsFixture fixture;
  const auto store = fixture.fresh_store();
  {
    auto data = store->data.lock();
    data->days["2026-03-09"];
    data->dirty = true;
  }
  {
    // The fault lasts until the end of this block, so the flush after it can write again.
    const platform::testing::ScopedFileFault fault(platform::testing::FileStep::Write, ENOSPC);
    // persist_traffic_stats is called directly here, so the test takes the persist lock itself.
    const std::lock_guard persist(store->persist_lock);
    const auto written = persist_traffic_stats(*store, true, "2026-03-09");
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("No space left"), std::string::npos) << written.error();
  }
  EXPECT_TRUE(store->data.lock()->dirty);
  // A failed attempt does not count as a save: the unforced flush below goes through at once,
  // without the clock having moved.
  EXPECT_FALSE(store->data.lock()->last_save);
  flush_traffic_stats(*store, false);
  EXPECT_FALSE(store->data.lock()->dirty);
}

TEST(PersistTrafficStats, DropsTheOldestDaysAndThenTheBasisToStayUnderFourMebibytes) {
  StatsFixture fixture;
  const auto store = fixture.fresh_store();
  {
    auto data = store->data.lock();
    for (int day = 0; day < 30; ++day) {
      auto key = *day_key_minus("2026-03-09", day);
      for (int i = 0; i < 500; ++i) {
        // The names are 501 to 503 bytes long, short enough to keep their own entries. 30 days of
        // 1000 such entries come to about 15 MB, far above the write limit.
        const std::string name = std::to_string(i) + std::string(500, 'h');
        data->days[key].domains[name] = {1, 1};
        data->days[key].nodes[name] = {1, 1};
      }
    }
    for (int i = 0; i < 8000; ++i) data->basis[std::to_string(i) + std::string(100, 'c')] = {1, 1};
    data->dirty = true;
  }
  flush_traffic_stats(*store, true);
  const std::string text = testing::read_text(fixture.file());
  EXPECT_LE(text.size(), kStatsWriteLimit);
  const auto written = parse_stats_file(text);
  ASSERT_TRUE(written);
  // How many days are dropped depends on the sizes, so the test asks only that some are.
  EXPECT_LT(written->days.size(), 30u);
  EXPECT_EQ(written->days.rbegin()->first, "2026-03-09");  // the newest day stays
  const auto data = store->data.lock();
  EXPECT_EQ(data->days.size(), written->days.size());  // no change meanwhile: memory follows
  EXPECT_EQ(data->basis.size(), 8000u);                // the live basis is never trimmed
  // A file written without its basis must ask for a rebaseline, or the next start would count the
  // full counters of open connections again; with a basis it must not ask.
  EXPECT_EQ(written->basis.empty(), written->rebaseline);
}

}  // namespace
}  // namespace korvalen::desktop
