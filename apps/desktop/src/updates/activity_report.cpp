/*
 * Sends a small JSON report for a day and keeps the count of tries in a file, so a restart does
 * not start them over. A detached thread runs activity_report_pass repeatedly: a pass plans a
 * candidate state, saves it, publishes it in the shared ActivityState and only then sends. A 204
 * answer marks the day as succeeded, which ends planning until the next day. The local proxy is
 * tried only after a direct attempt. The on/off command changes the same state under the same
 * mutex, so a pass checks it again before sending.
 */
#include "updates/activity_report.h"

#include <array>
#include <chrono>
#include <limits>
#include <thread>

#include "app/app_state.h"
#include "app/panic_log.h"
#include "app/uuid.h"
#include "config/application_config.h"
#include "engine/engine_manager.h"
#include "korvalen/json/json_reader.h"
#include "korvalen/json/json_writer.h"
#include "korvalen/json/record_reader.h"
#include "korvalen/platform/files.h"
#include "korvalen/platform/http_client.h"
#include "sysproxy/sysproxy_manager.h"

namespace korvalen::desktop {
namespace {

// Seconds to wait after the first to the fifth attempt on a route. When all fail, the later
// attempts fall due 60, 180, 480, 1380 and 3180 s after the first at the earliest.
constexpr std::array<std::uint64_t, 5> kPauses = {60, 120, 300, 900, 1800};
// Counted per route and day, so a day has at most twelve attempts. It is one more than the number
// of pauses because nothing follows the last attempt.
constexpr std::uint64_t kMaxAttempts = 6;
constexpr std::chrono::seconds kPassInterval{10};
constexpr std::chrono::seconds kReportTimeout{5};

// read_record gets the DailyState members in this same order, and serialize_daily_state writes
// these names. A field that is added, renamed or moved must change in all three places, or a saved
// state no longer reads back into the right members.
constexpr json::FieldSpec kFields[] = {
    {"enabled", true},         {"day", true},        {"daily_id", true},
    {"direct_attempts", true}, {"next_direct", true}, {"proxy_attempts", true},
    {"next_proxy", true},      {"succeeded", true},
};
constexpr json::StructShape kShape{"DailyState", kFields};

// Needs attempts below 5, the size of kPauses; both callers check that first. later(1000, 2) gives
// 1300. Near the largest value the result stays at the maximum instead of wrapping round to a time
// long past.
std::uint64_t later(std::uint64_t now, std::uint64_t attempts) {
  const std::uint64_t pause = kPauses[attempts];
  return now > std::numeric_limits<std::uint64_t>::max() - pause
             ? std::numeric_limits<std::uint64_t>::max()
             : now + pause;
}

// Counts and times start at zero, so the first direct attempt is due at once. Setting enabled
// changes nothing for the user, as plan_attempt has already returned for a state that is switched
// off.
DailyState fresh_day(std::uint64_t today) {
  DailyState state;
  state.enabled = true;
  state.day = today;
  state.daily_id = uuid_v4_simple();
  return state;
}

// The local proxy port when the machine's traffic goes through the running core.
std::optional<std::uint16_t> proxy_route(App& app) {
  const auto state = app.state<AppState>();
  if (!state) return std::nullopt;
  const auto manager = state->engine_manager_handle();
  if (!manager || manager->core_state().phase != CoreState::Phase::Running) return std::nullopt;
  std::uint16_t mixed_port = 0;
  bool tun = false;
  {
    // Both values come from one locked look at the store, so they belong together. The lock is
    // released before the system proxy is asked.
    const auto live = state->store.lock();
    mixed_port = live->handle.store.engine.mixed_port;
    tun = live->handle.store.engine.tun_enable;
  }
  if (tun) return mixed_port;
  if (state->sysproxy && state->sysproxy->current_port() == mixed_port) return mixed_port;
  return std::nullopt;
}

// The state as it will be once the attempt is counted, and the port to send through; no port means
// a direct connection.
struct Attempt {
  DailyState state;
  std::optional<std::uint16_t> proxy_port;
};

// Steps 3 to 6: the candidate of this pass, or none when nothing is due.
std::optional<Attempt> plan_attempt(App& app, const DailyState& current, std::uint64_t now) {
  const std::uint64_t today = activity_day(now);
  // A day earlier than the saved one means the clock was set back. Nothing is sent until it
  // catches up, so a day already reported is not reported twice.
  if (!current.enabled || today < current.day || (today == current.day && current.succeeded)) {
    return std::nullopt;
  }
  Attempt attempt{current, std::nullopt};
  // A new day drops the old identifier, counts and success flag together. The fresh state skips
  // the proxy branch and goes on to the direct check below.
  if (today > current.day || current.daily_id.empty()) {
    attempt.state = fresh_day(today);
  } else if (current.direct_attempts >= 1 && current.proxy_attempts < kMaxAttempts &&
             now >= current.next_proxy) {
    // Without a route the proxy count stays untouched, and the pass falls through to a direct
    // attempt if one is due.
    if (const auto port = proxy_route(app)) {
      // Keeps the index into kPauses in range. At a count of 5 the time stays as it was, and the
      // new count of 6 then closes the route for the day.
      if (current.proxy_attempts < kPauses.size()) {
        attempt.state.next_proxy = later(now, current.proxy_attempts);
      }
      ++attempt.state.proxy_attempts;
      attempt.proxy_port = port;
      return attempt;
    }
  }
  DailyState& next = attempt.state;
  if (next.direct_attempts >= kMaxAttempts || now < next.next_direct) return std::nullopt;
  // The pause is picked with the count from before the increment: on a fresh day at now = 1000,
  // next_direct becomes 1060 and the count 1.
  if (next.direct_attempts < kPauses.size()) next.next_direct = later(now, next.direct_attempts);
  ++next.direct_attempts;
  return attempt;
}

// Only status 204 counts as success. Redirects are not followed, so a redirect answer is a failed
// attempt like any other status or a transport error.
bool send_report(const std::string& endpoint, const std::string& body,
                 std::optional<std::uint16_t> proxy_port) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = endpoint;
  request.body = body;
  request.headers.emplace_back("Content-Type", "application/json");
  request.total_timeout = kReportTimeout;
  request.connect_timeout = kReportTimeout;
  request.max_redirects = 0;
  request.max_body_bytes = 64 * 1024;
  if (proxy_port) request.proxy = "http://127.0.0.1:" + std::to_string(*proxy_port);
  const auto answer = platform::http_send(request);
  return answer && answer->status == 204;
}

// False while AppState is not registered, so the reporter keeps running through startup.
bool exiting(App& app) {
  const auto state = app.state<AppState>();
  return state && state->exit_state.load() != ExitState::Idle;
}

std::shared_ptr<ActivityState> activity_of(App& app) {
  const auto state = app.state<AppState>();
  return state ? state->activity : nullptr;
}

}  // namespace

