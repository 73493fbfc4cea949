/*
 * Exercises the way of the engine's log lines into a bounded cache, to subscribed pages and into
 * one file per UTC day. The first tests call the cache, serializing, date and file functions
 * directly with fixed input. The later ones start the two workers against a running engine and
 * watch the state they share through recorded.streams: the worker list, the subscribers and the
 * locked log cache. A generation number ties cache entries and status events to the worker that
 * produced them, so a replaced worker cannot add to its successor's cache.
 */
#include "streams/log_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "korvalen/json/json_reader.h"
#include "korvalen/store/message_language.h"
#include "stream_test_support.h"

namespace korvalen::desktop {
namespace {

using namespace std::chrono_literals;
using test_engine::testing::kSecret;
using testing::eventually;
using testing::RecordedStreams;
using testing::RunningMihomo;
using testing::TempDir;

json::Value parsed(const std::string& text) { return *json::parse(text); }

TEST(AppendLogEntry, NumbersUsableLinesOfTheCurrentGenerationOnly) {
  LogCacheData cache;
  // With the cache at generation 3, a line handed in for generation 2 is refused although its
  // content is usable.
  cache.generation = 3;
  EXPECT_FALSE(append_log_entry(cache, 2, parsed(R"({"type": "info", "payload": "x"})")));
  EXPECT_FALSE(append_log_entry(cache, 3, parsed(R"({"type": "info", "payload": ""})")));
  EXPECT_FALSE(append_log_entry(cache, 3, parsed(R"({"type": "info", "payload": 5})")));
  EXPECT_FALSE(append_log_entry(cache, 3, parsed(R"(["payload"])")));
  // Refused lines use up no number, so the first accepted one gets 1.
  EXPECT_EQ(cache.sequence, 0u);

  const auto plain = append_log_entry(cache, 3, parsed(R"({"payload": "hello"})"));
  // A line without a type counts as "info".
  EXPECT_EQ(plain, (LogEntry{1, "info", "hello"}));
  const auto long_type = append_log_entry(
      cache, 3, parsed(R"({"type": "警告警告警告警告警告警告警告警告x", "payload": "p"})"));
  ASSERT_TRUE(long_type);
  EXPECT_EQ(long_type->sequence, 2u);
  // The type is cut to 16 characters, not bytes; here they take 48 bytes.
  EXPECT_EQ(long_type->type, "警告警告警告警告警告警告警告警告");
  // The size is counted in bytes over types and payloads: "info" and "hello" give 9, the second
  // entry its type plus 1.
  EXPECT_EQ(cache.text_size, 4u + 5u + long_type->type.size() + 1u);
}

TEST(AppendLogEntry, CutsLongPayloadsOnACharacterBoundary) {
  LogCacheData cache;
  // 8188 ASCII bytes then three-byte characters: the 8189-byte prefix would split one.
  const std::string payload = std::string(8188, 'a') + "東東東";
  const auto entry = append_log_entry(
      cache, 0, parsed(nlohmann::json{{"payload", payload}}.dump()));
  ASSERT_TRUE(entry);
  // The payload has 8197 bytes, over the limit of 8192. The ellipsis takes three bytes, which
  // leaves 8189 for text, but that would keep one byte of the first three-byte character, so the
  // cut moves back to 8188.
  EXPECT_EQ(entry->payload, std::string(8188, 'a') + "\u2026");
  // Exactly 8192 bytes is still within the limit and stays whole.
  const std::string exact(8192, 'b');
  EXPECT_EQ(append_log_entry(cache, 0, parsed(nlohmann::json{{"payload", exact}}.dump()))->payload,
            exact);
}

TEST(AppendLogEntry, DropsTheOldestPastTheCountOrTheTextLimit) {
  LogCacheData cache;
  for (int i = 0; i < 2001; ++i) {
    append_log_entry(cache, 0, parsed(R"({"type": "info", "payload": "line"})"));
  }
  // The 2001st line pushes out the first, so the oldest number left is 2. Dropping an entry also
  // has to take its 8 bytes ("info" and "line") off text_size, or the sum would drift away from
  // the entries.
  EXPECT_EQ(cache.entries.size(), 2000u);
  EXPECT_EQ(cache.entries.front().sequence, 2u);
  EXPECT_EQ(cache.text_size, 2000u * 8u);

  LogCacheData big;
  const std::string payload(8000, 'x');
  for (int i = 0; i < 300; ++i) {
    append_log_entry(big, 0, parsed(nlohmann::json{{"type", "info"}, {"payload", payload}}.dump()));
  }
  // Each entry counts 8004 bytes. 262 of them make 2097048 and a 263rd would pass 2097152, so the
  // 38 oldest of the 300 go while the newest stays.
  EXPECT_EQ(big.entries.size(), 2097152u / 8004u);
  EXPECT_LE(big.text_size, 2097152u);
  EXPECT_EQ(big.entries.back().sequence, 300u);
}

TEST(SerializeLogEntries, WritesSequenceTypeAndPayloadInOrder) {
  // Compared as text, so the order of the fields counts too. Quotes are escaped and characters
  // outside ASCII are written as they are.
  EXPECT_EQ(serialize_log_entries({{7, "warning", "a \"b\""}, {8, "info", "東"}}),
            R"([{"sequence":7,"type":"warning","payload":"a \"b\""},)"
            R"({"sequence":8,"type":"info","payload":"東"}])");
  EXPECT_EQ(serialize_log_entries({}), "[]");
}

