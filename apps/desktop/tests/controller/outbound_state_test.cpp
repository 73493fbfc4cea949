/*
 * Checks how delay histories are read, how the controller's answers are resolved to the node that
 * traffic ends at, and what a delay probe of that node concludes. Tables of cases run first
 * against loopback servers with canned answers, which can be malformed and which record the
 * requests they get. A state read takes the mode from /configs, the policy from /rules and the
 * selections from /proxies; the probe does the same reads and then may ask for one delay. The last
 * two tests repeat this against the test engine, with a node name that needs escaping and with a
 * large, slow answer.
 */
#include "controller/outbound_state.h"

#include <gtest/gtest.h>

#include "controller_test_support.h"
#include "korvalen/json/json_reader.h"

namespace korvalen::desktop {
namespace {

using platform::testing::LoopbackServer;
using platform::testing::Request;
using platform::testing::Response;
using testing::CannedController;
using testing::endpoint_of;
using testing::kOddNode;
using testing::RunningMihomo;

// The result is dereferenced unchecked, so the text has to be valid JSON; the entries may be of
// the wrong shape, but not unparsable.
json::Value parsed(const std::string& text) { return *json::parse(text); }

struct HistoryCase {
  std::string entry;
  // nullopt stands for an empty history, a last delay of 0 and a malformed entry alike.
  std::optional<std::uint64_t> delay;
};

// The newest entry decides even when it is a failure: 120 followed by 0 gives no delay, not 120. A
// history under `extra` for the test URL goes before the plain one, so 33 wins over 50, and a 0
// there does not fall back to 50. When `extra` holds just one of the two probe URLs, the plain 50
// is not shown either, while an unrelated URL leaves it in force.
TEST(ParseDelayHistory, TakesTheLastDelayOfTheTestUrlOrTheEntry) {
  const std::string test_url = kDelayTestUrl;
  const std::vector<HistoryCase> cases = {
      {R"({"history": [{"delay": 10}, {"delay": 87}]})", 87},
      {R"({"history": [{"delay": 120}, {"delay": 0}]})", std::nullopt},
      {R"({"history": []})", std::nullopt},
      {R"({"history": [{"delay": -3}]})", std::nullopt},
      {R"({"history": [{"delay": 4.5}]})", std::nullopt},
      {R"({"history": [7]})", std::nullopt},
      {"[]", std::nullopt},
      {R"({"extra": {")" + test_url + R"(": {"history": [{"delay": 120}, {"delay": 0}]}},
           "history": [{"delay": 50}]})",
       std::nullopt},
      {R"({"extra": {")" + test_url + R"(": {"history": [{"delay": 33}]}},
           "history": [{"delay": 50}]})",
       33},
      {R"({"extra": {")" + test_url + R"(": 5}, "history": [{"delay": 50}]})", std::nullopt},
      {R"({"extra": {")" + std::string(kSecondaryProbeUrl) +
           R"(": {"history": [{"delay": 9}]}}, "history": [{"delay": 50}]})",
       std::nullopt},
      {R"({"extra": {")" + std::string(kPrimaryProbeUrl) + R"(": {}}, "history": [{"delay": 50}]})",
       std::nullopt},
      {R"({"extra": {"http://other.test/": {}}, "history": [{"delay": 50}]})", 50},
      {R"({"extra": [], "history": [{"delay": 51}]})", 51},
  };
  for (const HistoryCase& c : cases) {
    EXPECT_EQ(parse_delay_history(parsed(c.entry)), c.delay) << c.entry;
  }
}

// The cases fill the fields by position, so a new field has to go where the existing rows stay
// valid; `rules_requested` is last and has a default, which lets most rows omit it.
struct StateCase {
  std::string name;
  // Keyed by the exact request target. A path left out is answered with 404, which is how the
  // failing reads of /configs and /rules are produced.
  std::map<std::string, std::string> answers;
  // The policy to use when no match rule is found: with "A" the result is policy A and node N,
  // without it DIRECT.
  std::optional<std::string> fallback;
  // Expected: an error text, or mode / chain / node / delay / type.
  std::string error;
  std::string mode;
  // The one name expected in the chain. Groups passed on the way to the node are not part of it: P
  // leads over A to N, yet the chain is just P.
  std::string policy;
  std::string node;
  std::optional<std::uint64_t> delay;
  // Empty when the walk ends at a group or at an unknown name: E is listed as a Selector, but with
  // nothing selected no type is reported.
  std::optional<std::string> type;
  bool rules_requested = true;
};

