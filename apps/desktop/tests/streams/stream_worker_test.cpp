/*
 * Tests the pieces under each stream: the URL builder, the worker and subscriber registries, and
 * run_stream_loop, which connects, reads, reconnects and ends only when its run flag is cleared.
 * The loop tests run it on a real thread through RecordedWorker, whose hooks count what happens,
 * against a test engine told to close, stall or inject frames. Since the counters keep moving
 * while a test looks at them, most checks wait for a lower bound; exact counts are kept for things
 * that must not happen or happen once.
 */
#include "streams/stream_worker.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "../controller/controller_test_support.h"
#include "../engine/engine_test_support.h"

namespace korvalen::desktop {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::RunningMihomo;
using test_engine::testing::kSecret;

TEST(StreamUrl, AppendsTheSecretUnescapedAfterTheRightSeparator) {
  // The secret goes in as it is, with no percent-encoding of "&", the space, "/" or "?". The
  // separator is "?" for a plain path and "&" when the path already has a query, as in the
  // "/logs?level=info" case.
  EXPECT_EQ(stream_url(9090, "/traffic", "a&b /c?"), "ws://127.0.0.1:9090/traffic?token=a&b /c?");
  EXPECT_EQ(stream_url(9090, "/connections", "s"), "ws://127.0.0.1:9090/connections?token=s");
  EXPECT_EQ(stream_url(7, "/logs?level=info", "s"), "ws://127.0.0.1:7/logs?level=info&token=s");
}

TEST(WorkerRegistry, KeepsOneEntryPerKeyAndStopsTheOneItReplaces) {
  WorkerRegistry workers;
  const WorkerEntry first = workers.register_worker("traffic-tray");
  const WorkerEntry second = workers.register_worker("traffic-tray");
  EXPECT_FALSE(first.run->load());
  EXPECT_TRUE(second.run->load());
  ASSERT_TRUE(workers.find("traffic-tray"));
  // Comparing the flag pointers, not their values, shows that the registry holds the second entry
  // itself.
  EXPECT_EQ(workers.find("traffic-tray")->run, second.run);
  EXPECT_EQ(workers.lock()->size(), 1u);

  SubscriberRegistry subscribers;
  subscribers.add("logs", "w1");
  const WorkerEntry cache = workers.register_worker("logs-cache");
  // Keys match as a whole, so stopping "logs" drops its subscriber but leaves "logs-cache"
  // running. No worker is registered under "logs", which the call accepts.
  stop_stream_worker(subscribers, workers, "logs");
  EXPECT_FALSE(subscribers.has("logs"));
  EXPECT_TRUE(cache.run->load());
  // The opposite case: a worker without any subscriber is stopped too.
  stop_stream_worker(subscribers, workers, "traffic-tray");
  EXPECT_FALSE(second.run->load());
  EXPECT_TRUE(workers.find("traffic-tray"));  // entries stay, flag cleared
}

// One stream loop on a thread of the test's own, with every hook recorded.
class RecordedWorker {
 public:
  // registry_ is declared before entry_ because the entry is registered in it during
  // initialisation. The thread starts last, once the hooks are filled in, and may use the raw this
  // pointer because the destructor joins it.
  RecordedWorker(const std::string& url, StreamLoopSettings settings, bool move_activity = true)
      : entry_(registry_.register_worker("traffic")) {
    StreamHooks hooks;
    // A null text means that a receive timeout passed without a message; it is counted as an idle
    // tick and not stored.
    hooks.on_message = [this](const std::string* text) {
      const std::lock_guard lock(mutex_);
      if (text) {
        texts_.push_back(*text);
      } else {
        ++idle_ticks_;
      }
    };
    hooks.on_connect_failure = [this] { count(connect_failures_); };
    hooks.on_connected = [this] { count(connections_); };
    hooks.on_connection_end = [this] { count(connection_ends_); };
    hooks.on_exit = [this] { count(exits_); };
    thread_ = std::thread([this, url, settings, hooks, move_activity] {
      run_stream_loop(url, entry_, move_activity, settings, hooks);
    });
  }
  // The flag must be cleared before the join: the loop retries for as long as it is set, so the
  // join would otherwise never return.
  ~RecordedWorker() {
    entry_.run->store(false);
    thread_.join();
  }

