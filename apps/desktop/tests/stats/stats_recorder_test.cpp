/*
 * Checks how snapshots of open connections become traffic per day, host and node. A snapshot is
 * parsed into samples, each sample is compared with the counters last seen for its connection id
 * (the basis), and only the growth is added to today's buckets, after which the store may write
 * its file. The tests feed messages straight into a store whose clock they move; the last one runs
 * the recorder on its own thread against a test engine. Since the basis carries over from message
 * to message, the order of the messages within a test matters.
 */
#include "stats/stats_recorder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../streams/stream_test_support.h"
#include "stats_test_support.h"

namespace korvalen::desktop {
namespace {

using nlohmann::json;
using testing::StatsFixture;

// One connection as it stands in a snapshot. The first entry of `chains` is the one counted as the
// node; "Proxy" behind it must not appear in the totals.
json conn(const std::string& id, std::uint64_t up, std::uint64_t down,
          const std::string& host = "a.test", const std::string& node = "HK") {
  return {{"id", id},
          {"metadata", {{"host", host}}},
          {"chains", {node, "Proxy"}},
          {"upload", up},
          {"download", down}};
}

std::string message(const json& connections) {
  json text = json::object();
  text["connections"] = connections;
  return text.dump();
}
// A braced list of connections is always the array, also with one element.
std::string message(std::initializer_list<json> connections) {
  // Built by hand because nlohmann's braces are ambiguous: a list of one element may turn into
  // that element instead of an array.
  json list = json::array();
  for (const json& connection : connections) list.push_back(connection);
  return message(list);
}

// Reads a total without creating anything: a missing day or host gives 0/0. It takes the data lock
// itself, so call it while holding no guard on the same store.
TrafficPair domain_total(TrafficStatsStore& store, const std::string& day,
                         const std::string& host) {
  const auto data = store.data.lock();
  const auto found = data->days.find(day);
  if (found == data->days.end() || !found->second.domains.count(host)) return {};
  return found->second.domains.at(host);
}

// Shows the line between a value that is replaced and a message that is dropped. An odd field
// costs only that field, but a connection without a usable id, or one that is no object, discards
// the whole message.
TEST(ExtractConnSamples, ReadsHostsNodesAndCountersLikeTheCoreWritesThem) {
  const json connections = {
      {{"id", "1"},
       {"metadata", {{"host", ""}, {"destinationIP", "10.0.0.1"}}},
       {"chains", {""}},
       {"upload", -5},
       {"download", 7.5}},
      {{"id", "2"}, {"metadata", {{"host", ""}, {"destinationIP", ""}}}, {"chains", {5}}},
      {{"id", "3"}, {"chains", json::array()}, {"upload", 9}, {"download", 10}},
      {{"id", "4"}, {"metadata", {{"host", "h.test"}}}, {"chains", {"N", "G"}}}};
  const auto samples = extract_conn_samples(message(connections));
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 4u);
  // An empty host falls back to the destination address, an empty node name is kept as it is, and
  // counters that are negative or fractional count as 0.
  EXPECT_EQ((*samples)[0].host, "10.0.0.1");
  EXPECT_EQ((*samples)[0].node, "");
  EXPECT_EQ((*samples)[0].upload, 0u);
  EXPECT_EQ((*samples)[0].download, 0u);
  EXPECT_EQ((*samples)[1].host, "unknown");
  // The chain holds a number instead of a name, which is treated like an empty chain: "unknown",
  // not "".
  EXPECT_EQ((*samples)[1].node, "unknown");
  EXPECT_EQ((*samples)[2].host, "unknown");
  EXPECT_EQ((*samples)[2].node, "unknown");
  EXPECT_EQ((*samples)[2].download, 10u);
  EXPECT_EQ((*samples)[3].node, "N");
  // In the last two texts the first connection is fine, yet no sample of it may come out.
  for (const char* dropped :
       {"not json", R"({"connections":{}})", R"([1])", R"({"connections":[{"id":"a"},{"id":5}]})",
        R"({"connections":[{"id":"a"},7]})"}) {
    EXPECT_FALSE(extract_conn_samples(dropped)) << dropped;
  }
}

TEST(RecordConnectionsMessage, CountsEachConnectionsGrowthOnce) {
  StatsFixture fixture;
  const auto store = fixture.fresh_store();
  const std::string today = "2026-03-09";
  // The steps run on one store, so each expected total includes all the steps before it.
  struct Step {
    json connections;
    TrafficPair a_total;  // a.test today after the step
    std::size_t basis;
  };
  // Up and down are compared separately. From 150/200 to 10/600 up has fallen and adds nothing,
  // while down adds 400, giving 150/600. The fallen value still becomes the new basis. The
  // connection with the 129-byte id also names a.test, so its 9/9 would show in the total if it
  // were counted.
  const std::vector<Step> steps = {
      {json::array({conn("c1", 100, 200)}), {100, 200}, 1},
      {json::array({conn("c1", 150, 200)}), {150, 200}, 1},  // +50/0
      {json::array({conn("c1", 150, 200)}), {150, 200}, 1},  // same snapshot again
      {json::array({conn("c1", 10, 600)}), {150, 600}, 1},   // up went down: +0/400
      {json::array({conn("c1", 5, 20)}), {150, 600}, 1},     // both down: nothing
      {json::array({conn("c1", 5, 20), conn(std::string(129, 'x'), 9, 9)}),
       {150, 600},
       1},                             // id too long
      {json::array(), {150, 600}, 0},  // everything closed
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    record_connections_message(*store, message(steps[i].connections));
    EXPECT_EQ(domain_total(*store, today, "a.test"), steps[i].a_total) << "step " << i;
    // The size of the basis shows that closed connections are forgotten: the empty snapshot brings
    // it to 0.
    EXPECT_EQ(store->data.lock()->basis.size(), steps[i].basis) << "step " << i;
  }
  EXPECT_EQ(store->data.lock()->days.at(today).nodes.at("HK"), (TrafficPair{150, 600}));
}

// With `rebaseline` set, a snapshot only records where the counters stand; without it, an unknown
// connection counts in full from zero.
TEST(RecordConnectionsMessage, RebaselinesAfterPauseResumeAndClear) {
  StatsFixture fixture;
  const auto store = fixture.fresh_store();
  store->data.lock()->rebaseline = true;
  record_connections_message(*store, message({conn("c1", 1000, 2000)}));
  EXPECT_TRUE(store->data.lock()->days.empty());  // a rebaseline creates no day
  EXPECT_EQ(store->data.lock()->basis.at("c1"), (ConnBasis{1000, 2000}));
  // c1 grows by 1/0 on its new basis and c2 is new and counts as 1/1, together 2/1.
  record_connections_message(*store, message({conn("c1", 1001, 2000), conn("c2", 1, 1)}));
  EXPECT_EQ(domain_total(*store, "2026-03-09", "a.test"), (TrafficPair{2, 1}));

  // While paused the basis stays at 1001/2000 instead of following to 5000/5000, so resuming needs
  // a rebaseline or the paused traffic would be counted.
  store->data.lock()->paused = true;
  record_connections_message(*store, message({conn("c1", 5000, 5000)}));
  EXPECT_EQ(store->data.lock()->basis.at("c1"), (ConnBasis{1001, 2000}));
}

TEST(RecordConnectionsMessage, UsesTheFirst8192ConnectionsOnly) {
  StatsFixture fixture;
  const auto store = fixture.fresh_store();
  json many = json::array();
  // The ids run from c0 to c8192, so the last one is the first past the limit; it gets neither a
  // basis nor a share of the total.
  for (int i = 0; i < 8193; ++i) many.push_back(conn("c" + std::to_string(i), 1, 0));
  record_connections_message(*store, message(many));
  EXPECT_EQ(store->data.lock()->basis.size(), 8192u);
  EXPECT_FALSE(store->data.lock()->basis.count("c8192"));
  EXPECT_EQ(domain_total(*store, "2026-03-09", "a.test"), (TrafficPair{8192, 0}));
}

TEST(RecordConnectionsMessage, CountsAfterMidnightForTheNewDayAndDropsTheExpiredOne) {
  StatsFixture fixture;
  const auto store = fixture.fresh_store();
  // Indexing creates the day, empty. It lies 29 days before 2026-03-09, so the first message keeps
  // it and the first one after midnight drops it.
  store->data.lock()->days["2026-02-08"];  // the oldest day of the window today
  record_connections_message(*store, message({conn("c1", 10, 10)}));
  fixture.clock.advance(std::chrono::hours(12));  // 2026-03-10T00:00:00Z
  // The basis outlives the change of day: only 15 - 10 = 5 goes to the new day, and not the whole
  // counter.
  record_connections_message(*store, message({conn("c1", 15, 10)}));
  EXPECT_EQ(domain_total(*store, "2026-03-09", "a.test"), (TrafficPair{10, 10}));
  EXPECT_EQ(domain_total(*store, "2026-03-10", "a.test"), (TrafficPair{5, 0}));
  EXPECT_FALSE(store->data.lock()->days.count("2026-02-08"));
}

// 500 connections, one per host, whose counters all stand at `up`/`down`.
// `count` connections, one per host, whose counters all stand at `up`/`down`.
std::string hosts_message(int count, std::uint64_t up, std::uint64_t down) {
  std::string text = R"({"connections":[)";
  for (int host = 0; host < count; ++host) {
    if (host != 0) text += ',';
    const std::string n = std::to_string(host);
    // The node repeats every 40 hosts (host 41 is on node-1), so 500 hosts give 500 domains but
    // only 40 nodes.
    text += R"({"id":"c)" + n + R"(","metadata":{"host":"host-)" + n +
            R"(.example.com"},"chains":["node-)" + std::to_string(host % 40) +
            R"(","Proxy"],"upload":)" + std::to_string(up) + R"(,"download":)" +
            std::to_string(down) + "}";
  }
  return text + "]}";
}