// Members of the "proxies" object without its braces, which the test adds. P selects A and A
// selects N, whose delay is 42; GLOBAL takes the same way through P. E has nothing selected, and
// L1 and L2 select each other, so following them without a stop would never end.
const std::string kNodes =
    R"("P": {"type": "Selector", "now": "A", "all": ["A"]},
       "A": {"type": "URLTest", "now": "N", "all": ["N"]},
       "N": {"type": "Shadowsocks", "history": [{"delay": 42}]},
       "E": {"type": "Selector", "now": "", "all": []},
       "L1": {"type": "Selector", "now": "L2", "all": []},
       "L2": {"type": "Selector", "now": "L1", "all": []},
       "DIRECT": {"type": "Direct", "history": []},
       "GLOBAL": {"type": "Selector", "now": "P", "all": ["P"]})";

TEST(FetchControllerState, FollowsTheModeTheLastMatchRuleAndTheSelections) {
  const std::string proxies = "{\"proxies\": {" + kNodes + "}}";
  // Puts the rule under test between two others, so that taking simply the first or the last rule
  // would give X or Y. The type is a parameter because "Match" and "MATCH" both have to count,
  // while "MATCHX" must not.
  const auto rules_to = [](const std::string& type, const std::string& proxy) {
    return R"({"rules": [{"type": "DOMAIN", "proxy": "X"}, {"type": ")" + type +
           R"(", "proxy": ")" + proxy + R"("}, {"type": "IPCIDR", "proxy": "Y"}]})";
  };
  const std::vector<StateCase> cases = {
      {"match selector", {{"/configs", R"({"mode": "rule"})"}, {"/proxies", proxies},
        {"/rules", rules_to("Match", "P")}}, {}, "", "rule", "P", "N", 42, "Shadowsocks"},
      {"no mode", {{"/configs", "{}"}, {"/proxies", proxies}, {"/rules", rules_to("MATCH", "P")}},
       {}, "", "rule", "P", "N", 42, "Shadowsocks"},
      {"global", {{"/configs", R"({"mode": "global"})"}, {"/proxies", proxies}}, {}, "",
       "global", "GLOBAL", "N", 42, "Shadowsocks", false},
      // sing-box names its modes with a capital: its Global is global.
      {"sing-box's Global", {{"/configs", R"({"mode": "Global"})"}, {"/proxies", proxies},
        {"/rules", rules_to("match", "DIRECT")}}, {}, "", "global", "GLOBAL", "N", 42,
       "Shadowsocks", false},
      {"no match, no fallback", {{"/configs", R"({"mode": "rule"})"}, {"/proxies", proxies},
        {"/rules", rules_to("MATCHX", "P")}}, {}, "", "rule", "DIRECT", "DIRECT", std::nullopt,
       "Direct"},
      {"no match, fallback", {{"/configs", R"({"mode": "rule"})"}, {"/proxies", proxies},
        {"/rules", R"({"rules": "none"})"}}, "A", "", "rule", "A", "N", 42, "Shadowsocks"},
      {"empty now", {{"/configs", R"({"mode": "rule"})"}, {"/proxies", proxies},
        {"/rules", rules_to("MATCH", "E")}}, {}, "", "rule", "E", "E", std::nullopt,
       std::nullopt},
      {"selector loop", {{"/configs", R"({"mode": "rule"})"}, {"/proxies", proxies},
        {"/rules", rules_to("MATCH", "L1")}}, {}, "", "rule", "L1", "L1", std::nullopt,
       std::nullopt},
      {"unknown policy", {{"/configs", R"({"mode": "direct"})"}, {"/proxies", R"({"proxies": {}})"},
        {"/rules", rules_to("MATCH", "Q")}}, {}, "", "direct", "Q", "Q", std::nullopt,
       std::nullopt},
      {"empty answer", {{"/configs", "{}"}, {"/proxies", "{}"}}, {}, "malformed /proxies", "", "", "", std::nullopt, std::nullopt},
      {"proxies list", {{"/configs", "{}"}, {"/proxies", R"({"proxies": []})"}}, {},
       "malformed /proxies", "", "", "", std::nullopt, std::nullopt},
      {"configs fails", {{"/proxies", proxies}}, {}, "GET /configs: HTTP 404", "", "", "", std::nullopt, std::nullopt},
      {"rules fail", {{"/configs", "{}"}, {"/proxies", proxies}}, {}, "GET /rules: HTTP 404", "", "", "", std::nullopt, std::nullopt},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps requests() free of what earlier cases asked.
    CannedController controller(c.answers);
    const auto state =
        fetch_controller_state(LoopbackControllerClient(controller.endpoint()), c.fallback);
    // A non-empty error text marks a case that must fail; its other expected values are fillers
    // and are not compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error(), c.error);
      continue;
    }
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->mode, c.mode);
    EXPECT_EQ(state->chain, std::vector<std::string>{c.policy});
    EXPECT_EQ(state->node, c.node);
    EXPECT_EQ(state->delay_ms, c.delay);
    EXPECT_EQ(state->node_type, c.type);
    // In the sing-box case /rules would be answered, so a needless request for it would leave the
    // state correct and show up only here.
    bool rules_requested = false;
    for (const auto& request : controller.requests()) {
      rules_requested = rules_requested || request.target == "/rules";
    }
    EXPECT_EQ(rules_requested, c.rules_requested);
  }
}

