// The Nodes page's commands through the real dispatcher against the test engine: groups,
// selection across a restart, delay batches and their classes, the group test, the site test.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "../../controller/controller_test_support.h"
#include "../../support/recording_shell.h"
#include "../../support/shell_test_support.h"
#include "app/app_state.h"
#include "commands/monitor/monitor_commands.h"
#include "commands/proxies/node_delay.h"
#include "commands/proxies/proxies_commands.h"
#include "commands/proxies/proxy_groups.h"
#include "controller/outbound_state.h"
#include "engine/engine_manager.h"
#include "korvalen/json/json_reader.h"
#include "korvalen/store/message_language.h"
#include "korvalen/text/hex.h"
#include "network/site_tests.h"
#include "streams/stream_state.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::LoopbackServer;
using platform::testing::Request;
using platform::testing::Response;
using test_engine::testing::kSecret;
using testing::call;
using testing::quoted;
using testing::RunningMihomo;

// Throws if the reply is no valid JSON, which fails the test.
nlohmann::json parsed(const CommandReply& reply) { return nlohmann::json::parse(reply.json); }

// Asks again every 10 ms until the limit, then once more, so a condition that comes true during
// the last sleep still counts and a limit of zero still checks once.
template <typename Check>
bool eventually(Check check, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return check();
}

// Runs the commands against an engine the test itself started, or against none. The manager
// launches nothing: build_app() writes the port, secret and process id into its record as if it
// had. Tests must call build_app() before they use state() or a command.
class ProxiesCommandsTest : public ::testing::Test {
 protected:
  // Messages are compared as text, so the language is fixed; some tests change it on the way and
  // TearDown resets it.
  void SetUp() override {
    store::set_message_language("en");
    app_->manage(shell_.channel());
  }
  void TearDown() override { store::set_message_language(""); }

  // AppState over a manager that records `engine` as the running core (or none).
  void build_app(RunningMihomo* engine, store::StoreSchema store = store::default_store()) {
    // The path leads to no binary, because the manager is never asked to start a core here.
    auto manager = new_engine_manager("/nonexistent/mihomo", data_dir_ / "runtime");
    if (engine) {
      // The guard ends with this block, so the record is unlocked before the manager is moved into
      // the parts below.
      auto record = manager->state.lock();
      record->controller_port = engine->controller;
      record->controller_secret = kSecret;
      record->core_pid = static_cast<std::uint32_t>(engine->process->child().pid());
      record->state.phase = CoreState::Phase::Running;
    }
    AppStateParts parts;
    parts.data_dir = data_dir_;
    parts.store.handle.path = data_dir_ / "store.json";
    parts.store.handle.store = std::move(store);
    parts.engine_manager = std::move(manager);
    // The event callback does nothing; the stream tests look at the registry, the workers and the
    // replies instead.
    parts.streams = std::make_shared<StreamState>([](std::string_view, std::string) {},
                                                  data_dir_ / "logs");
    fs::create_directories(data_dir_ / "runtime");
    app_->manage(std::make_shared<AppState>(*app_, std::move(parts)));
    register_proxies_commands(dispatcher_);
    register_monitor_commands(dispatcher_);
  }
  AppState& state() { return *app_->state<AppState>(); }
  // Changes the recorded phase only; the engine process goes on as it was, so a test can set the
  // two apart.
  void set_phase(CoreState::Phase phase) {
    state().engine_manager_handle()->state.lock()->state.phase = phase;
  }
  // The recorder keeps what it has seen, so the counts grow over the whole test and do not start
  // again at each call.
  std::vector<std::string> selection_events() {
    testing::drain_main_context();
    return shell_.payloads("main", kSelectionChangedEvent);
  }
  // Fetches a fresh context for each attempt, so a refusal, which comes back as null, is not due
  // to an outdated one.
  nlohmann::json begin(std::uint64_t count) {
    const auto snapshot = parsed(call(dispatcher_, "proxies_test_snapshot"));
    EXPECT_TRUE(snapshot.is_object());
    nlohmann::json args{{"context", snapshot["context"]}, {"nodeCount", count}};
    return parsed(call(dispatcher_, "begin_node_delay_test", args.dump()));
  }
  // The command succeeds even when the node does not: failed, skipped and cancelled are values of
  // the class field in an ok reply.
  nlohmann::json probe(const std::string& task, const std::string& node) {
    const nlohmann::json args{{"taskId", task}, {"node", node}};
    const CommandReply reply = call(dispatcher_, "test_node_delay_structured", args.dump());
    EXPECT_TRUE(reply.ok) << reply.json;
    return parsed(reply);
  }

  // The order matters here too: data_dir_ is computed from dir_, the dispatcher refers to the app,
  // and the directory is removed last.
  testing::TempDir dir_;
  fs::path data_dir_ = dir_.path() / "data";
  testing::RecordingShell shell_;
  std::shared_ptr<App> app_ = std::make_shared<App>();
  CommandDispatcher dispatcher_{*app_};
};

