// Delay tests: GET /proxies/{name}/delay and /group/{name}/delay, with outcomes from the
// behaviour file and waits after its time scale.

#include <algorithm>
#include <future>
#include <thread>

#include "controller_api.h"

namespace korvalen::test_engine {
namespace {

// The plan for `name`: its own, else that of the member a group uses now, else the default. The
// caller holds the state lock; `planned` names whose attempts count.
const DelayPlan& plan_for(const EngineState& state, const Behaviour& behaviour,
                          const std::string& name, std::string& planned) {
  // Walks from a group to its current member until a name has a plan. If "G" now uses "B" and only
  // "B" is listed, the result is the plan of "B" and planned is "B".
  std::string current = name;
  // The limit ends the walk when groups refer to each other in a circle.
  for (int depth = 0; depth < 32; ++depth) {
    const auto listed = behaviour.delays.find(current);
    if (listed != behaviour.delays.end()) {
      planned = current;
      return listed->second;
    }
    const GroupDef* group = state.find_group(current);
    const std::string next = group ? state.now_of(*group) : "";
    if (next.empty()) break;
    current = next;
  }
  // Even with the default plan, the attempts count for the last name reached, so two groups that
  // use the same member share one count.
  planned = current;
  return behaviour.default_delay;
}

// Recognises the rejecting outbounds by their built-in names, and also a configured proxy of type
// Reject under any name.
bool always_fails(const EngineState& state, const std::string& name) {
  const ProxyDef* proxy = state.find_proxy(name);
  return name == "REJECT" || name == "REJECT-DROP" || (proxy && proxy->type == "Reject");
}

}  // namespace

// Picks the outcome under the state lock and waits without it, so the parallel tests of
// group_delay do not queue behind each other's sleep. Callers must not hold the lock.
std::optional<std::uint32_t> Api::run_delay(const std::string& name, const std::string& url,
                                            std::int64_t timeout_ms, bool& timed_out) {
  DelayOutcome outcome;
  {
    std::lock_guard lock(state_.mutex);
    std::string planned;
    const DelayPlan& plan = plan_for(state_, context_.behaviour, name, planned);
    // Counted per name and URL, starting at 0: a second test of the same URL asks the plan for
    // attempt 1, while another URL starts over.
    const std::size_t attempt = state_.delay_attempts[{planned, url}]++;
    // A rejecting outbound fails by default, but its own entry in the behaviour file takes
    // precedence, so a test can give it a delay.
    outcome = always_fails(state_, planned) && context_.behaviour.delays.count(planned) == 0
                  ? DelayOutcome{DelayOutcome::Kind::Error, 0}
                  : plan.outcome(url, attempt);
  }
  timed_out = false;
  const auto timeout = std::chrono::milliseconds(std::max<std::int64_t>(timeout_ms, 0));
  if (outcome.kind == DelayOutcome::Kind::Error) return std::nullopt;
  // Compares unscaled times, and reaching the limit counts as a time-out: 300 ms against a timeout
  // of 300 fails. The wait then lasts as long as the timeout, not the planned delay. A negative
  // timeout was raised to 0, so it times out at once.
  if (outcome.kind == DelayOutcome::Kind::Timeout ||
      std::chrono::milliseconds(outcome.milliseconds) >= timeout) {
    std::this_thread::sleep_for(context_.behaviour.scaled(timeout));
    timed_out = true;
    return std::nullopt;
  }
  std::this_thread::sleep_for(
      context_.behaviour.scaled(std::chrono::milliseconds(outcome.milliseconds)));
  // Zero stands for a failure in the histories, so a planned delay of 0 is reported as an error
  // and not as a time-out.
  if (outcome.milliseconds == 0) return std::nullopt;
  return outcome.milliseconds;
}

Reply Api::proxy_delay(const std::string& name, const Query& query) {
  {
    // Held only for the lookup and released before run_delay, which takes the same lock and may
    // sleep.
    std::lock_guard lock(state_.mutex);
    if (!proxy_exists(name)) return not_found();
  }
  // The parameter is required: a missing one reads as empty text, which does not parse, and the
  // answer is "Body invalid". So is a value such as 40000, outside the 16-bit range.
  const auto timeout = parse_integer(query_value(query, "timeout"), -32768, 32767);
  if (!timeout) return body_invalid();
  std::string url = query_value(query, "url");
  std::vector<std::pair<int, int>> expected;
  if (mihomo()) {
    const auto parsed = parse_expected(query_value(query, "expected"));
    if (!parsed) return body_invalid();
    expected = *parsed;
    if (url.empty()) {
      return message_reply(http::status::service_unavailable,
                           "An error occurred in the delay test");
    }
  } else if (url.empty() || url.rfind("http://", 0) == 0) {
    // Outside mihomo, a missing or plain http URL is silently replaced by the default one, and the
    // test runs against that.
    url = std::string(kDefaultTestUrl);
  }
  bool timed_out = false;
  const auto delay = run_delay(name, url, *timeout, timed_out);
  std::lock_guard lock(state_.mutex);
  if (!mihomo()) {
    if (delay) {
      // The sing-box history holds just the latest result: a success replaces it, and a failure
      // removes the whole entry.
      state_.histories[name].history = {
          DelayRecord{rfc3339_timestamp(std::chrono::system_clock::now()), *delay}};
    } else {
      state_.histories.erase(name);
    }
  } else {
    state_.record_delay(name, "", delay.value_or(0));
    // The simulated test answers 204: an unmet expectation records a failure under the URL.
    const bool meets =
        expected.empty() || std::any_of(expected.begin(), expected.end(), [](const auto& range) {
          return range.first <= 204 && 204 <= range.second;
        });
    DelayHistory& per_url = state_.histories[name].extra[url];
    per_url.alive = delay.has_value() && meets;
    per_url.history.push_back(
        {rfc3339_timestamp(std::chrono::system_clock::now()), meets ? delay.value_or(0) : 0});
    // Drops the oldest record once an eleventh is added.
    if (per_url.history.size() > 10) per_url.history.pop_front();
  }
  if (delay) return json_reply(Json{{"delay", *delay}});
  if (timed_out) return message_reply(http::status::gateway_timeout, "Timeout");
  return message_reply(http::status::service_unavailable, "An error occurred in the delay test");
}

Reply Api::group_delay(const std::string& name, const Query& query) {
  // The group's data is copied under the lock, so the tests can run after it is released without
  // holding a pointer into the state.
  std::vector<std::string> members;
  std::string type;
  std::string own_url;
  {
    std::lock_guard lock(state_.mutex);
    if (const GroupDef* group = state_.find_group(name)) {
      members = group->members;
      type = group->type;
      own_url = group->test_url.empty() ? std::string(kDefaultTestUrl) : group->test_url;
      if (type == "URLTest" || type == "Fallback") state_.selected.erase(name);
    } else if (mihomo() && name == "GLOBAL") {
      members = global_members();
      type = "Selector";
    } else {
      return not_found();
    }
  }
  // The accepted range depends on the engine: 40000 is valid for a mihomo group and refused for a
  // sing-box one.
  const auto timeout = parse_integer(query_value(query, "timeout"), mihomo() ? INT32_MIN : -32768,
                                     mihomo() ? INT32_MAX : 32767);
  if (!timeout) return body_invalid();
  if (mihomo() && !parse_expected(query_value(query, "expected"))) return body_invalid();
  std::string url = query_value(query, "url");
  // A URLTest group is measured against its own URL; one given in the query is ignored.
  if (type == "URLTest") url = own_url;
  if (!mihomo() && (url.empty() || url.rfind("http://", 0) == 0)) {
    url = std::string(kDefaultTestUrl);
  }

  std::vector<std::future<std::optional<std::uint32_t>>> tests;
  for (const std::string& member : members) {
    // The explicit async policy starts the tests concurrently, so members with 100 and 300 ms take
    // about as long as the slowest. Each task copies the member name, URL and timeout.
    tests.push_back(std::async(std::launch::async, [this, member, timeout, url] {
      bool timed_out = false;
      // Without a URL each mihomo member fails at once, and no attempt is counted.
      if (mihomo() && url.empty()) return std::optional<std::uint32_t>();
      return run_delay(member, url, *timeout, timed_out);
    }));
  }
  // The tests take the state lock themselves: collect every result before taking it here.
  std::vector<std::optional<std::uint32_t>> delays;
  for (auto& test : tests) delays.push_back(test.get());
  Json results = Json::object();
  std::lock_guard lock(state_.mutex);
  // The results were collected in the order of the members, so index i belongs to the same member
  // in both lists. Failed members are recorded as 0 but left out of the reply.
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (mihomo()) state_.record_delay(members[i], url, delays[i].value_or(0));
    if (delays[i]) results[members[i]] = *delays[i];
  }
  // If no member answered, a sing-box group other than URLTest still gets a normal reply with an
  // empty object.
  if (results.empty() && (mihomo() || type == "URLTest")) {
    return message_reply(http::status::gateway_timeout, "get delay: all proxies timeout");
  }
  return json_reply(results);
}

}  // namespace korvalen::test_engine
