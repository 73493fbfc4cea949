/*
 * Runs the full diagnosis against three cores: none at all, a live test engine and one recorded as
 * crashed. Each test wires a DiagnosisApp, calls run_diagnosis with a run id, an event sink and
 * targets on this machine, then checks the finished report. The first test also compares the
 * report's rows with the events sent along the way, so the two views of a run cannot drift apart.
 * Rows are addressed by position, which ties these tests to the order of checks in kCheckOrder.
 */
#include "diagnostics/diagnosis_run.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "diagnosis_test_support.h"
#include "korvalen/store/message_language.h"

namespace korvalen::desktop {
namespace {

using nlohmann::json;
using testing::DiagnosisApp;
using testing::RunningMihomo;

// The sink captures this object by pointer, so it has to outlive the run that uses it. Pushes are
// locked, which allows calls from different threads; the test reads the payloads without the lock
// once run_diagnosis has returned.
struct Events {
  std::mutex mutex;
  std::vector<json> payloads;
  DiagnosisEventSink sink() {
    return [this](const std::string& event, const std::string& payload) {
      EXPECT_EQ(event, kDiagnosisProgressEvent);
      const std::lock_guard lock(mutex);
      payloads.push_back(json::parse(payload));
    };
  }
};

// By default the probe URL names loopback port 1, where no test here starts a server; the test
// that expects proxied traffic to succeed passes its own URL.
DiagnosisTargets local_targets(const std::string& probe_url = "http://127.0.0.1:1/none") {
  return {probe_url, "localhost", std::chrono::milliseconds(5000)};
}

const std::vector<std::string> kCheckOrder = {"core_running", "controller", "config_renders",
                                              "listener",     "sysproxy",   "proxied_traffic",
                                              "dns_direct"};

class DiagnosisRunTest : public ::testing::Test {
 protected:
  // The expected details are compared word for word, so the message language is fixed before each
  // test and reset afterwards.
  void SetUp() override { store::set_message_language("en"); }
  void TearDown() override { store::set_message_language(""); }
};

TEST_F(DiagnosisRunTest, WithTheCoreStoppedGivesSevenRowsAndFourteenEvents) {
  DiagnosisApp app;
  Events events;
  const DiagnosisReport report = run_diagnosis(*app.state, "run-1", events.sink(), local_targets());
  const json answer = diagnosis_report_json(report);

  ASSERT_EQ(answer["rows"].size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(answer["rows"][i]["id"], kCheckOrder[i]);
  EXPECT_EQ(answer["rows"][0], json::parse(R"({"id":"core_running","ok":false,"skipped":false,
      "detail":"Core is not running","fix":"start_core"})"));
  const json skipped =
      json::parse(R"({"ok":false,"skipped":true,"detail":"Dependency is not ready","fix":null})");
  // Positions 1, 3 and 5 are controller, listener and proxied_traffic, the checks that need a
  // running core. Their rows are equal once the id is taken off.
  for (const int i : {1, 3, 5}) {
    json row = answer["rows"][i];
    row.erase("id");
    EXPECT_EQ(row, skipped) << i;
  }
  EXPECT_FALSE(answer["rows"][2]["ok"]);  // no active profile
  EXPECT_EQ(answer["rows"][2]["fix"], nullptr);
  EXPECT_EQ(answer["rows"][4]["detail"],
            "System proxy is off; explicit proxy is still available on the mixed port");
  EXPECT_EQ(answer["rows"][4]["fix"], nullptr);  // no core to point at
  EXPECT_TRUE(answer["rows"][6]["ok"]) << answer["rows"][6];
  EXPECT_EQ(answer["context"]["core_state"], "stopped");
  EXPECT_EQ(answer["context"]["core_version"], nullptr);
  EXPECT_EQ(answer["context"]["proxy"], "off");
  EXPECT_EQ(answer["context"]["tun"], "off");
  EXPECT_EQ(answer["context"]["mixed_port"], 7897);
  EXPECT_EQ(answer["context"]["engine"], "mihomo");

  // Seven checks send two events each. Check i announces itself at 2*i with a null result and
  // delivers its row at 2*i+1, so listener (i = 3) owns payloads 6 and 7.
  ASSERT_EQ(events.payloads.size(), 14u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(events.payloads[2 * i],
              (json{{"run_id", "run-1"}, {"id", kCheckOrder[i]}, {"result", nullptr}}));
    EXPECT_EQ(events.payloads[2 * i + 1]["id"], kCheckOrder[i]);
    EXPECT_EQ(events.payloads[2 * i + 1]["result"], answer["rows"][i]);
  }
}

TEST_F(DiagnosisRunTest, WithTheTestEngineRunningEveryCheckPassesButTheRender) {
  platform::testing::LoopbackServer target;
  target.set_handler(
      [](const platform::testing::Request&) { return platform::testing::Response::text(204, ""); });
  RunningMihomo engine(json{{"version", "v1.19.2"}});
  ASSERT_TRUE(engine.ready);
  store::StoreSchema store = store::default_store();
  // The default store carries port 7897, as the first test shows; without this line the diagnosis
  // would look there and not at the port the engine listens on.
  store.engine.mixed_port = engine.mixed;
  DiagnosisApp app(testing::manager_reporting(engine, CoreState::Phase::Running), store);
  const DiagnosisReport report = run_diagnosis(
      *app.state, "run-2", {},
      local_targets("http://127.0.0.1:" + std::to_string(target.port()) + "/generate_204"));
  const json answer = diagnosis_report_json(report);
  ASSERT_EQ(answer["rows"].size(), 7u);
  EXPECT_EQ(answer["rows"][0]["detail"], "Core process is running");
  EXPECT_TRUE(answer["rows"][1]["ok"]) << answer["rows"][1];
  EXPECT_EQ(answer["rows"][3]["detail"],
            "127.0.0.1:" + std::to_string(engine.mixed) + " reachable");
  // The system proxy is off here too, but with a core to point at the row now offers a fix, where
  // the stopped core gave null.
  EXPECT_EQ(answer["rows"][4]["fix"], "enable_sysproxy");
  EXPECT_EQ(answer["rows"][5]["detail"],
            "Test endpoint reached via explicit mixed HTTP proxy (HTTP 204)")
      << answer["rows"][5];
  EXPECT_EQ(answer["context"]["core_state"], "running");
}

TEST_F(DiagnosisRunTest, RedactsSecretsInACrashMessage) {
  RunningMihomo engine;
  ASSERT_TRUE(engine.ready);
  auto manager = testing::manager_reporting(engine, CoreState::Phase::Crashed);
  manager->state.lock()->state.message = "exit: Authorization: Bearer abc.def token";
  DiagnosisApp app(manager);
  const DiagnosisReport report = run_diagnosis(*app.state, "r", {}, local_targets());
  // Absence alone would also hold for an empty detail, so the marker is looked for as well.
  EXPECT_EQ(report.rows[0].detail.find("abc.def"), std::string::npos) << report.rows[0].detail;
  EXPECT_NE(report.rows[0].detail.find("[redacted]"), std::string::npos);
  EXPECT_EQ(report.rows[0].fix, "restart_core");
  // The controller was recorded: it is probed although the core is not running.
  EXPECT_TRUE(report.rows[1].ok);
  EXPECT_TRUE(report.rows[3].skipped);
}

}  // namespace
}  // namespace korvalen::desktop