TEST(UtcDateAndTime, ConvertsSecondsToTheGregorianDateAndTime) {
  // Times before 1970 are held at the epoch. 2024 has a 29 February, while 2100 is no leap year,
  // which the last day of that year would reveal by being one off.
  const std::vector<std::tuple<std::int64_t, int, unsigned, unsigned, std::string>> cases = {
      {0, 1970, 1, 1, "00:00:00"},
      {-5, 1970, 1, 1, "00:00:00"},
      {1773044102, 2026, 3, 9, "08:15:02"},
      {1709251199, 2024, 2, 29, "23:59:59"},
      {4133894409, 2100, 12, 31, "00:00:09"},
  };
  for (const auto& [seconds, year, month, day, time] : cases) {
    const auto at = utc_date_and_time_at(seconds);
    EXPECT_EQ(at.year, year) << seconds;
    EXPECT_EQ(at.month, month) << seconds;
    EXPECT_EQ(at.day, day) << seconds;
    EXPECT_EQ(at.time, time) << seconds;
  }
}

TEST(LogWriter, AppendsOneLinePerMessageToTheFileOfItsUtcDay) {
  TempDir dir;
  const auto logs = dir.path() / "data" / "logs";
  // Neither "data" nor "logs" exists yet; the writer has to create both.
  LogWriter writer(logs);
  const auto morning = utc_date_and_time_at(1773044102);
  // Line breaks inside a payload are written as backslash escapes, so one message stays one line
  // and cannot pass for two; a tab is kept. The empty payload and the text that is not JSON leave
  // no line.
  const std::vector<std::string> messages = {
      R"({"type": "warning", "payload": "dial failed: a\tb"})",
      R"({"payload": "no type"})",
      R"({"type": "info", "payload": "two\n08:15:03 [error] forged\r\nlines"})",
      R"({"type": "info", "payload": ""})",
      "not json",
  };
  for (const auto& message : messages) writer.write_log_line(&message, morning);
  // A null message writes no line, as the expected text below shows.
  writer.write_log_line(nullptr, morning);
  const std::string next_day = R"({"type": "error", "payload": "after midnight"})";
  // 86400 s later is the same time on the next date, so the same writer has to change to another
  // file.
  writer.write_log_line(&next_day, utc_date_and_time_at(1773044102 + 86400));

  EXPECT_EQ(testing::read_text(logs / "2026-03-09.log"),
            "08:15:02 [warning] dial failed: a\tb\n08:15:02 [info] no type\n"
            "08:15:02 [info] two\\n08:15:03 [error] forged\\r\\nlines\n");
  EXPECT_EQ(testing::read_text(logs / "2026-03-10.log"), "08:15:02 [error] after midnight\n");
}