// 503 and 504 are how the controller reports that the node itself did not answer, so they alone
// count as Failed. Other statuses say nothing about the node, and neither does a 200 whose delay
// is 0, fractional or unreadable; a whole delay of 87 is Reachable.
TEST(ProbeDefaultOutbound, KeepsGatewayFailuresApartFromOtherStatuses) {
  const std::vector<std::pair<Response, ProbeOutcome>> cases = {
      {Response::text(504, R"({"message": "Timeout"})"), ProbeOutcome::Failed},
      {Response::text(503, R"({"message": "An error occurred"})"), ProbeOutcome::Failed},
      {Response::text(404, "{}"), ProbeOutcome::Inconclusive},
      {Response::text(401, "{}"), ProbeOutcome::Inconclusive},
      {Response::text(200, R"({"delay": 0})"), ProbeOutcome::Inconclusive},
      {Response::text(200, R"({"delay": 1.5})"), ProbeOutcome::Inconclusive},
      {Response::text(200, "not json"), ProbeOutcome::Inconclusive},
      {Response::text(200, R"({"delay": 87})"), ProbeOutcome::Reachable},
  };
  for (const auto& delay_case : cases) {
    const Response& delay_answer = delay_case.first;
    const ProbeOutcome outcome = delay_case.second;
    LoopbackServer server;
    // The three state reads get fixed answers that lead to the node "a b/c"; whatever else is
    // asked, here the delay request, gets the answer of the case.
    server.set_handler([&](const Request& request) {
      if (request.target == "/configs") return Response::text(200, R"({"mode": "rule"})");
      if (request.target == "/rules") {
        return Response::text(200, R"({"rules": [{"type": "MATCH", "proxy": "P"}]})");
      }
      if (request.target == "/proxies") {
        return Response::text(200, R"({"proxies": {"P": {"type": "Selector", "now": "a b/c"},
                                                   "a b/c": {"type": "Vmess"}}})");
      }
      return delay_answer;
    });
    EXPECT_EQ(probe_default_outbound_delay(LoopbackControllerClient({server.port(), "k"}),
                                           kPrimaryProbeUrl),
              outcome)
        << delay_answer.status;
    // Three state reads, then the delay request as the fourth. The blank in the name becomes %20
    // and the slash %2F; left as it is, the slash would split the name into two path segments.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3].target,
              "/proxies/a%20b%2Fc/delay?url=https%3A%2F%2Fwww.gstatic.com%2Fgenerate_204"
              "&timeout=3000");
  }
}