// DIRECT is left out in spite of its list, while low, whose type is written in lower case, stays.
// The nodes n1 and n2 have no list, and that of plain is no array, so these three are no groups.
TEST(GroupsOfProxies, KeepsGroupsOnlyAndOrdersThemByProfileThenNameWithGlobalLast) {
  const auto proxies = *json::parse(R"({
    "GLOBAL": {"type": "Selector", "all": ["B"], "now": "B"},
    "B": {"type": "Selector", "all": ["n1", 7, {"x": 1}, "gone", "n2"], "now": "", "fixed": ""},
    "A": {"type": "URLTest", "all": [], "fixed": "n1"},
    "C": {"all": ["n1"]},
    "Global": {"type": "Selector", "all": []},
    "DIRECT": {"type": "Direct", "all": []},
    "low": {"type": "direct", "all": []},
    "n1": {"type": "Shadowsocks", "alive": false, "history": [{"delay": 42}]},
    "n2": {"type": "Vmess", "alive": "false"},
    "plain": {"type": "Selector", "all": "x"}
  })");
  // The order given names C twice and puts GLOBAL third, yet C appears once and GLOBAL comes last.
  // B, Global and low are not named in it and follow by name, upper case before lower case; Global
  // is an ordinary group, as only the exact spelling is special.
  const auto groups = groups_of_proxies(proxies, {"C", "A", "GLOBAL", "C"});
  std::vector<std::string> names;
  for (const TestGroup& group : groups) names.push_back(group.name);
  EXPECT_EQ(names, (std::vector<std::string>{"C", "A", "B", "Global", "low", "GLOBAL"}));
  // Parsed again into a type with sorted keys, so the comparisons below look at the values alone;
  // the order of the keys is checked on the raw text at the end.
  const nlohmann::json serialised = nlohmann::json::parse(serialize_groups(groups).dump());
  // The members 7 and {"x": 1} are dropped because they are no strings. The unknown node gone
  // stays, with an empty kind and counted as alive. The alive value of n2 is a string and not a
  // boolean, so it counts as alive too. An empty fixed becomes null, while an empty now stays an
  // empty string.
  EXPECT_EQ(serialised[2], nlohmann::json::parse(R"({"name": "B", "kind": "Selector", "now": "",
    "fixed": null, "nodes": [
      {"name": "n1", "kind": "Shadowsocks", "alive": false, "delay_ms": 42},
      {"name": "gone", "kind": "", "alive": true, "delay_ms": null},
      {"name": "n2", "kind": "Vmess", "alive": true, "delay_ms": null}], "selectable": true})"));
  // C has neither a type nor a current node: the kind becomes an empty string, the current node
  // null.
  EXPECT_EQ(serialised[0]["kind"], "");
  EXPECT_EQ(serialised[0]["now"], nullptr);
  EXPECT_EQ(serialised[1]["fixed"], "n1");
  // Position 2 is right behind the opening "[{", so name is the first key, kind the second, and
  // there is no space between them.
  EXPECT_EQ(serialize_groups(groups).dump().find("\"name\":\"C\",\"kind\""), 2u);
}

// What each engine takes a choice for: mihomo pins members of its automatic groups too; sing-box
// takes only its selectors (its GLOBAL is listed as a Fallback).
TEST(GroupsOfProxies, MarkTheGroupsTheEngineTakesAChoiceFor) {
  const auto proxies = *json::parse(R"({
    "S": {"type": "Selector", "all": []}, "U": {"type": "URLTest", "all": []},
    "F": {"type": "Fallback", "all": []}, "L": {"type": "LoadBalance", "all": []},
    "R": {"type": "Relay", "all": []}, "GLOBAL": {"type": "Fallback", "all": []}})");
  // Collects the marks by name, so the order of the groups plays no part in this test.
  const auto marks = [&](store::EngineKind engine) {
    std::map<std::string, bool> out;
    for (const TestGroup& group : groups_of_proxies(proxies, {}, engine)) {
      out[group.name] = group.selectable;
    }
    return out;
  };
  // Load balancing and relay groups take no choice in either engine. Fallback, URLTest and a
  // GLOBAL of type Fallback are where the two differ.
  EXPECT_EQ(marks(store::EngineKind::Mihomo),
            (std::map<std::string, bool>{{"F", true}, {"GLOBAL", true}, {"L", false},
                                         {"R", false}, {"S", true}, {"U", true}}));
  EXPECT_EQ(marks(store::EngineKind::SingBox),
            (std::map<std::string, bool>{{"F", false}, {"GLOBAL", false}, {"L", false},
                                         {"R", false}, {"S", true}, {"U", false}}));
}

TEST(ProfileGroupOrder, ReadsNamesThroughTagsAndIgnoresOtherContent) {
  // The entry without a name is skipped and does not end the list; explicit YAML tags on the
  // mapping and on the name do not hide the third one.
  EXPECT_EQ(profile_group_order("proxy-groups:\n  - {name: X}\n  - {type: select}\n"
                                "  - !!map {name: !!str Y}\n"),
            (std::vector<std::string>{"X", "Y"}));
  // Three ways to have no order: no proxy-groups key, text that does not parse, and a mapping
  // where a list belongs. None of them is an error; the order is just empty.
  EXPECT_TRUE(profile_group_order(R"({"outbounds": []})").empty());
  EXPECT_TRUE(profile_group_order("proxy-groups: [unclosed").empty());
  EXPECT_TRUE(profile_group_order("proxy-groups: {a: 1}").empty());
}

TEST_F(ProxiesCommandsTest, CommandsThatNeedTheControllerFailWhenNoCoreRuns) {
  build_app(nullptr);
  // The same arguments go to all four commands, since each must fail on the missing core whatever
  // it was asked.
  for (const char* name : {"proxies_snapshot", "test_group_delay", "select_proxy",
                           "reset_proxy_selection"}) {
    const CommandReply reply =
        call(dispatcher_, name, R"({"group": "Proxy", "name": "HK-01"})");
    EXPECT_FALSE(reply.ok) << name;
    EXPECT_EQ(reply.json, quoted("Core is not running")) << name;
  }
  // The language is looked up when the message is made, so the change takes effect without
  // registering the commands again.
  store::set_message_language("zh");
  EXPECT_EQ(call(dispatcher_, "proxies_snapshot").json, quoted("内核未运行"));
  // The snapshot for delay tests differs from the others: without a core it answers null and not
  // an error.
  EXPECT_EQ(call(dispatcher_, "proxies_test_snapshot").json, "null");
}

