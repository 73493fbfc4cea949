/*
 * Exercises turning one connections snapshot from the core into the payload for a page, and
 * reading the time stamps it contains. Snapshots are built as JSON, written to text and passed in
 * with a fixed current time, so that elapsed times come out as exact numbers.
 */
#include "streams/connection_rows.h"

#include <gtest/gtest.h>

namespace korvalen::desktop {
namespace {

using nlohmann::json;

constexpr std::uint64_t kNow = 1773044102000;  // 2026-03-09T08:15:02Z

// Dereferences the result, so it suits snapshots that are valid JSON; texts that may give nothing
// call the function directly.
json rows_of(const json& snapshot) { return *build_connection_rows(snapshot.dump(), kNow); }

TEST(BuildConnectionRows, LimitsTheRowsToAThousandAndCountsTheRest) {
  const auto snapshot_of = [](std::size_t count) {
    json connections = json::array();
    for (std::size_t i = 0; i < count; ++i) {
      connections.push_back({{"id", "c" + std::to_string(i)}});
    }
    return json{{"connections", connections}, {"uploadTotal", 5}, {"downloadTotal", 6}};
  };
  const json over = rows_of(snapshot_of(1001));
  EXPECT_EQ(over["rows"].size(), 1000u);
  // The field holds the full count of 1001, not the one row left out. At exactly 1000 it is
  // absent.
  EXPECT_EQ(over["truncated"], 1001);
  EXPECT_EQ(over["rows"][999]["id"], "c999");
  EXPECT_EQ(over["upload_total"], 5);
  // A figure missing from the snapshot becomes null, not 0.
  EXPECT_EQ(over["memory"], nullptr);
  const json exact = rows_of(snapshot_of(1000));
  EXPECT_EQ(exact["rows"].size(), 1000u);
  EXPECT_FALSE(exact.contains("truncated"));
}

TEST(BuildConnectionRows, GivesNothingForTextThatIsNotJson) {
  EXPECT_EQ(build_connection_rows("not json", kNow), std::nullopt);
  // Anything after the closing brace makes the whole text unusable. Valid JSON of the wrong shape,
  // as below, still gives a payload with no rows.
  EXPECT_EQ(build_connection_rows(R"({"connections": []} x)", kNow), std::nullopt);
  EXPECT_EQ(build_connection_rows("[1, 2]", kNow)->dump(),
            R"({"download_total":null,"memory":null,"rows":[],"upload_total":null})");
  EXPECT_EQ(build_connection_rows(R"({"connections": 5, "memory": 9})", kNow)->dump(),
            R"({"download_total":null,"memory":9,"rows":[],"upload_total":null})");
}

TEST(BuildConnectionRows, FillsEveryFieldAsTheCoreReportsIt) {
  const json snapshot = {
      {"connections",
       {{{"id", "a"},
         {"metadata",
          {{"host", ""}, {"destinationIP", "10.0.0.1"}, {"destinationPort", "443"},
           {"network", "tcp"}, {"type", "HTTP"}, {"processPath", "C:\\x/y\\curl.exe"}}},
         {"rule", "MATCH"},
         {"rulePayload", ""},
         {"chains", {"Proxy", 5, "HK-01"}},
         {"upload", -5},
         {"download", 1234},
         {"start", "2026-03-09T16:15:01.123456789+08:00"}},
        {{"id", "b"},
         {"metadata", {{"host", "example.com"}, {"destinationPort", "80"}, {"process", "curl"},
                       {"processPath", "/usr/bin/"}}},
         {"rule", "DOMAIN"},
         {"upload", 1.5},
         {"start", "2026-03-09T08:15:03Z"}},
        7}}};
  const json rows = rows_of(snapshot)["rows"];
  ASSERT_EQ(rows.size(), 3u);
  // The start is 08:15:01.123 in UTC and the current time 08:15:02.000, which leaves 877 ms. An
  // empty host gives way to the destination address, the number among the chains is dropped, the
  // program name is cut from the path after its last separator, and -5 becomes 0. The empty rule
  // payload still brings its joining space.
  EXPECT_EQ(rows[0].dump(),
            R"({"chains":"Proxy → HK-01","down":1234,"elapsed_ms":877,"host":"10.0.0.1:443",)"
            R"("id":"a","kind":"HTTP","network":"tcp","process":"curl.exe",)"
            R"("process_path":"C:\\x/y\\curl.exe","rule":"MATCH ","up":0})");
  EXPECT_EQ(rows[1]["host"], "example.com:80");
  // A reported name is used as it is; this path ends in a slash and could give none.
  EXPECT_EQ(rows[1]["process"], "curl");
  EXPECT_EQ(rows[1]["rule"], "DOMAIN");
  EXPECT_EQ(rows[1]["up"], 0);
  EXPECT_EQ(rows[1]["elapsed_ms"], nullptr);  // a start in the future
  // The entry 7 is no object but keeps its row; the colon is what remains between an empty host
  // and an empty port.
  EXPECT_EQ(rows[2]["host"], ":");
  EXPECT_EQ(rows[2]["elapsed_ms"], nullptr);
}

TEST(ParseRfc3339Millis, AcceptsOnlyCompleteStampsWithAZone) {
  // Fractions are cut to milliseconds, so .05 gives 50 and .123456789 gives 123. The offset is
  // subtracted: 16:15:02+08:00 is 08:15:02 in UTC. The last stamp falls an hour before 1970 once
  // its offset is applied, and the unsigned result cannot hold that.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"2026-03-09T08:15:02Z", 1773044102000},
      {"2026-03-09t08:15:02.5z", 1773044102500},
      {"2026-03-09T08:15:02.05Z", 1773044102050},
      {"2026-03-09T16:15:02.123456789+08:00", 1773044102123},
      {"2026-03-09T00:15:02-08:00", 1773044102000},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2026-03-09T08:15:02", std::nullopt},
      {"2026-03-09 08:15:02Z", std::nullopt},
      {"2100-02-29T00:00:00Z", std::nullopt},
      {"2026-03-09T08:15:60Z", std::nullopt},
      {"2026-03-09T08:15:02.Z", std::nullopt},
      {"2026-03-09T08:15:02Z ", std::nullopt},
      {"2026-03-09T08:15:02+8:00", std::nullopt},
      {"2026-03-09T08:15:02+24:00", std::nullopt},
      {"2026-03-09T08:15:02\xC3\xA9Z", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"1970-01-01T00:00:00+01:00", std::nullopt},
  };
  for (const auto& [text, millis] : cases) EXPECT_EQ(parse_rfc3339_millis(text), millis) << text;
}

}  // namespace
}  // namespace korvalen::desktop