TEST(ProbeDefaultOutbound, AsksNothingForLocalOutboundsAndOtherModes) {
  const std::vector<std::map<std::string, std::string>> cases = {
      {{"/configs", R"({"mode": "rule"})"},
       {"/proxies", R"({"proxies": {"DIRECT": {"type": "Direct"}}})"},
       {"/rules", R"({"rules": [{"type": "MATCH", "proxy": "DIRECT"}]})"}},
      {{"/configs", R"({"mode": "direct"})"},
       {"/proxies", R"({"proxies": {"N": {"type": "Vmess"}}})"},
       {"/rules", R"({"rules": [{"type": "MATCH", "proxy": "N"}]})"}},
      {{"/configs", R"({"mode": "rule"})"},
       {"/proxies", R"({"proxies": {"G": {"type": "Selector", "now": "", "all": []}}})"},
       {"/rules", R"({"rules": [{"type": "MATCH", "proxy": "G"}]})"}},
  };
  for (const auto& answers : cases) {
    CannedController controller(answers);
    EXPECT_EQ(probe_default_outbound_delay(LoopbackControllerClient(controller.endpoint()),
                                           kPrimaryProbeUrl),
              ProbeOutcome::Inconclusive);
    // A delay request would get a 404 here and end as Inconclusive too, so the outcome cannot show
    // that none was sent. The count can: three state reads and no fourth request.
    EXPECT_EQ(controller.requests().size(), 3u);
  }
}

TEST(OutboundAgainstTestEngine, FollowsTheSelectionsAndTestsAnOddlyNamedNode) {
  RunningMihomo engine(
      {{"time_scale", 0.01},
       {"delays", {{kOddNode, {{kPrimaryProbeUrl, 87}, {kSecondaryProbeUrl, "timeout"},
                               {kDelayTestUrl, "error"}, {"*", 5}}}}}},
      true, testing::odd_names_config);
  ASSERT_TRUE(engine.ready);
  const LoopbackControllerClient client(endpoint_of(engine));

  const auto state = fetch_controller_state(client);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->mode, "rule");
  // The match rule names Proxy, and the walk goes on through the url-test group Auto to the node;
  // only Proxy appears in the chain.
  EXPECT_EQ(state->chain, std::vector<std::string>{"Proxy"});
  EXPECT_EQ(state->node, kOddNode);
  EXPECT_EQ(state->node_type, "Shadowsocks");

  // The engine finds the node only when every byte of its name was escaped and decoded back.
  EXPECT_EQ(probe_default_outbound_delay(client, kPrimaryProbeUrl), ProbeOutcome::Reachable);
  // The engine is told to time out for this URL and to report an error for the next one; both have
  // to come out as Failed.
  EXPECT_EQ(probe_default_outbound_delay(client, kSecondaryProbeUrl), ProbeOutcome::Failed);
  EXPECT_EQ(probe_default_outbound_delay(client, kDelayTestUrl), ProbeOutcome::Failed);

  // Only the outbound-check URLs measured the node so far: no delay is shown for it.
  const auto after = fetch_controller_state(client);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->delay_ms, std::nullopt);
}

// A profile of tens of thousands of nodes: the core, busy loading it, writes a /proxies answer
// of more than ten megabytes and takes longer than a small read may.
TEST(OutboundAgainstTestEngine, StateReadsWaitForALargeSlowAnswer) {
  // The first GET of /proxies is held back for 6 seconds and padded to 12 * 1024 * 1024 =
  // 12,582,912 bytes.
  RunningMihomo engine({{"answers",
                         {{{"method", "GET"},
                           {"path", "/proxies"},
                           {"delay_ms", 6000},
                           {"pad_to_bytes", 12 * 1024 * 1024},
                           {"times", 1}}}}},
                       true, testing::odd_names_config);
  ASSERT_TRUE(engine.ready);
  // The client is given kStateReadAgent in place of the default the other tests use; the read has
  // to outlast both the wait and the size.
  const auto state =
      fetch_controller_state(LoopbackControllerClient(endpoint_of(engine), kStateReadAgent));
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->node, kOddNode);
}

}  // namespace
}  // namespace korvalen::desktop