TEST_F(ProxiesCommandsTest, SnapshotListsTheEnginesGroupsInTheProfilesOrder) {
  RunningMihomo engine;
  ASSERT_TRUE(engine.ready);
  store::StoreSchema store = store::default_store();
  store::Profile profile;
  profile.id = "p1";
  profile.content = "proxy-groups:\n  - {name: Auto}\n  - {name: Proxy}\n";
  store.profiles.push_back(profile);
  store.active_profile = "p1";
  build_app(&engine, store);
  const CommandReply reply = call(dispatcher_, "proxies_snapshot");
  ASSERT_TRUE(reply.ok) << reply.json;
  const auto groups = parsed(reply);
  // Stops the test here, because indexing a shorter list below would not be valid.
  ASSERT_GE(groups.size(), 2u);
  EXPECT_EQ(groups[0]["name"], "Auto");
  EXPECT_EQ(groups[1]["name"], "Proxy");
  // The profile does not name GLOBAL, yet it is listed, behind the groups of the profile.
  EXPECT_EQ(groups.back()["name"], "GLOBAL");
  // Names arrive as written, with space and slash; escaping belongs to the request paths alone.
  EXPECT_EQ(groups[1]["nodes"][1]["name"], "US 02/b");
}

// The order is read from the profile as it stands at each snapshot: an edit or another active
// profile is followed at once, and a profile edited back gets its order back.
TEST_F(ProxiesCommandsTest, SnapshotFollowsTheOrderOfTheProfileAsItStandsNow) {
  RunningMihomo engine;
  ASSERT_TRUE(engine.ready);
  store::StoreSchema store = store::default_store();
  // Both profiles start with the same order. Once p1 is edited, the answer tells which of the two
  // was read.
  for (const char* id : {"p1", "p2"}) {
    store::Profile profile;
    profile.id = id;
    profile.content = "proxy-groups:\n  - {name: Auto}\n  - {name: Proxy}\n";
    store.profiles.push_back(profile);
  }
  store.active_profile = "p1";
  build_app(&engine, store);
  const auto first_groups = [&] {
    const CommandReply reply = call(dispatcher_, "proxies_snapshot");
    EXPECT_TRUE(reply.ok) << reply.json;
    const auto groups = parsed(reply);
    // A shorter answer gives an empty list, so the comparison fails instead of reading past the
    // end.
    return groups.size() >= 2 ? std::vector<std::string>{groups[0]["name"], groups[1]["name"]}
                              : std::vector<std::string>{};
  };
  // Edits the store in memory and releases it on return, so the next snapshot can read it.
  const auto edit = [&](const char* id, const char* content) {
    auto live = state().store.lock();
    for (store::Profile& profile : live->handle.store.profiles) {
      if (profile.id == id) profile.content = content;
    }
  };
  const std::vector<std::string> auto_first{"Auto", "Proxy"}, proxy_first{"Proxy", "Auto"};
  EXPECT_EQ(first_groups(), auto_first);
  // Asked twice on purpose: an unchanged profile has to give the same order again.
  EXPECT_EQ(first_groups(), auto_first);
  edit("p1", "proxy-groups:\n  - {name: Proxy}\n  - {name: Auto}\n");
  EXPECT_EQ(first_groups(), proxy_first);
  // p2 still has the order p1 began with, so the answer must turn back without any edit.
  state().store.lock()->handle.store.active_profile = "p2";
  EXPECT_EQ(first_groups(), auto_first);
  state().store.lock()->handle.store.active_profile = "p1";
  EXPECT_EQ(first_groups(), proxy_first);
  edit("p1", "proxy-groups:\n  - {name: Auto}\n  - {name: Proxy}\n");
  EXPECT_EQ(first_groups(), auto_first);
}

TEST_F(ProxiesCommandsTest, SelectionPinsAMemberAnnouncesItAndRefusesStrangers) {
  RunningMihomo engine;
  ASSERT_TRUE(engine.ready);
  build_app(&engine);
  CommandReply reply = call(dispatcher_, "select_proxy", R"({"group": "Proxy", "name": "US 02/b"})");
  ASSERT_TRUE(reply.ok) << reply.json;
  // The engine itself is asked, so the choice is known to have arrived there and not just to have
  // been reported.
  EXPECT_EQ(nlohmann::json::parse(engine.get("/proxies/Proxy").body)["now"], "US 02/b");
  // The event carries no data, so its payload is the JSON text null.
  EXPECT_EQ(selection_events(), (std::vector<std::string>{"null"}));

  // Differs from the member chosen above in case only, so names are compared exactly.
  reply = call(dispatcher_, "select_proxy", R"({"group": "Proxy", "name": "us 02/b"})");
  EXPECT_EQ(reply.json, quoted("node is not a member of this group"));
  // Proxy is a plain selector with no automatic choice to return to, whereas Auto below has one.
  reply = call(dispatcher_, "reset_proxy_selection", R"({"group": "Proxy"})");
  EXPECT_EQ(reply.json, quoted("this group does not support restoring automatic selection"));
  reply = call(dispatcher_, "reset_proxy_selection", R"({"group": "Auto"})");
  EXPECT_TRUE(reply.ok) << reply.json;
  // One event for the selection and one for the reset; the two refusals in between announced
  // nothing.
  EXPECT_EQ(selection_events().size(), 2u);
}

