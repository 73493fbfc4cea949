/*
 * Drives the stream start and restart functions against a real test engine, and two message
 * handlers directly. The fixture builds one StreamContext over a recorded StreamState. Each engine
 * test sets a phase on a hand-made manager, calls a restart or watchdog function, then checks
 * worker entries and recorded events. Workers run on their own threads, so data is awaited with
 * eventually, while run flags are checked as soon as the call returns. A copied WorkerEntry shares
 * its run flag with the registry, which lets a test see an old worker stopped after its entry was
 * replaced.
 */
#include "streams/stream_restart.h"

#include <gtest/gtest.h>

#include "engine/engine_manager.h"
#include "streams/log_stream.h"
#include "stream_test_support.h"

namespace korvalen::desktop {
namespace {

using namespace std::chrono_literals;
using test_engine::testing::kSecret;
using testing::eventually;
using testing::RecordedStreams;
using testing::RunningMihomo;
using testing::TempDir;

TEST(TrafficSamples, KeepsTheNewest120RatesAndZeroForAnythingElse) {
  TrafficSamples samples;
  // A rate counts only as a non-negative integer that fits 64 bits; negative, fractional, quoted
  // or absent values become 0 on their own, without spoiling the other direction. Valid JSON that
  // is not an object still adds a {0, 0} sample.
  const std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> cases = {
      {R"({"up": 5, "down": 7})", {5, 7}},
      {R"({"up": -1, "down": 2.5})", {0, 0}},
      {"[1, 2]", {0, 0}},
      {R"({"down": 3})", {0, 3}},
      {R"({"up": "4", "down": 18446744073709551615})", {0, 18446744073709551615u}},
  };
  for (const auto& [message, rates] : cases) {
    record_traffic_sample(samples, message);
    EXPECT_EQ(samples.history.lock()->back(), rates) << message;
  }
  // Text that does not parse adds no sample at all, so the history stays at the five entries from
  // the table.
  record_traffic_sample(samples, "not json");
  EXPECT_EQ(samples.history.lock()->size(), cases.size());
  // With the five samples above this makes 125, so the cap of 120 must push out exactly those five
  // oldest; the front is then {1, 1} instead of {5, 7}.
  for (int i = 0; i < 120; ++i) record_traffic_sample(samples, R"({"up": 1, "down": 1})");
  EXPECT_EQ(samples.history.lock()->size(), 120u);
  EXPECT_EQ(samples.history.lock()->front(), (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
}

TEST(ConnectionsReader, ConvertsAtMostOneSnapshotPerSecond) {
  RecordedStreams recorded;
  const WorkerEntry worker = recorded.streams->workers.register_worker("connections");
  ConnectionsReader reader(recorded.streams, worker);
  reader.handle_connections_message("not json");  // due, unusable: the next is handled at once
  reader.handle_connections_message(R"({"connections": [{"id": "a"}]})");
  // Arrives well within a second of "a", so it is dropped and not kept for later: only one event
  // is recorded below.
  reader.handle_connections_message(R"({"connections": [{"id": "b"}]})");
  auto emitted = recorded.recorder->events(kConnectionsDataEvent);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].payload["rows"][0]["id"], "a");
  // Once the second is over the rate limit no longer holds "c" back, so its absence can only come
  // from the cleared run flag.
  std::this_thread::sleep_for(1s);
  worker.run->store(false);
  reader.handle_connections_message(R"({"connections": [{"id": "c"}]})");
  EXPECT_EQ(recorded.recorder->events(kConnectionsDataEvent).size(), 1u);
}

// A manager that reports `phase` with the engine's controller recorded.
std::shared_ptr<EngineManager> manager_for(const RunningMihomo& engine, CoreState::Phase phase,
                                           std::optional<std::string> secret = kSecret) {
  // The record is filled in by hand, so no core is launched: the streams only need a port, a
  // secret and a phase to find the test engine that is already running.
  auto manager = new_engine_manager("/nonexistent/mihomo", "/nonexistent/runtime");
  auto record = manager->state.lock();
  record->controller_port = engine.controller;
  record->controller_secret = std::move(secret);
  record->state.phase = phase;
  return manager;
}

// Member order matters here. dir_ must exist before recorded_ takes its log path from it, and on
// destruction recorded_ goes first, telling the workers to stop before the directory and the
// engine go away.
class StreamRestartTest : public ::testing::Test {
 protected:
  // The 1001 connections are one more than the row limit checked in the supervisor test, and the
  // 50 ms interval keeps the waits short.
  StreamRestartTest()
      : engine_({{"stream_interval_ms", 50},
                 {"traffic", {{{"up", 5}, {"down", 7}}}},
                 {"log_lines", {{{"level", "info"}, {"message", "restart line"}}}},
                 {"connections", {{{"host", "example.com"}, {"count", 1001}}}}}),
        recorded_(dir_.path() / "logs") {
    context_.streams = recorded_.streams;
    context_.traffic = std::make_shared<TrafficSamples>();
    // The reader thread may outlive the test: it holds what it writes to.
    context_.stats.run_reader = [urls = stats_urls_](const std::string& url,
                                                     const WorkerEntry& worker) {
      urls->lock()->push_back(url);
      run_stream_loop(url, worker, true, monitor_stream_settings(), {});
    };
    // Unlike the reader above, this captures the fixture itself, so it may only be called while
    // the test is alive.
    context_.stats.flush_now = [this] { ++flushes_; };
  }