TEST(StatsRecorder, WritesAtMostOncePerThirtySecondsAndStaysUnderItsCapsOverHundredDays) {
  StatsFixture fixture;
  const auto store = fixture.fresh_store();
  // 100 days; each day 500 hosts, then two smaller snapshots 10 s apart that must not write.
  std::vector<Clock::MonotonicTime> write_times;
  std::uint64_t counter = 0;
  for (int day = 0; day < 100; ++day) {
    // With the three ticks of 10 s below, each round takes 24 hours and 10 seconds. The first
    // snapshot falls at 11:59:40 and the hundredth at 12:16:10, so each round has its own day and
    // none crosses midnight.
    fixture.clock.advance(std::chrono::hours(24) - std::chrono::seconds(20));
    for (int tick = 0; tick < 3; ++tick) {
      // The counters rise with every tick, so each snapshot has something to record and a missing
      // write comes from the interval alone.
      counter += 100;
      // A write shows only as a changed file, so the count is taken right before and after each
      // message; two writes between two looks would count as one.
      const int before = fixture.writes_seen();
      record_connections_message(*store, hosts_message(tick == 0 ? 500 : 5, counter, counter / 2));
      if (fixture.writes_seen() != before) write_times.push_back(fixture.clock.monotonic());
      fixture.clock.advance(std::chrono::seconds(10));
    }
  }
  EXPECT_EQ(write_times.size(), 100u);  // each day's first snapshot only
  for (std::size_t i = 1; i < write_times.size(); ++i) {
    EXPECT_GE(write_times[i] - write_times[i - 1], kStatsWriteInterval) << "write " << i;
  }
  const std::string text = testing::read_text(fixture.file());
  EXPECT_LE(text.size(), kStatsWriteLimit);
  const auto written = parse_stats_file(text);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->days.size(), 30u);
  for (const auto& [key, day] : written->days) {
    EXPECT_LE(day.domains.size(), 500u);
    EXPECT_LE(day.nodes.size(), 40u);
  }
  // The file was last written at the first tick of the last day, when all 500 hosts were in the
  // snapshot.
  EXPECT_EQ(written->days.rbegin()->second.domains.size(), 500u);
}