// The day's file grows by at most about kLogPayloadBytes a line, however long the engine's
// lines are; a cut line says so, with the length it came with.
TEST(LogWriter, CutsLongLinesAsTheCacheDoesAndSaysSo) {
  TempDir dir;
  const auto logs = dir.path() / "logs";
  const auto at = utc_date_and_time_at(1773044102);
  const std::string cut_prefix = std::string(8188, 'a');
  // 8192 bytes pass whole; 8193 are cut to 8189 plus the three-byte ellipsis and a note with the
  // original length. That length is in bytes, so the three wide characters count as 9. In the last
  // case only the type is too long: it is cut to 16 characters without a note.
  const struct {
    const char* language;
    std::string type;
    std::string payload;
    std::string line;
  } cases[] = {
      {"en", "info", std::string(8192, 'b'), "08:15:02 [info] " + std::string(8192, 'b') + "\n"},
      {"en", "info", std::string(8193, 'b'),
       "08:15:02 [info] " + std::string(8189, 'b') + "\u2026 [cut, 8193 bytes]\n"},
      {"en", "warning", cut_prefix + "東東東",
       "08:15:02 [warning] " + cut_prefix + "\u2026 [cut, 8197 bytes]\n"},
      {"en", "debug", std::string(1 << 20, 'm'),
       "08:15:02 [debug] " + std::string(8189, 'm') + "\u2026 [cut, 1048576 bytes]\n"},
      {"zh", "error", std::string(9000, 'z'),
       "08:15:02 [error] " + std::string(8189, 'z') + "\u2026 [已截断，原长 9000 字节]\n"},
      {"en", std::string(1 << 20, 't'), "x", "08:15:02 [" + std::string(16, 't') + "] x\n"},
  };
  for (const auto& c : cases) {
    // The expected lines run to thousands of bytes, so the trace shows just their start.
    SCOPED_TRACE(c.line.substr(0, 40));
    store::set_message_language(c.language);
    // All cases write to the same day's file, so each one begins with an empty place and a new
    // writer.
    std::filesystem::remove_all(logs);
    LogWriter writer(logs);
    const std::string message = nlohmann::json{{"type", c.type}, {"payload", c.payload}}.dump();
    writer.write_log_line(&message, at);
    EXPECT_EQ(testing::read_text(logs / "2026-03-09.log"), c.line);
  }
  // The language is set outside the writer and would otherwise carry over into later tests.
  store::set_message_language("");
}

TEST(LogWriter, NeverWritesThroughALinkPlantedAsTheDayFile) {
  TempDir dir;
  const auto logs = dir.path() / "logs";
  std::filesystem::create_directories(logs);
  const auto target = dir.path() / "elsewhere.txt";
  // Starts out empty, so anything written through the link would be seen.
  test_engine::testing::write_text(target, "");
  std::filesystem::create_symlink(target, logs / "2026-03-09.log");
  LogWriter writer(logs);
  const std::string message = R"({"type": "info", "payload": "x"})";
  writer.write_log_line(&message, utc_date_and_time_at(1773044102));
  EXPECT_EQ(testing::read_text(target), "");
  std::filesystem::remove(logs / "2026-03-09.log");
  // The same writer must work again once the link is gone; a refused file does not stop it for
  // good.
  writer.write_log_line(&message, utc_date_and_time_at(1773044102));
  EXPECT_EQ(testing::read_text(logs / "2026-03-09.log"), "08:15:02 [info] x\n");
}

// Each event's payload is an array of entries, so its size is the number of lines sent in that
// batch.
std::vector<std::size_t> batch_sizes(const testing::EventRecorder& recorder) {
  std::vector<std::size_t> sizes;
  for (const auto& event : recorder.events(kLogsDataEvent)) sizes.push_back(event.payload.size());
  return sizes;
}

TEST(LogCacheWorker, SendsFortyFiveQuickLinesInBatchesOfOneTwentyTwentyFour) {
  // The upgrade waits past the first batch age, then 45 lines come 1 ms apart and the stream
  // falls silent.
  RunningMihomo engine({{"stream_interval_ms", 1},
                        {"log_lines", {{{"level", "warning"}, {"message", "quick line"}}}},
                        {"streams", {{"logs", {{"stall_after", 45}, {"upgrade_delay_ms", 400}}}}}});
  ASSERT_TRUE(engine.ready);
  RecordedStreams recorded;
  // Subscribes before the worker starts, because lines read without a subscriber go to the cache
  // without an event.
  recorded.streams->subscribers.add("logs", "page-1");
  ensure_log_cache_worker(recorded.streams, {engine.controller, kSecret});

  // Waits for the sum of the lines rather than for a number of batches, so a different split fails
  // in the comparison below and not by running out of time.
  EXPECT_TRUE(eventually([&] {
    std::size_t total = 0;
    for (const auto size : batch_sizes(*recorded.recorder)) total += size;
    return total >= 45;
  }, 20s));
  // The first line leaves alone because the batch age has already passed when it arrives. The next
  // two batches leave as soon as they hold 20 lines, and the last 4 go out by age once the stream
  // is silent: 1 + 20 + 20 + 4 = 45.
  EXPECT_EQ(batch_sizes(*recorded.recorder), (std::vector<std::size_t>{1, 20, 20, 4}));
  const auto batches = recorded.recorder->events(kLogsDataEvent);
  EXPECT_EQ(batches.front().payload[0]["type"], "warning");
  EXPECT_EQ(batches.front().payload[0]["payload"], "quick line");
  EXPECT_EQ(batches.back().payload.back()["sequence"], 45);

  const auto statuses = recorded.recorder->events(kLogsStatusEvent);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front().payload, (nlohmann::json{{"connected", true}, {"generation", 1}}));
  // Declared after recorded, so the lock is released before the streams are torn down.
  const auto cache = recorded.streams->log_cache.lock();
  EXPECT_EQ(cache->entries.size(), 45u);
  EXPECT_TRUE(cache->connected);
}