  // Dereferences the lookup directly, so the key must already be registered.
  WorkerEntry worker(const std::string& key) { return *recorded_.streams->workers.find(key); }

  RunningMihomo engine_;
  TempDir dir_;
  RecordedStreams recorded_;
  StreamContext context_;
  std::shared_ptr<Guarded<std::vector<std::string>>> stats_urls_ =
      std::make_shared<Guarded<std::vector<std::string>>>();
  std::atomic<int> flushes_{0};
};

TEST_F(StreamRestartTest, StartsTheBackgroundStreamsOnTheRunningCoresEndpoint) {
  ASSERT_TRUE(engine_.ready);
  context_.manager = manager_for(engine_, CoreState::Phase::Running);
  restart_streams(context_);
  for (const char* key : {"traffic-tray", "stats-connections", "logs-cache", "logs-file"}) {
    ASSERT_TRUE(recorded_.streams->workers.find(key)) << key;
    EXPECT_TRUE(worker(key).run->load()) << key;
  }
  // A sample here proves more than a registered entry: the worker thread has connected to the
  // engine and delivered a message.
  EXPECT_TRUE(eventually([&] { return !context_.traffic->history.lock()->empty(); }, 10s));
  EXPECT_EQ(context_.traffic->history.lock()->back(),
            (std::pair<std::uint64_t, std::uint64_t>{5, 7}));
  EXPECT_TRUE(eventually([&] { return !recorded_.streams->log_cache.lock()->entries.empty(); },
                         10s));
  EXPECT_TRUE(eventually([&] { return stats_urls_->lock()->size() == 1; }, 10s));
  EXPECT_EQ(stats_urls_->lock()->front(),
            "ws://127.0.0.1:" + std::to_string(engine_.controller) + "/connections?token=" +
                kSecret);

  // Copies taken before the second restart keep the old run flags reachable after the registry has
  // replaced the entries.
  const WorkerEntry tray = worker("traffic-tray");
  const WorkerEntry stats = worker("stats-connections");
  const WorkerEntry cache = worker("logs-cache");
  const WorkerEntry file = worker("logs-file");
  // Port and secret are unchanged. The traffic and stats workers are replaced all the same, but
  // the two log workers carry on and the cache generation stays at 1, so collected log lines are
  // not started over.
  restart_streams(context_);
  EXPECT_FALSE(tray.run->load());
  EXPECT_FALSE(stats.run->load());
  EXPECT_TRUE(cache.run->load());
  EXPECT_TRUE(file.run->load());
  EXPECT_EQ(recorded_.streams->log_cache.lock()->generation, 1u);

  // Turning saving off ends only the file worker; the cache worker does not depend on that flag.
  recorded_.streams->log_saving.store(false);
  start_log_streams(context_);
  EXPECT_FALSE(file.run->load());
  EXPECT_TRUE(cache.run->load());
}

TEST_F(StreamRestartTest, StopsEveryBackgroundStreamWhenTheCoreStops) {
  ASSERT_TRUE(engine_.ready);
  context_.manager = manager_for(engine_, CoreState::Phase::Running);
  restart_streams(context_);
  // Wait until both traffic and log data exist, or the checks after the stop could not tell
  // cleared or kept data from data that never came.
  EXPECT_TRUE(eventually([&] { return !context_.traffic->history.lock()->empty(); }, 10s));
  EXPECT_TRUE(eventually([&] { return !recorded_.streams->log_cache.lock()->entries.empty(); },
                         10s));
  std::vector<WorkerEntry> started;
  for (const char* key : {"traffic-tray", "stats-connections", "logs-cache", "logs-file"}) {
    started.push_back(worker(key));
  }

  // The lock lasts only for this statement, so it is free again before restart_streams looks at
  // the phase.
  context_.manager->state.lock()->state.phase = CoreState::Phase::Stopped;
  restart_streams(context_);
  for (const WorkerEntry& entry : started) EXPECT_FALSE(entry.run->load());
  EXPECT_TRUE(context_.traffic->history.lock()->empty());
  // Read straight after the call, so the flush has to happen inside restart_streams and not at
  // some later time.
  EXPECT_EQ(flushes_.load(), 1);
  EXPECT_FALSE(recorded_.streams->log_endpoint.lock()->has_value());
  const auto cache = recorded_.streams->log_cache.lock();
  // The stop moves the generation from 1 to 2 and marks the cache disconnected, yet the lines
  // gathered so far stay readable. The traffic history, by contrast, is emptied.
  EXPECT_EQ(cache->generation, 2u);
  EXPECT_FALSE(cache->connected);
  EXPECT_FALSE(cache->entries.empty());
}

TEST_F(StreamRestartTest, TheSupervisorServesOnlySubscribedStreamsOfARunningCore) {
  ASSERT_TRUE(engine_.ready);
  int watchdogs = 0;
  const auto count_watchdog = [&] { ++watchdogs; };
  // A subscriber alone is not enough: while the core is still starting, neither a worker nor the
  // watchdog may be started.
  context_.manager = manager_for(engine_, CoreState::Phase::Starting);
  recorded_.streams->subscribers.add("traffic", "page");
  restart_monitor_streams(context_, count_watchdog);
  EXPECT_FALSE(recorded_.streams->workers.find("traffic"));
  EXPECT_EQ(watchdogs, 0);

  context_.manager->state.lock()->state.phase = CoreState::Phase::Running;
  // Now the reverse case, a running core without subscribers, which must leave the registry empty,
  // log workers included.
  recorded_.streams->subscribers.remove_key("traffic");
  restart_monitor_streams(context_, count_watchdog);
  EXPECT_TRUE(recorded_.streams->workers.lock()->empty());

  recorded_.streams->subscribers.add("traffic", "page");
  recorded_.streams->subscribers.add("connections", "page");
  restart_monitor_streams(context_, count_watchdog);
  // The repeated call must not start a second watchdog or begin another log cache generation.
  restart_monitor_streams(context_, count_watchdog);
  EXPECT_EQ(watchdogs, 1);
  EXPECT_EQ(recorded_.streams->log_cache.lock()->generation, 1u);
  EXPECT_TRUE(eventually([&] {
    return !recorded_.recorder->events(kTrafficDataEvent).empty() &&
           !recorded_.recorder->events(kConnectionsDataEvent).empty();
  }, 10s));
  EXPECT_EQ(recorded_.recorder->events(kTrafficDataEvent).front().payload,
            (nlohmann::json{{"up", 5}, {"down", 7}}));
  const auto connections = recorded_.recorder->events(kConnectionsDataEvent).front().payload;
  // Rows are cut to 1000, while "truncated" carries the full count of 1001.
  EXPECT_EQ(connections["rows"].size(), 1000u);
  EXPECT_EQ(connections["truncated"], 1001);
}

TEST_F(StreamRestartTest, TheWatchdogResubscribesAStreamSilentFor15Seconds) {
  ASSERT_TRUE(engine_.ready);
  context_.manager = manager_for(engine_, CoreState::Phase::Running);
  StreamState& streams = *recorded_.streams;
  streams.subscribers.add("connections", "page");
  EXPECT_FALSE(check_monitor_streams(context_));  // subscribed, but no worker yet
  // Registered by hand with no thread behind it, so nothing but this test moves its activity time.
  const WorkerEntry quiet = streams.workers.register_worker("connections");
  const SteadyTime registered = *quiet.last_activity->lock();
  // The limit is inclusive: 14 seconds of silence is still accepted, exactly 15 is stale. Passing
  // the time in avoids a real wait.
  EXPECT_EQ(find_stale_monitor_stream(streams, registered + 14s, kWatchdogSilence), std::nullopt);
  EXPECT_EQ(find_stale_monitor_stream(streams, registered + 15s, kWatchdogSilence),
            "connections");
  EXPECT_FALSE(check_monitor_streams(context_));

  *quiet.last_activity->lock() = registered - 15s;
  // With the activity time set back 15 seconds, the check reports a restart, clears the old flag
  // and registers a new entry under the same key.
  EXPECT_TRUE(check_monitor_streams(context_));
  EXPECT_FALSE(quiet.run->load());
  const WorkerEntry replacement = worker("connections");
  EXPECT_TRUE(replacement.run->load());
  EXPECT_FALSE(check_monitor_streams(context_));  // the new entry is fresh
  // An event shows that the replacement really reads from the engine, which the hand-made entry
  // never did.
  EXPECT_TRUE(eventually([&] {
    return !recorded_.recorder->events(kConnectionsDataEvent).empty();
  }, 10s));
}

}  // namespace
}  // namespace korvalen::desktop