TEST(StatsRecorder, RecordsTheTestEnginesConnectionsPerDayHostAndNode) {
  StatsFixture fixture;
  testing::RunningMihomo engine(
      {{"connections",
        {{{"host", "www.example.com"}, {"upload", 10}, {"download", 20}, {"count", 3}},
         {{"host", "other.test"}, {"upload", 5}, {"download", 7}}}},
       {"streams", {{"connections", {{"interval_ms", 50}}}}}});
  ASSERT_TRUE(engine.ready);
  // The engine picks the nodes, so the test asks it which node serves which host before the
  // recorder starts.
  const json listed = json::parse(engine.get("/connections").body);
  std::map<std::string, std::string> node_of_host;
  for (const json& c : listed["connections"]) {
    node_of_host[c["metadata"]["host"]] = c["chains"][0];
  }
  ASSERT_EQ(node_of_host.size(), 2u);

  const auto store = fixture.fresh_store();
  testing::RecordedStreams recorded;
  const WorkerEntry worker = recorded.streams->workers.register_worker("stats-connections");
  std::atomic<int> messages{0};
  std::thread reader([&] {
    run_stats_recorder(stream_url(engine.controller, "/connections", test_engine::testing::kSecret),
                       worker, [&] {
                         // Counts how often the recorder asks for the store. Waiting for five
                         // rounds lets the same counters come by repeatedly, and they must still
                         // count once.
                         ++messages;
                         return store;
                       });
  });
  EXPECT_TRUE(testing::eventually([&] { return messages.load() >= 5; }, std::chrono::seconds(10)));
  // The recorder leaves when its run flag is cleared; only after the join are the totals final.
  worker.run->store(false);
  reader.join();

  const auto data = store->data.lock();
  ASSERT_EQ(data->days.size(), 1u);
  const DayBuckets& day = data->days.at(local_day_key(fixture.clock));
  // Three connections of 10/20 each make 30/60.
  EXPECT_EQ(day.domains.at("www.example.com"), (TrafficPair{30, 60}));
  EXPECT_EQ(day.domains.at("other.test"), (TrafficPair{5, 7}));
  // Both hosts may be on the same node, so the expected map is summed by name instead of being
  // written out.
  TrafficNameMap expected_nodes;
  add_to_capped_map(expected_nodes, node_of_host["www.example.com"], {30, 60});
  add_to_capped_map(expected_nodes, node_of_host["other.test"], {5, 7});
  EXPECT_EQ(day.nodes, expected_nodes);
  EXPECT_EQ(data->basis.size(), 4u);
}

}  // namespace
}  // namespace korvalen::desktop