TEST(LogCacheWorker, IsKeptForItsEndpointAndReplacedForAnother) {
  RunningMihomo engine({{"stream_interval_ms", 50},
                        {"log_lines", {{{"level", "info"}, {"message", "tick"}}}}});
  ASSERT_TRUE(engine.ready);
  RecordedStreams recorded;
  ensure_log_cache_worker(recorded.streams, {engine.controller, kSecret});
  const auto first = recorded.streams->workers.find("logs-cache");
  ensure_log_cache_worker(recorded.streams, {engine.controller, kSecret});
  // The same run flag means that the second call kept the worker, and the generation stays at 1.
  EXPECT_EQ(recorded.streams->workers.find("logs-cache")->run, first->run);
  EXPECT_EQ(recorded.streams->log_cache.lock()->generation, 1u);
  EXPECT_TRUE(eventually([&] { return recorded.streams->log_cache.lock()->entries.size() >= 2; },
                         10s));
  // No subscriber: lines enter the cache, nothing is emitted.
  EXPECT_TRUE(recorded.recorder->events(kLogsDataEvent).empty());

  ensure_log_cache_worker(recorded.streams, {engine.controller, "another"});
  // Another secret counts as another endpoint: the old worker's flag is cleared to end it, and the
  // cache moves on to generation 2.
  EXPECT_FALSE(first->run->load());
  EXPECT_EQ(recorded.streams->log_cache.lock()->generation, 2u);
  recorded.streams->subscribers.add("logs", "page-1");
  // The new worker's secret is refused: it reports itself disconnected in its generation.
  EXPECT_TRUE(eventually([&] {
    for (const auto& status : recorded.recorder->events(kLogsStatusEvent)) {
      if (status.payload == nlohmann::json{{"connected", false}, {"generation", 2}}) return true;
    }
    return false;
  }, 10s));
  // The new worker gets no lines with its refused secret, so any growth from here on would come
  // from the old one.
  const auto before = recorded.streams->log_cache.lock()->entries.size();
  std::this_thread::sleep_for(300ms);  // the old worker, if it still read, would add lines
  EXPECT_EQ(recorded.streams->log_cache.lock()->entries.size(), before);
}

TEST(LogFileWorker, WritesTheEngineLinesToTheDayFile) {
  RunningMihomo engine({{"stream_interval_ms", 50},
                        {"log_lines", {{{"level", "warning"}, {"message", "to the file"}}}}});
  ASSERT_TRUE(engine.ready);
  TempDir dir;
  RecordedStreams recorded(dir.path() / "logs");
  start_log_file_worker(recorded.streams, {engine.controller, kSecret});
  const auto first = recorded.streams->workers.find("logs-file");
  start_log_file_worker(recorded.streams, {engine.controller, kSecret});
  // A second start for the same endpoint keeps the running worker, so the lines are not written
  // twice.
  EXPECT_EQ(recorded.streams->workers.find("logs-file")->run, first->run);

  std::string text;
  EXPECT_TRUE(eventually([&] {
    // The date is read anew on each try, as midnight may pass while waiting. A name such as
    // 2026-03-09.log takes 14 characters and the closing zero, which fits the 16 bytes.
    const auto today = utc_date_and_time();
    char name[16];
    std::snprintf(name, sizeof name, "%04d-%02u-%02u.log", today.year, today.month, today.day);
    text = testing::read_text(dir.path() / "logs" / name);
    // Counts line ends, not text, so the first line is known to be complete when it is cut out
    // below.
    return std::count(text.begin(), text.end(), '\n') >= 3;
  }, 10s));
  const std::string line = text.substr(0, text.find('\n') + 1);
  // The time of writing is not known in advance, so the line is compared by its length, by its
  // text from column 8 on, and by the digits and colons of the time in front.
  ASSERT_EQ(line.size(), std::string("08:15:02 [warning] to the file\n").size()) << line;
  EXPECT_EQ(line.substr(8), " [warning] to the file\n");
  for (const std::size_t digit : {0u, 1u, 3u, 4u, 6u, 7u}) EXPECT_TRUE(std::isdigit(line[digit]));
  EXPECT_EQ(line[2], ':');
  EXPECT_EQ(line[5], ':');
}

}  // namespace
}  // namespace korvalen::desktop