TEST_F(ProxiesCommandsTest, SelectionDuringARestartWaitsForTheControllerAndRetries) {
  RunningMihomo engine;
  ASSERT_TRUE(engine.ready);
  build_app(&engine);
  (void)engine.process->child().send_signal(SIGTERM);
  (void)engine.process->wait_exit();
  // The process was ended behind the manager's back, so its record has to be put into the
  // restarting state by hand.
  set_phase(CoreState::Phase::Starting);

  // Silent controller past the wait: the first failure with the restarting prefix.
  auto outcome = run_across_restart(
      state(), [&] { return select_group_node(state(), "Proxy", "JP-03"); }, RestartWait{300ms, 50ms});
  // The wait given here is short, so the call gives up while the engine is still down.
  ASSERT_FALSE(outcome);
  // The request named is the reading of the group, so the failure came before any choice was sent.
  // The rfind at position 0 tests for a prefix.
  EXPECT_EQ(outcome.error().rfind("core:restarting: GET /proxies/Proxy: ", 0), 0u) << outcome.error();

  // Runs on a second thread, because the call blocks until the controller is back and this thread
  // has to start it.
  auto pending = std::async(std::launch::async, [&] {
    return call(dispatcher_, "select_proxy", R"({"group": "Proxy", "name": "US 02/b"})");
  });
  // No result after half a second: the command is waiting and has not failed on the silent
  // controller.
  EXPECT_EQ(pending.wait_for(500ms), std::future_status::timeout);
  // Started again with the configuration file of the first run. The manager's record still holds
  // the old port and secret, so the engine has to come back with the same ones.
  engine.start({"-d", engine.dir.path().string(), "-f",
                (engine.dir.path() / "config.yaml").string()});
  ASSERT_TRUE(engine.ready);
  const CommandReply reply = pending.get();
  EXPECT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(nlohmann::json::parse(engine.get("/proxies/Proxy").body)["now"], "US 02/b");

  // A real refusal while the controller answers comes back at once.
  const auto started = std::chrono::steady_clock::now();
  const CommandReply refused =
      call(dispatcher_, "select_proxy", R"({"group": "Proxy", "name": "nope"})");
  EXPECT_EQ(refused.json, quoted("node is not a member of this group"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(DelayBudget, FourteenSecondsPerStartedTenUpToTwoMinutes) {
  // Tens are rounded up and 0 counts as one ten: 11 nodes start two, 2 x 14 = 28 s; 80 start
  // eight, 112 s; 81 start nine, which would be 126 s and is cut to 120 s. The largest count is
  // there because rounding it up by adding first would overflow.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {0, 14}, {1, 14}, {10, 14}, {11, 28}, {20, 28}, {21, 42}, {80, 112}, {81, 120},
      {100000, 120}, {UINT64_MAX, 120}};
  for (const auto& [count, seconds] : cases) EXPECT_EQ(delay_budget_seconds(count), seconds) << count;
}

TEST_F(ProxiesCommandsTest, BatchesOpenPerContextWithTheirBudget) {
  RunningMihomo engine;
  ASSERT_TRUE(engine.ready);
  build_app(&engine);
  // The same steps in milliseconds: 11 nodes give 28000, and 81 reach the limit of 120000.
  for (const auto& [count, budget] : std::vector<std::pair<int, int>>{
           {0, 14000}, {10, 14000}, {11, 28000}, {81, 120000}}) {
    const auto batch = begin(count);
    ASSERT_TRUE(batch.is_object()) << count;
    EXPECT_EQ(batch["budgetMs"], budget) << count;
    // The length of a UUID in its usual text form.
    EXPECT_EQ(batch["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(begin(count), nullptr) << "a live batch of the same context blocks another";
    // Ending a batch under another id leaves this one open, as the next attempt shows.
    call(dispatcher_, "end_node_delay_test", nlohmann::json{{"taskId", "other"}}.dump());
    EXPECT_EQ(begin(count), nullptr);
    // Needed for the next round of the loop, which could not open its batch while this one is
    // live.
    call(dispatcher_, "end_node_delay_test", nlohmann::json{{"taskId", batch["id"]}}.dump());
  }
  // nodeCount 0 admits exactly one node.
  const auto batch = begin(0);
  const std::string id = batch["id"];
  EXPECT_EQ(probe(id, "HK-01")["class"], "ok");
  // A different node, so the message comes from the limit of one and not from the check for
  // duplicates.
  EXPECT_EQ(probe(id, "JP-03")["detail"], "Duplicate node or batch request limit reached");

  const auto snapshot = parsed(call(dispatcher_, "proxies_test_snapshot"));
  // The process id is right but the revision is one ahead of the current one, so the context does
  // not match.
  nlohmann::json stale{{"context", {{"revision", snapshot["context"]["revision"].get<int>() + 1},
                                    {"pid", snapshot["context"]["pid"]}}},
                       {"nodeCount", 3}};
  EXPECT_EQ(call(dispatcher_, "begin_node_delay_test", stale.dump()).json, "null");
  // A context of the wrong shape is an error that names the expected type, unlike the refusals
  // above, which answer null.
  const CommandReply bad = call(dispatcher_, "begin_node_delay_test",
                                R"({"context": [1], "nodeCount": 3})");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.json.find("NodeDelayContext"), std::string::npos) << bad.json;
  {
    // The open batch is dropped first, so the refusal can only come from the held exit lock. The
    // command runs on this same thread, so it has to give up at once; waiting for the lock would
    // never end.
    auto held = state().exit_lock.lock();
    state().delay_batch.lock()->reset();
    EXPECT_EQ(begin(3), nullptr);
  }
}

TEST_F(ProxiesCommandsTest, ProbesAreClassifiedWithTheFallbackTarget) {
  // HK-01 answers with status 200 but a delay of 0, US 02/b fails, and JP-03 times out on the
  // first target and takes 90 on the second.
  RunningMihomo engine(nlohmann::json{{"time_scale", 0.01},
                        {"answers",
                         {{{"method", "GET"}, {"path", "/proxies/HK-01/delay"},
                           {"status", 200}, {"body", {{"delay", 0}}}}}},
                        {"delays",
                         {{"US 02/b", "error"},
                          {"JP-03", {{kDelayTestUrl, "timeout"}, {kSecondaryProbeUrl, 90}}}}}});
  ASSERT_TRUE(engine.ready);
  build_app(&engine);
  // Room for five nodes, more than the four different ones asked for before the repeated one
  // below, so the limit is not what refuses it.
  const std::string id = begin(5)["id"];
  const auto zero = probe(id, "HK-01");
  // A delay of zero is no measurement, even with status 200: it leaves no target, no time and no
  // sample behind.
  EXPECT_EQ(zero, nlohmann::json::parse(R"({"class": "failed", "delayMs": null,
    "reviewed": false, "target": "", "testedAtMs": 0, "sampleCount": 0,
    "detail": "node delay HK-01: zero delay"})"));
  // Both attempts count as samples, but delay and target are those of the second, which is what
  // reviewed stands for.
  const auto reviewed = probe(id, "JP-03");
  EXPECT_EQ(reviewed["class"], "ok");
  EXPECT_EQ(reviewed["delayMs"], 90);
  EXPECT_EQ(reviewed["reviewed"], true);
  EXPECT_EQ(reviewed["sampleCount"], 2);
  EXPECT_EQ(reviewed["target"], kSecondaryProbeUrl);
  EXPECT_GT(reviewed["testedAtMs"].get<std::uint64_t>(), 0u);
  const auto failed = probe(id, "US 02/b");
  EXPECT_EQ(failed["class"], "failed");
  // The slash in the name is escaped as %2F, so it does not split the path into another segment.
  EXPECT_NE(failed["detail"].get<std::string>().find("/proxies/US%2002%2Fb/delay"),
            std::string::npos) << failed["detail"];
  // The URL goes in escaped, and the engine gets 2 s less than the request waits.
  EXPECT_NE(failed["detail"].get<std::string>().find(
                "?url=http%3A%2F%2Fwww.gstatic.com%2Fgenerate_204&timeout=5000: status code 503"),
            std::string::npos)
      << failed["detail"];
  // A node the engine does not know is skipped, not failed.
  EXPECT_EQ(probe(id, "absent")["class"], "skipped");
  // HK-01 was used up by its first probe, although that one failed.
  EXPECT_EQ(probe(id, "HK-01")["detail"], "Duplicate node or batch request limit reached");
  // An id that belongs to no batch gets the same answer as a batch that has been cancelled.
  EXPECT_EQ(probe("no-such-batch", "JP-03")["detail"], "Latency test canceled or configuration changed");
  // An overlong name is turned down with an ordinary reply and not with an error.
  EXPECT_EQ(probe(id, std::string(4097, 'n'))["class"], "skipped");
}

TEST_F(ProxiesCommandsTest, AConfigurationChangeMidBatchCancelsTheRest) {
  // The long delay keeps the second probe under way while the revision changes.
  RunningMihomo engine(nlohmann::json{{"delays", {{"JP-03", 1500}}}});
  ASSERT_TRUE(engine.ready);
  build_app(&engine);
  const std::string id = begin(3)["id"];
  EXPECT_EQ(probe(id, "HK-01")["class"], "ok");
  // Runs on its own thread, so this one can change the revision in the meantime.
  auto in_flight = std::async(std::launch::async, [&] { return probe(id, "JP-03"); });
  std::this_thread::sleep_for(300ms);  // let the probe reach the engine
  // Raising the counter is all it takes to make the batch outdated; the engine itself is not
  // touched.
  state().config_revision.fetch_add(1);
  const auto late = in_flight.get();
  EXPECT_EQ(late["class"], "cancelled");
  // A probe caught under way and one that begins after the change have different texts: "Delay
  // test" here, "Latency test" below.
  EXPECT_EQ(late["detail"], "Delay test canceled or configuration changed");
  const auto next = probe(id, "US 02/b");
  EXPECT_EQ(next["class"], "cancelled");
  EXPECT_EQ(next["detail"], "Latency test canceled or configuration changed");
  const auto snapshot = parsed(call(dispatcher_, "proxies_test_snapshot"));
  // The counter began at 0 and was raised once; a new snapshot carries the new value, so a new
  // batch could start from it.
  EXPECT_EQ(snapshot["context"]["revision"], 1);
}

TEST_F(ProxiesCommandsTest, AnEleventhProbeIsSkippedWithoutAsking) {
  RunningMihomo engine;
  ASSERT_TRUE(engine.ready);
  build_app(&engine);
  // Twenty nodes, so the limit of the batch plays no part and only the permits can stop the probe.
  const std::string id = begin(20)["id"];
  std::vector<Semaphore::Permit> held;
  // Takes all ten permits and keeps them until the test ends. With a larger number of permits the
  // probe below would get through.
  for (int i = 0; i < 10; ++i) held.push_back(*state().delay_probe_permits.try_acquire());
  EXPECT_EQ(probe(id, "HK-01")["detail"], "Another latency test request is finishing");
}

TEST_F(ProxiesCommandsTest, GroupDelayKeepsPositiveWholeDelaysByName) {
  LoopbackServer canned;
  canned.set_handler([](const Request& request) {
    // Only a and b are whole numbers above zero. The others are zero, a string, a fraction and a
    // negative number, and must be left out.
    if (request.target.rfind("/group/My%20Group/delay?url=", 0) == 0) {
      return Response::text(200, R"({"b": 120, "a": 7, "c": 0, "d": "x", "e": 12.5, "f": -1})");
    }
    // The path holds the UTF-8 bytes of 東, percent-encoded. The answer is valid JSON but no
    // object, which gives an empty result and not an error.
    if (request.target.rfind("/group/%E6%9D%B1/delay", 0) == 0) return Response::text(200, "[1]");
    if (request.target.rfind("/group/cut/delay", 0) == 0) {
      // Announces 100 bytes and sends a few, so the body ends before its stated length.
      return Response::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\": 1");
    }
    return Response::text(404, "{}");
  });
  build_app(nullptr);
  {
    // Port and secret are enough for this command to reach the server, though no process is
    // recorded. The scope unlocks the record before the commands read it.
    auto record = state().engine_manager_handle()->state.lock();
    record->controller_port = canned.port();
    record->controller_secret = "canned";
  }
  CommandReply reply = call(dispatcher_, "test_group_delay", R"({"group": "My Group"})");
  ASSERT_TRUE(reply.ok) << reply.json;
  // The result is sorted by name, although b came first in the answer.
  EXPECT_EQ(reply.json, R"({"a":7,"b":120})");
  // The URL goes in escaped, as the engines' dashboards send it.
  EXPECT_EQ(canned.requests().back().target,
            "/group/My%20Group/delay?url=http%3A%2F%2Fwww.gstatic.com%2Fgenerate_204&timeout=5000");
  EXPECT_EQ(call(dispatcher_, "test_group_delay", R"({"group": "東"})").json, "{}");
  // No branch of the handler matches this group, so the 404 is passed on with the group and the
  // full address in front.
  reply = call(dispatcher_, "test_group_delay", R"({"group": "none"})");
  EXPECT_EQ(reply.json, quoted("group delay none: http://127.0.0.1:" + std::to_string(canned.port()) +
                               "/group/none/delay?url=" + form_urlencode(kDelayTestUrl) +
                               "&timeout=5000: status code 404"));
  // A body cut short: the reader's text alone, without the group in front.
  reply = call(dispatcher_, "test_group_delay", R"({"group": "cut"})");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.json.find("group delay"), std::string::npos) << reply.json;
  // The text of the error is left open, but there has to be one.
  EXPECT_NE(reply.json, quoted("")) << reply.json;
}

// The engine's settings are JSON, which cannot carry bytes that are not UTF-8, so such a body is
// handed over as hex.
std::string hex_of(std::string_view bytes) {
  return text::encode_hex(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// An answer with a name that is not UTF-8 (passed on by a relay: the engines' own encoder
// replaces such bytes) is read as the other answers are, with U+FFFD; selecting the name as
// shown says why the engine cannot find it instead of a bare 404.
TEST_F(ProxiesCommandsTest, NamesThatAreNotUtf8AreReadReplacedAndSelectingThemSaysWhy) {
  // Only the two GET answers are canned; other requests reach the engine as usual. In the literals
  // the escape ends at the H because that is no hex digit; a name beginning with a digit or with A
  // to F would be swallowed by it.
  RunningMihomo engine(nlohmann::json{
      {"answers",
       {{{"method", "GET"}, {"path", "/group/Proxy/delay"}, {"status", 200},
         {"body_hex", hex_of("{\"\xff\xfeHK\": 120, \"US 02/b\": 80}")}},
        {{"method", "GET"}, {"path", "/proxies/Proxy"}, {"status", 200},
         {"body_hex", hex_of(R"({"name":"Proxy","type":"Selector","now":"HK-01",)"
                             "\"all\":[\"HK-01\",\"\xffHK\"]}")}}}}});
  ASSERT_TRUE(engine.ready);
  build_app(&engine);
  const CommandReply delays = call(dispatcher_, "test_group_delay", R"({"group": "Proxy"})");
  ASSERT_TRUE(delays.ok) << delays.json;
  // Each of the two bad bytes becomes its own U+FFFD. The replaced name sorts behind "US 02/b", as
  // its first byte is now greater than that of the letter U.
  EXPECT_EQ(delays.json, "{\"US 02/b\":80,\"\uFFFD\uFFFDHK\":120}");

  const struct {
    const char* language;
    std::string text;
  } cases[] = {
      {"en", "Cannot select \"\uFFFDHK\": the core holds this name with bytes that are not UTF-8 "
             "(shown as \uFFFD) and finds no proxy under the shown name; rename it in the profile "
             "or its provider"},
      {"zh", "无法选择“\uFFFDHK”：内核中的该名称含有非 UTF-8 字节（显示为 \uFFFD），按显示的名称找"
             "不到它；请在配置或其订阅源中为其改名"},
  };
  for (const auto& c : cases) {
    store::set_message_language(c.language);
    // The name is sent as the user sees it, with the replacement character, which is not what the
    // core has stored.
    const CommandReply selected = call(
        dispatcher_, "select_proxy", nlohmann::json{{"group", "Proxy"}, {"name", "\uFFFDHK"}}.dump());
    EXPECT_FALSE(selected.ok);
    EXPECT_EQ(selected.json, quoted(c.text));
  }
  // A name of valid UTF-8 in the same answer is selected as before.
  const CommandReply plain = call(dispatcher_, "select_proxy", R"({"group": "Proxy", "name": "HK-01"})");
  EXPECT_TRUE(plain.ok) << plain.json;
}

TEST_F(ProxiesCommandsTest, SiteTestClassesThroughTheMixedPort) {
  RunningMihomo engine;
  ASSERT_TRUE(engine.ready);
  LoopbackServer site;
  // The paths are searched for within the target and not compared with it, so a target holding the
  // full address matches too.
  site.set_handler([](const Request& request) {
    if (request.target.find("/ok") != std::string::npos) return Response::text(204, "");
    if (request.target.find("/forbidden") != std::string::npos) return Response::text(403, "");
    return Response::text(500, "");
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(site.port());
  struct Case {
    std::string path;
    std::string status;
    std::optional<std::uint16_t> code;
  };
  // A site that answers at all gives a status code and a latency and no error, even with 403 or
  // 500; the status tells these cases apart.
  for (const Case& c : std::vector<Case>{{"/ok", "ok", 204}, {"/forbidden", "restricted", 403},
                                         {"/broken", "http_error", 500}}) {
    const SiteTestResult result = test_site_url("t", base + c.path, engine.mixed);
    EXPECT_EQ(result.status, c.status) << c.path;
    EXPECT_EQ(result.http_status, c.code) << c.path;
    EXPECT_TRUE(result.latency_ms.has_value());
    EXPECT_FALSE(result.error.has_value());
  }
  // Nothing listens on the port given as the proxy, so there is no answer and no status code.
  // Either of the two errors fits, depending on where the failure is noticed.
  const SiteTestResult refused = test_site_url("t", base + "/ok", test_engine::testing::free_port());
  EXPECT_EQ(refused.status, "error");
  EXPECT_FALSE(refused.http_status.has_value());
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_TRUE(*refused.error == "proxy" || *refused.error == "connection") << *refused.error;
  // The engine refuses the tunnel to a target it does not reach: never "ok".
  const SiteTestResult tunnel = test_site_url("t", "https://github.com/", engine.mixed);
  EXPECT_EQ(tunnel.status, "error");
  EXPECT_EQ(tunnel.error, std::optional<std::string>("proxy"));

  // Built only now, because the function tested above takes the port directly and needs no app.
  build_app(&engine);
  set_phase(CoreState::Phase::Starting);
  // The engine is up, but the recorded phase is not Running, and that is what counts. The reply is
  // still an ok one that carries the error in its fields.
  EXPECT_EQ(call(dispatcher_, "test_site", R"({"id": "github"})").json,
            R"({"id":"github","status":"error","http_status":null,"latency_ms":null,"error":"core_stopped"})");
  // Ids are matched exactly: github is accepted above, GitHub is not. An unknown id is an error
  // reply, even while the core is not running.
  for (const char* id : {"GitHub", "", "bing"}) {
    const CommandReply reply = call(dispatcher_, "test_site", nlohmann::json{{"id", id}}.dump());
    EXPECT_EQ(reply.json, quoted("Unsupported connectivity test target")) << id;
  }
}

TEST_F(ProxiesCommandsTest, CloseConnectionSendsTheIdAsOneEscapedSegment) {
  LoopbackServer canned;
  canned.set_handler([](const Request& request) {
    return Response::text(request.target == "/connections/known" ? 204 : 404, "");
  });
  build_app(nullptr);
  // With no controller recorded the command fails before it sends anything.
  EXPECT_EQ(call(dispatcher_, "close_connection", R"({"id": "known"})").json,
            quoted("Core is not running"));
  {
    auto record = state().engine_manager_handle()->state.lock();
    record->controller_port = canned.port();
    record->controller_secret = "canned";
  }
  CommandReply reply = call(dispatcher_, "close_connection", R"({"id": "known"})");
  EXPECT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(canned.requests().back().method, "DELETE");
  reply = call(dispatcher_, "close_connection", R"({"id": "a/../b?c"})");
  // Slashes and the question mark are escaped while the dots stay, so the id remains one segment
  // and can neither climb in the path nor start a query.
  EXPECT_EQ(canned.requests().back().target, "/connections/a%2F..%2Fb%3Fc");
  EXPECT_EQ(reply.json, quoted("close connection: http://127.0.0.1:" +
                               std::to_string(canned.port()) +
                               "/connections/a%2F..%2Fb%3Fc: status code 404"));
  // The count is taken first to show that an empty id is refused without a request, which would
  // otherwise go to the path of all connections.
  const std::size_t sent = canned.requests().size();
  reply = call(dispatcher_, "close_connection", R"({"id": ""})");
  EXPECT_EQ(reply.json, quoted("close connection: empty connection id"));
  EXPECT_EQ(canned.requests().size(), sent);
}

TEST(FinalOutboundHint, TakesRouteFinalOrTheFirstMatchLine) {
  // An empty final target is a hint all the same, unlike a number or broken JSON, which give none.
  // A list item with a dash is no MATCH line. In the long case "Match , X" does not count, because
  // of the space before the comma; the next line gives "Auto", trimmed and without its option, and
  // the later match is not reached. A first match line with an empty target ends the search with
  // no hint.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"(  {"route": {"final": "T"}})", "T"},
      {R"({"route": {"final": ""}})", ""},
      {R"({"route": {"final": 3}})", std::nullopt},
      {R"({"route": )", std::nullopt},
      {"rules:\n  - MATCH,Proxy\n", std::nullopt},
      {"a\r\n  Match , X\n\tMatch, Auto ,no-resolve\r\nMATCH,Second\n", "Auto"},
      {"match,\nMATCH,Later\n", std::nullopt},
      {"MATCH,Last", "Last"},
  };
  for (const auto& [text, hint] : cases) EXPECT_EQ(final_outbound_hint(text), hint) << text;
}

TEST_F(ProxiesCommandsTest, CurrentOutboundFollowsTheFinalRuleOfTheEngine) {
  RunningMihomo engine;
  ASSERT_TRUE(engine.ready);
  build_app(&engine);
  const CommandReply reply = call(dispatcher_, "current_outbound");
  ASSERT_TRUE(reply.ok) << reply.json;
  // The chain names the group on the way to the node. The delay is null because no test has been
  // run on this engine.
  EXPECT_EQ(reply.json, R"({"mode":"rule","node":"HK-01","delay_ms":null,"chain":["Proxy"]})");
}

TEST_F(ProxiesCommandsTest, SubscriptionsAreRecordedBeforeTheCoreIsChecked) {
  build_app(nullptr);
  StreamState& streams = *state().streams;
  // Returns a copy taken under the lock, so the checks do not hold up the commands.
  const auto registry = [&] { return *streams.subscribers.lock(); };
  EXPECT_EQ(call(dispatcher_, "subscribe_traffic", R"({"subscriber": "a"})").json,
            quoted("Core is not running"));
  call(dispatcher_, "subscribe_traffic", R"({"subscriber": "b"})");
  // Both subscribers are listed although their calls were answered with an error.
  EXPECT_EQ(registry().at("traffic"), (std::set<std::string>{"a", "b"}));
  // Registered by hand, since without a core no worker was started that could be stopped.
  const WorkerEntry worker = streams.workers.register_worker("traffic");
  call(dispatcher_, "unsubscribe_traffic", R"({"subscriber": "a"})");
  // One subscriber is left, so the worker goes on; it is told to stop when the last one leaves,
  // and the entry goes with it.
  EXPECT_TRUE(worker.run->load());
  call(dispatcher_, "unsubscribe_traffic", R"({"subscriber": "b"})");
  EXPECT_EQ(registry().count("traffic"), 0u);
  EXPECT_FALSE(worker.run->load());

  // Asking for processes adds the subscriber to a second entry; null counts as not asking, so b is
  // not in it.
  call(dispatcher_, "subscribe_connections", R"({"subscriber": "a", "includeProcesses": true})");
  call(dispatcher_, "subscribe_connections", R"({"subscriber": "b", "includeProcesses": null})");
  call(dispatcher_, "unsubscribe_connections", R"({"subscriber": "a"})");
  // The entry for processes still lists a after it has left. It is cleared when the last
  // subscriber to the connections goes.
  EXPECT_EQ(registry().at("connection-processes"), (std::set<std::string>{"a"}));
  call(dispatcher_, "unsubscribe_connections", R"({"subscriber": "b"})");
  EXPECT_TRUE(registry().empty());

  // Filled by hand, so the reply of the subscription can be seen to bring the kept lines along
  // even without a core.
  streams.log_cache.lock()->entries.push_back({7, "info", "kept"});
  streams.log_cache.lock()->sequence = 7;
  CommandReply reply = call(dispatcher_, "subscribe_logs", R"({"subscriber": "A"})");
  EXPECT_EQ(reply.json, R"({"entries":[{"sequence":7,"type":"info","payload":"kept"}],)"
                        R"("sequence":7,"connected":false,"generation":0})");
  call(dispatcher_, "subscribe_logs", R"({"subscriber": "B"})");
  call(dispatcher_, "unsubscribe_logs", R"({"subscriber": "A"})");
  // Logs behave differently from traffic: when A leaves after B has subscribed, nothing changes,
  // and when B leaves, the entry goes as a whole.
  EXPECT_EQ(registry().at("logs"), (std::set<std::string>{"A", "B"}));
  call(dispatcher_, "unsubscribe_logs", R"({"subscriber": "B"})");
  EXPECT_EQ(registry().count("logs"), 0u);
  reply = call(dispatcher_, "clear_logs");
  // Clearing removes the lines but keeps the sequence at 7, so later numbers do not repeat earlier
  // ones.
  EXPECT_EQ(reply.json, R"({"entries":[],"sequence":7,"connected":false,"generation":0})");
}

TEST_F(ProxiesCommandsTest, ASubscriptionOfARunningCoreDeliversTraffic) {
  // The engine is set to send the same figures at a short interval, so the wait below is brief.
  RunningMihomo engine(nlohmann::json{{"stream_interval_ms", 50},
                                      {"traffic", {{{"up", 5}, {"down", 7}}}}});
  ASSERT_TRUE(engine.ready);
  build_app(&engine);
  const CommandReply reply = call(dispatcher_, "subscribe_traffic", R"({"subscriber": "v"})");
  ASSERT_TRUE(reply.ok) << reply.json;
  // Fetched before the subscription ends, because its run flag is read afterwards.
  const auto worker = state().streams->workers.find("traffic");
  ASSERT_TRUE(worker);
  // The time of the last activity starts at its zero value and moves on once the worker has been
  // active, which happens on another thread and so has to be polled for.
  EXPECT_TRUE(eventually([&] { return *worker->last_activity->lock() > SteadyTime{}; }));
  call(dispatcher_, "unsubscribe_traffic", R"({"subscriber": "v"})");
  EXPECT_FALSE(worker->run->load());
}

}  // namespace
}  // namespace korvalen::desktop