std::string serialize_daily_state(const DailyState& state) {
  json::JsonWriter writer(json::Layout::Compact);
  writer.begin_object();
  writer.key("enabled");
  writer.boolean(state.enabled);
  writer.key("day");
  writer.unsigned_integer(state.day);
  writer.key("daily_id");
  writer.string(state.daily_id);
  writer.key("direct_attempts");
  writer.unsigned_integer(state.direct_attempts);
  writer.key("next_direct");
  writer.unsigned_integer(state.next_direct);
  writer.key("proxy_attempts");
  writer.unsigned_integer(state.proxy_attempts);
  writer.key("next_proxy");
  writer.unsigned_integer(state.next_proxy);
  writer.key("succeeded");
  writer.boolean(state.succeeded);
  writer.end_object();
  return writer.take();
}

Result<DailyState, std::string> parse_daily_state(std::string_view bytes) {
  json::ReadOptions options;
  // Repeated keys are kept by the parser, which leaves them for read_record to deal with.
  options.keep_duplicate_keys = true;
  auto parsed = json::parse(bytes, options);
  if (!parsed) return unexpected(parsed.error().to_string());
  DailyState state;
  auto read = json::read_record(*parsed, kShape, json::Source::Text, state.enabled, state.day,
                                state.daily_id, state.direct_attempts, state.next_direct,
                                state.proxy_attempts, state.next_proxy, state.succeeded);
  if (!read) return unexpected(read.error().to_string());
  return state;
}

