/*
 * Measures the latency of single nodes through the engine's controller, in batches tied to one
 * configuration revision and one core process. A caller takes a context, opens a batch with it,
 * tests nodes under the batch id and then closes the batch. The open batch sits in the state's
 * delay_batch slot, and a test works on a copy whose set of admitted names is shared with the
 * slot. Each probe checks before and after its request that the batch is still the open one and
 * within its deadline. HTTP and JSON outcomes are reduced to a DelayClass, which decides whether a
 * second address is tried.
 */
#include "commands/proxies/node_delay.h"

#include <algorithm>

#include "app/app_state.h"
#include "app/uuid.h"
#include "controller/controller_client.h"
#include "controller/outbound_state.h"
#include "engine/controller_endpoint.h"
#include "engine/engine_manager.h"
#include "korvalen/json/json_reader.h"
#include "korvalen/json/record_reader.h"
#include "korvalen/store/message_language.h"

namespace korvalen::desktop {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint64_t kMaxBatchNodes = 4096;
constexpr std::size_t kMaxNodeNameBytes = 4096;
// Equals the engine's 5 s plus the 2 s margin, so a probe with enough budget left gives the engine
// its full time.
constexpr milliseconds kMaxProbeTime{7'000};
// What the engine may spend on one test, and how much longer the request waits for its answer:
// the engine must answer first, so that a node that never replies shows as timing out instead
// of as a controller that went silent.
constexpr milliseconds kEngineProbeTime{5'000};
constexpr milliseconds kEngineAnswerMargin{2'000};
// Together with the margin this means that a probe starts only while at least 3 s of the batch
// remain.
constexpr milliseconds kShortestEngineProbe{1'000};

constexpr json::FieldSpec kContextFields[] = {{"revision", true}, {"pid", true}};
constexpr json::StructShape kContextShape{"NodeDelayContext", kContextFields};

std::string bilingual(const char* english, const char* chinese) {
  return std::string(store::choose_message(english, chinese));
}

DelayOutcome failure(DelayClass kind, std::string detail) { return {kind, 0, std::move(detail)}; }

DelayOutcome slot_cancelled() {
  return failure(DelayClass::Cancelled, bilingual("Latency test canceled or configuration changed",
                                                  "测速已取消或配置已变化"));
}

DelayOutcome budget_exhausted() {
  return failure(DelayClass::Skipped, bilingual("Batch time budget exhausted", "批次总预算已耗尽"));
}

// Compares the revision and pid of the running core with the batch's, then the id in the slot. The
// id check catches a batch that was closed or replaced while the core stayed the same.
bool is_delay_task_current(AppState& state, const NodeDelayBatch& batch) {
  const auto context = current_node_delay_context(state);
  if (!context || context->revision != batch.revision || context->pid != batch.pid) return false;
  const auto slot = state.delay_batch.lock();
  return *slot && (*slot)->id == batch.id;
}

// Returns the reason to stop, or nothing when the probe may go on. Cancellation is checked before
// the deadline, so a batch that is both stale and expired answers as cancelled.
std::optional<DelayOutcome> delay_precheck(AppState& state, const NodeDelayBatch& batch) {
  if (!is_delay_task_current(state, batch)) {
    return failure(DelayClass::Cancelled, bilingual("Delay test canceled or configuration changed",
                                                    "测速已取消或配置已变化"));
  }
  if (Clock::now() >= batch.deadline) {
    return budget_exhausted();
  }
  return std::nullopt;
}

DelayOutcome probe_node_delay(AppState& state, const NodeDelayBatch& batch,
                              const ControllerEndpoint& endpoint, const std::string& node,
                              const std::string& url) {
  if (auto refused = delay_precheck(state, batch)) return *refused;
  // The deadline can pass between the check above and this line, so a negative remainder is raised
  // to zero.
  const auto remaining =
      std::max(std::chrono::duration_cast<milliseconds>(batch.deadline - Clock::now()), milliseconds(0));
  // With 10 s left the request waits 7 s and the engine gets 5 s; with 4 s left they are 4 s and 2
  // s. With 2.5 s left the engine would get only 0.5 s, below the shortest probe, and the budget
  // counts as exhausted without a request.
  const milliseconds timeout = std::min(remaining, kMaxProbeTime);
  if (engine_delay_timeout(timeout) < kShortestEngineProbe) return budget_exhausted();
  DelayOutcome outcome = controller_proxy_delay(endpoint, node, url, timeout);
  // The configuration may have changed or the deadline passed during the request, so even a
  // measured delay is dropped then.
  if (auto refused = delay_precheck(state, batch)) return *refused;
  return outcome;
}

// Uses the system clock because the time is reported to the caller as milliseconds since the
// epoch; deadlines use the steady clock. A clock set before the epoch gives 0 instead of wrapping
// to a huge unsigned number.
std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(since).count());
}

// Carries over only the class and detail; delay, target, test time and sample count keep their
// empty defaults.
NodeDelayResult failed_result(const DelayOutcome& outcome) {
  NodeDelayResult result;
  result.result_class = outcome.kind;
  result.detail = outcome.detail;
  return result;
}

NodeDelayResult ok_result(const DelayOutcome& outcome, const std::string& url, bool reviewed) {
  NodeDelayResult result;
  result.result_class = DelayClass::Ok;
  result.delay_ms = outcome.delay_ms;
  result.reviewed = reviewed;
  result.target = url;
  result.tested_at_ms = wall_clock_ms();
  // A reviewed result counts two samples because the first probe timed out before the second one
  // succeeded.
  result.sample_count = reviewed ? 2 : 1;
  return result;
}

const char* class_text(DelayClass kind) {
  switch (kind) {
    case DelayClass::Ok: return "ok";
    case DelayClass::Timeout: return "timeout";
    case DelayClass::Failed: return "failed";
    case DelayClass::Controller: return "controller";
    case DelayClass::Cancelled: return "cancelled";
    case DelayClass::Skipped: return "skipped";
  }
  // Reached only by a value outside the enumerators, since each of them returns in the switch.
  return "controller";
}

}  // namespace

// Rounds the count up to started tens, with zero treated as one node: 25 nodes are 3 tens and get
// 42 s, 80 nodes are 8 tens and get 112 s, and 81 nodes reach the cap of 120 s. Comparing with
// kCap / 14 = 8 before multiplying keeps a huge count from overflowing.
std::uint64_t delay_budget_seconds(std::uint64_t node_count) {
  const std::uint64_t count = std::max<std::uint64_t>(node_count, 1);
  const std::uint64_t tens = count / 10 + (count % 10 != 0 ? 1 : 0);
  constexpr std::uint64_t kCap = 120;
  if (tens > kCap / 14) return kCap;
  return std::min<std::uint64_t>(tens * 14, kCap);
}

// Gives a context only when the core was running and settled throughout the reading. The revision
// is read first and again last, and the pid is read through two separately fetched manager
// handles; a difference in either means that something changed in between, and the answer is none.
// An exit or a change in progress also yields none.
std::optional<NodeDelayContext> current_node_delay_context(AppState& state) {
  const std::uint64_t revision = state.config_revision.load();
  const auto first = state.engine_manager_handle();
  if (!first) return std::nullopt;
  const auto pid = running_core_pid(*first);
  if (!pid) return std::nullopt;
  const auto manager = state.engine_manager_handle();
  if (!manager) return std::nullopt;
  if (state.exit_state.load() != ExitState::Idle || state.change_in_progress.load()) {
    return std::nullopt;
  }
  if (running_core_pid(*manager) != pid) return std::nullopt;
  if (core_state(*manager).phase != CoreState::Phase::Running) return std::nullopt;
  if (state.config_revision.load() != revision) return std::nullopt;
  return NodeDelayContext{revision, *pid};
}

// Opens a batch for the context the caller saw earlier. Null means that the exit lock is taken,
// that the context is no longer current, or that an unexpired batch for the same context is open.
CommandValue begin_node_delay_test(AppState& state, const NodeDelayContext& context,
                                   std::uint64_t node_count) {
  // Tries the lock instead of waiting, so the command answers null at once when another holder has
  // it. The guard then stays until the return, covering both the context check and the filling of
  // the slot.
  auto exit_guard = state.exit_lock.try_lock();
  if (!exit_guard) return nullptr;
  const auto current = current_node_delay_context(state);
  if (!current || *current != context) return nullptr;
  const std::uint64_t budget = delay_budget_seconds(node_count);
  auto batch = std::make_shared<NodeDelayBatch>();
  {
    auto slot = state.delay_batch.lock();
    const auto& open = *slot;
    // Only a live batch of the same revision and pid blocks a new one. An expired batch, or one
    // for another context, is replaced below, and its remaining probes then fail the id check.
    if (open && open->revision == context.revision && open->pid == context.pid &&
        open->deadline > Clock::now()) {
      return nullptr;
    }
    batch->id = uuid_v4_hyphenated();
    batch->deadline = Clock::now() + std::chrono::seconds(budget);
    // The set is behind a shared pointer so that the copies made by the tests all admit names into
    // the same set.
    batch->results = std::make_shared<Guarded<std::unordered_set<std::string>>>();
    batch->revision = context.revision;
    batch->pid = context.pid;
    // Zero nodes still admit one name, matching the budget's minimum, and 5000 nodes are limited
    // to 4096.
    batch->max_nodes = node_count == 0 ? 1 : std::min(node_count, kMaxBatchNodes);
    *slot = batch;
  }
  CommandValue answer;
  answer["id"] = batch->id;
  answer["budgetMs"] = budget * 1000;
  return answer;
}

void end_node_delay_test(AppState& state, const std::string& task_id) {
  auto slot = state.delay_batch.lock();
  // The id must match, so a late close for an older batch leaves its replacement open.
  if (*slot && (*slot)->id == task_id) slot->reset();
}

// Tests one node of an open batch: copies the batch, admits the name, finds the endpoint, takes a
// permit and then probes. A refusal at any step comes back as a result with a class and detail.
NodeDelayResult test_node_delay_structured(AppState& state, const std::string& task_id,
                                           const std::string& node) {
  NodeDelayBatch batch;
  {
    const auto slot = state.delay_batch.lock();
    if (!*slot || (*slot)->id != task_id) return failed_result(slot_cancelled());
    // Copied so that the slot is unlocked during the network requests; the id in the copy later
    // shows whether the slot still holds this batch.
    batch = **slot;
  }
  bool admitted = false;
  {
    auto names = batch.results->lock();
    if (node.size() <= kMaxNodeNameBytes && names->size() < batch.max_nodes) {
      // A duplicate makes insert return false. An admitted name stays in the set whatever happens
      // next, so the same node cannot be tried again within this batch, even after a missing
      // permit.
      admitted = names->insert(node).second;
    }
  }
  if (!admitted) {
    return failed_result(failure(DelayClass::Skipped,
                                 bilingual("Duplicate node or batch request limit reached",
                                           "节点重复或批次请求数已达上限")));
  }
  const auto manager = state.engine_manager_handle();
  const auto endpoint = manager ? controller_endpoint(*manager) : std::nullopt;
  if (!endpoint) return failed_result(slot_cancelled());
  const store::EngineKind engine = state.store.lock()->handle.store.engine.engine;
  // Checked after the endpoint and engine kind were read, so a change that happened between the
  // batch lookup and those reads is noticed before a probe uses them.
  if (!is_delay_task_current(state, batch)) return failed_result(slot_cancelled());
  // Does not wait for a free permit. The one obtained is held until the return and so covers the
  // second probe as well as the first.
  auto permit = state.delay_probe_permits.try_acquire();
  if (!permit) {
    return failed_result(failure(DelayClass::Skipped, bilingual("Another latency test request is finishing",
                                                                "已有测速请求正在结束")));
  }
  // For sing-box there is one probe and no second look, so a timeout is final.
  if (engine == store::EngineKind::SingBox) {
    const DelayOutcome outcome = probe_node_delay(state, batch, *endpoint, node, kPrimaryProbeUrl);
    if (outcome.kind == DelayClass::Ok) return ok_result(outcome, kPrimaryProbeUrl, false);
    return failed_result(outcome);
  }
  const DelayOutcome first = probe_node_delay(state, batch, *endpoint, node, kDelayTestUrl);
  if (first.kind == DelayClass::Ok) return ok_result(first, kDelayTestUrl, false);
  // Only a timeout earns a second address; other failures are returned as they are.
  if (first.kind != DelayClass::Timeout) return failed_result(first);
  // A Skipped outcome can also come from a controller 404, which is why the code below compares
  // the detail as well before falling back to the first result.
  const DelayOutcome second = probe_node_delay(state, batch, *endpoint, node, kSecondaryProbeUrl);
  if (second.kind == DelayClass::Ok) return ok_result(second, kSecondaryProbeUrl, true);
  // No time left for the second look: the node timed out, as the first one found.
  if (second.kind == DelayClass::Skipped && second.detail == budget_exhausted().detail) {
    return failed_result(first);
  }
  return failed_result(second);
}

// Below 2 s the result is negative: 1.5 s gives -500 ms. Callers must allow for that;
// probe_node_delay refuses such a value, and controller_proxy_delay raises it to zero.
milliseconds engine_delay_timeout(milliseconds request_timeout) {
  return std::min(kEngineProbeTime, request_timeout - kEngineAnswerMargin);
}

DelayOutcome controller_proxy_delay(const ControllerEndpoint& endpoint, const std::string& node,
                                    const std::string& url, milliseconds timeout) {
  // The URL goes in escaped, as the engines' own dashboards send it: the privileged service's
  // proxy takes only targets whose query is one.
  const std::string path = encode_path_segments({"proxies", node, "delay"}) +
                           "?url=" + form_urlencode(url) + "&timeout=" +
                           std::to_string(std::max(engine_delay_timeout(timeout).count(),
                                                   milliseconds::rep{0}));
  const platform::HttpRequest request =
      controller_request(ControllerAgent{timeout}, "GET", endpoint.port, endpoint.secret, path);
  const auto answer = send_controller_request(request);
  const std::string prefix = "node delay " + node + ": ";
  if (!answer) {
    const auto& failed = answer.error();
    const std::string detail = failed.detail.empty()
                                   ? std::string(platform::http_failure_kind_name(failed.kind))
                                   : failed.detail;
    // A failure that still carries status 200 happened after the answer had begun, so its detail
    // stands without the node prefix.
    if (failed.status == 200) return failure(DelayClass::Controller, detail);
    return failure(DelayClass::Controller, prefix + detail);
  }
  const int status = answer->status;
  if (status == 200) {
    auto parsed = json::parse(answer->body);
    if (!parsed) return failure(DelayClass::Controller, parsed.error().to_string());
    const json::Value* delay = parsed->is_object() ? parsed->find("delay") : nullptr;
    // A missing, negative, fractional or textual delay is a malformed controller answer, not a
    // node failure.
    if (!delay || delay->kind != json::ValueKind::Number ||
        delay->number_kind != json::NumberKind::Unsigned) {
      return failure(DelayClass::Controller, prefix + "no delay field");
    }
    // Zero is not accepted as a measurement, so an Ok outcome has a delay of at least 1 ms.
    if (delay->unsigned_number == 0) return failure(DelayClass::Failed, prefix + "zero delay");
    return DelayOutcome{DelayClass::Ok, delay->unsigned_number, ""};
  }
  // Only 200 carries a delay; another status below 400 is an answer the controller was not
  // expected to give.
  if (status < 400) return failure(DelayClass::Controller, prefix + "HTTP " + std::to_string(status));
  const std::string detail =
      with_engine_message(prefix + request.url + ": status code " + std::to_string(status),
                          answer->body);
  // The class steers the caller: 504 becomes Timeout, which leads to the second address on engines
  // other than sing-box, while 404 skips the node and 503 marks it as failed.
  switch (status) {
    case 404: return failure(DelayClass::Skipped, detail);
    case 503: return failure(DelayClass::Failed, detail);
    case 504: return failure(DelayClass::Timeout, detail);
    default: return failure(DelayClass::Controller, detail);
  }
}

CommandValue serialize_delay_result(const NodeDelayResult& result) {
  CommandValue out;
  out["class"] = class_text(result.result_class);
  // An absent delay is written as null, so the key is present in failures too.
  out["delayMs"] = result.delay_ms ? CommandValue(*result.delay_ms) : CommandValue();
  out["reviewed"] = result.reviewed;
  out["target"] = result.target;
  out["testedAtMs"] = result.tested_at_ms;
  out["sampleCount"] = result.sample_count;
  out["detail"] = result.detail;
  return out;
}

Result<NodeDelayContext, CommandFailure> read_delay_context(CommandArgs& args) {
  return args.read<NodeDelayContext>("context", [](json::Value& value, NodeDelayContext& out) {
    // The outputs are passed in the order of kContextFields, revision before pid; keep the two in
    // step.
    return json::read_record(value, kContextShape, json::Source::Argument, out.revision, out.pid);
  });
}

}  // namespace korvalen::desktop