  // Stops by key through the registry, and unlike the destructor does not wait; tests watch
  // exits() to see the loop end.
  void stop() { registry_.signal_stop("traffic"); }
  std::vector<std::string> texts() {
    const std::lock_guard lock(mutex_);
    return texts_;
  }
  int idle_ticks() { return read(idle_ticks_); }
  int connect_failures() { return read(connect_failures_); }
  int connections() { return read(connections_); }
  int connection_ends() { return read(connection_ends_); }
  int exits() { return read(exits_); }
  // The activity time has a lock of its own, so mutex_ is not needed here.
  SteadyTime last_activity() { return *entry_.last_activity->lock(); }

 private:
  // Hooks run on the loop's thread while the test reads from its own, so both sides take mutex_.
  void count(int& counter) {
    const std::lock_guard lock(mutex_);
    ++counter;
  }
  int read(const int& counter) {
    const std::lock_guard lock(mutex_);
    return counter;
  }

  WorkerRegistry registry_;
  WorkerEntry entry_;
  std::mutex mutex_;
  std::vector<std::string> texts_;
  int idle_ticks_ = 0;
  int connect_failures_ = 0;
  int connections_ = 0;
  int connection_ends_ = 0;
  int exits_ = 0;
  std::thread thread_;
};

// Short waits so that timeouts and retries happen many times within a test. silence_limit keeps
// its default, and a test that needs a limit sets it.
StreamLoopSettings quick_settings() {
  StreamLoopSettings settings;
  settings.receive_timeout = 100ms;
  settings.retry_after_failure = 100ms;
  settings.retry_after_connection = 50ms;
  return settings;
}

TEST(StreamLoop, ReadsTheThreeStreamsOfTheTestEngine) {
  RunningMihomo engine({{"stream_interval_ms", 50},
                        {"traffic", {{{"up", 7}, {"down", 9}}}},
                        {"log_lines", {{{"level", "info"}, {"message", "line from engine"}}}},
                        {"connections", {{{"host", "example.com"}, {"source_port", 50001}}}}});
  ASSERT_TRUE(engine.ready);
  const std::vector<std::pair<std::string, std::string>> streams = {
      {"/traffic", R"("up":7)"},
      {"/connections", "example.com"},
      {"/logs?level=info", "line from engine"},
  };
  for (const auto& stream : streams) {
    const std::string& path = stream.first;
    const std::string& expected = stream.second;
    SCOPED_TRACE(path);
    // Lives for one pass only, so each stream's thread is joined before the next one starts.
    RecordedWorker worker(stream_url(engine.controller, path, kSecret), quick_settings());
    EXPECT_TRUE(eventually([&] {
      for (const auto& text : worker.texts()) {
        if (text.find(expected) != std::string::npos) return true;
      }
      return false;
    }, 10s));
    EXPECT_EQ(worker.connect_failures(), 0);
  }
}

TEST(StreamLoop, ReconnectsAfterTheEngineClosesTheStream) {
  RunningMihomo engine({{"stream_interval_ms", 20},
                        {"traffic", {{{"up", 1}, {"down", 2}}}},
                        {"streams", {{"traffic", {{"close_after", 2}}}}}});
  ASSERT_TRUE(engine.ready);
  RecordedWorker worker(stream_url(engine.controller, "/traffic", kSecret), quick_settings());
  // Three connections mean that at least two have ended. The engine closes each after 2 messages,
  // so those two alone give the 4 texts expected below.
  EXPECT_TRUE(eventually([&] { return worker.connections() >= 3; }, 10s));
  EXPECT_GE(worker.connection_ends(), 2);
  EXPECT_GE(worker.texts().size(), 4u);
}

TEST(StreamLoop, DropsAConnectionSilentPastTheLimitButKeepsOneWithout) {
  // The engine stops sending after one message and only pings; pings are no activity.
  const nlohmann::json knobs = {
      {"stream_interval_ms", 20},
      {"traffic", {{{"up", 1}, {"down", 2}}}},
      {"streams", {{"traffic", {{"stall_after", 1}, {"ping_while_stalled", true}}}}}};
  RunningMihomo engine(knobs);
  ASSERT_TRUE(engine.ready);
  const std::string url = stream_url(engine.controller, "/traffic", kSecret);

  StreamLoopSettings watched = quick_settings();
  // Four receive timeouts of 100 ms fit into this limit, hence the four idle ticks expected before
  // the first drop.
  watched.silence_limit = 400ms;
  RecordedWorker silent(url, watched);
  RecordedWorker patient(url, quick_settings());
  EXPECT_TRUE(eventually([&] { return silent.connections() >= 2; }, 10s));
  EXPECT_GE(silent.connection_ends(), 1);
  // A dropped connection came only after idle ticks past the limit.
  EXPECT_GE(silent.idle_ticks(), 4);
  // Ten ticks are about one second of silence, well past the 400 ms that ended the other worker's
  // connection, and this one must still be on its first.
  EXPECT_TRUE(eventually([&] { return patient.idle_ticks() >= 10; }, 10s));
  EXPECT_EQ(patient.connections(), 1);
  EXPECT_EQ(patient.connection_ends(), 0);
}

TEST(StreamLoop, PassesTextFramesAndDropsBinaryOnes) {
  RunningMihomo engine(
      {{"stream_interval_ms", 20},
       {"traffic", {{{"up", 1}, {"down", 2}}}},
       {"streams", {{"traffic", {{"inject", {{{"after", 1}, {"data", "binary-bytes"},
                                              {"binary", true}},
                                             {{"after", 2}, {"data", "not json"}}}}}}}}});
  ASSERT_TRUE(engine.ready);
  RecordedWorker worker(stream_url(engine.controller, "/traffic", kSecret), quick_settings());
  EXPECT_TRUE(eventually([&] {
    const auto texts = worker.texts();
    // The binary frame is injected before "not json", so once that text has arrived the binary one
    // has already been passed over, and its absence below means something. "not json" itself gets
    // through because the loop does not look at the content of a text frame.
    return std::find(texts.begin(), texts.end(), "not json") != texts.end() && texts.size() >= 4;
  }, 10s));
  const auto texts = worker.texts();
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "binary-bytes"), texts.end());
  // A binary frame is skipped without ending the connection.
  EXPECT_EQ(worker.connection_ends(), 0);
}