std::shared_ptr<ActivityState> load_activity_state(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kActivityFileName;
  DailyState state;  // reporting off until the user allows it
  if (auto bytes = platform::read_file(path)) {
    // parse_daily_state fills a state of its own, so a failed parse leaves no half-read values
    // here.
    if (auto parsed = parse_daily_state(*bytes)) state = std::move(*parsed);
  }
  return std::make_shared<ActivityState>(path, std::move(state));
}

Result<void, std::string> save_daily_state(const std::filesystem::path& path,
                                           const DailyState& state) {
  if (auto written = platform::write_file_atomic(path, serialize_daily_state(state)); !written) {
    return unexpected(written.error().to_string());
  }
  return {};
}

// The day changes at 16:00 UTC: 57599 gives day 0 and 57600 gives day 1.
std::uint64_t activity_day(std::uint64_t unix_seconds) { return (unix_seconds + 28800) / 86400; }

std::string activity_report_body(const DailyState& state, std::string_view version) {
  json::JsonWriter writer(json::Layout::Compact);
  writer.begin_object();
  writer.key("daily_id");
  writer.string(state.daily_id);
  writer.key("day");
  writer.unsigned_integer(state.day);
  writer.key("platform");
  writer.string("linux");
  writer.key("version");
  writer.string(version);
  writer.end_object();
  return writer.take();
}

void activity_report_pass(App& app, std::uint64_t now) {
  const auto activity = activity_of(app);
  if (!activity) return;
  Attempt attempt;
  {
    const std::lock_guard lock(activity->mutex);
    // Planning works on a copy, so a failed save leaves the shared state as it was. It may take
    // the store lock while this mutex is held, so code holding the store lock must not wait for
    // this mutex.
    auto planned = plan_attempt(app, activity->daily, now);
    if (!planned) return;
    // An attempt that cannot be recorded is not made: the counts are what limit the reports.
    if (!save_daily_state(activity->path, planned->state)) return;
    activity->daily = planned->state;
    attempt = std::move(*planned);
  }
  {
    // Reporting may have been switched off since the first block. The attempt then stays counted
    // but is not sent.
    const std::lock_guard lock(activity->mutex);
    if (!activity->daily.enabled) return;
  }
  if (exiting(app)) return;
  const std::string body = activity_report_body(attempt.state, build_application_config().version);
  if (!send_report(activity->endpoint, body, attempt.proxy_port)) return;
  const std::lock_guard lock(activity->mutex);
  DailyState& current = activity->daily;
  // If the state moved on to another day or identifier during the request, this success must not
  // mark the new one.
  if (current.day != attempt.state.day || current.daily_id != attempt.state.daily_id) return;
  // Only this flag is set, rather than copying the attempt's state back, so a switch-off made
  // during the request is kept.
  current.succeeded = true;
  (void)save_daily_state(activity->path, current);
}

void start_activity_reporter(App& app) {
  // The captured shared pointer keeps App alive for as long as the detached thread runs, so `app`
  // must already be owned by one.
  spawn_thread("activity-report", [app_ref = app.shared_from_this()] {
    while (!exiting(*app_ref)) {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
      // A clock set before 1970 counts as 0 instead of turning into a huge unsigned time.
      activity_report_pass(*app_ref, seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0);
      // The steady clock keeps changes of the wall clock from stretching or cutting the wait.
      // Sleeping in half-second slices lets a waiting thread notice the exit soon.
      const auto wake = std::chrono::steady_clock::now() + kPassInterval;
      while (std::chrono::steady_clock::now() < wake && !exiting(*app_ref)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    }
  }).detach();
}

Result<void, std::string> set_activity_reporting(App& app, bool enabled) {
  const auto activity = activity_of(app);
  if (!activity) return unexpected(std::string("state AppState is not registered yet"));
  const std::lock_guard lock(activity->mutex);
  if (activity->daily.enabled == enabled) return {};
  // The identifier, counts and success flag are kept, so switching off and on within a day allows
  // no extra attempts. Saving comes before the change in memory, so a failed save leaves the old
  // setting in force.
  DailyState changed = activity->daily;
  changed.enabled = enabled;
  KV_TRY_VOID(save_daily_state(activity->path, changed));
  activity->daily = std::move(changed);
  return {};
}

bool get_activity_reporting(App& app) {
  const auto activity = activity_of(app);
  if (!activity) return false;
  const std::lock_guard lock(activity->mutex);
  return activity->daily.enabled;
}

}  // namespace korvalen::desktop