TEST(StreamLoop, RetriesAClosedPortAndEndsOnlyWhenStopped) {
  const auto port = test_engine::testing::free_port();
  RecordedWorker worker(stream_url(port, "/traffic", "s"), quick_settings());
  EXPECT_TRUE(eventually([&] { return worker.connect_failures() >= 3; }, 10s));
  // Repeated failures alone must not end the loop; only the stop below may.
  EXPECT_EQ(worker.exits(), 0);
  worker.stop();
  EXPECT_TRUE(eventually([&] { return worker.exits() == 1; }, 5s));
}

TEST(StreamLoop, AWrongSecretIsAFailedConnectionAndAStopEndsAReader) {
  RunningMihomo engine({{"stream_interval_ms", 20}, {"traffic", {{{"up", 1}, {"down", 2}}}}});
  ASSERT_TRUE(engine.ready);
  RecordedWorker refused(stream_url(engine.controller, "/traffic", "wrong"), quick_settings());
  EXPECT_TRUE(eventually([&] { return refused.connect_failures() >= 2; }, 10s));
  // A refused secret is reported through the connect failure hook, and the connected hook must not
  // fire even briefly.
  EXPECT_EQ(refused.connections(), 0);

  RecordedWorker reader(stream_url(engine.controller, "/traffic", kSecret), quick_settings());
  // Taken early so that the messages awaited next have to move it forward.
  const auto registered = reader.last_activity();
  EXPECT_TRUE(eventually([&] { return reader.texts().size() >= 2; }, 10s));
  EXPECT_GT(reader.last_activity(), registered);
  // The engine is still sending at this point, so the loop has to notice the flag in the middle of
  // an open connection.
  reader.stop();
  EXPECT_TRUE(eventually([&] { return reader.exits() == 1; }, 5s));
}

}  // namespace
}  // namespace korvalen::desktop
