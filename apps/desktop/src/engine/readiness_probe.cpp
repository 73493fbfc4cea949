#include "engine/readiness_probe.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core_readiness.h"
#include "engine/core_stdio_log.h"
#include "engine/direct_launch.h"
#include "engine/geo_rule_sets.h"
#include "engine/service_core_watch.h"
#include "engine/stop_core.h"
#include "korvalen/platform/fd_io.h"
#include "korvalen/platform/files.h"
#include "korvalen/platform/http_client.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/unicode.h"
#include "korvalen/text/utf8.h"
#include "notifications/redaction.h"
#include "service_client/service_client.h"

namespace korvalen::desktop {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRequestTimeout = std::chrono::milliseconds(800);
constexpr auto kExitCheck = std::chrono::milliseconds(50);
constexpr auto kChildWatchPoll = std::chrono::milliseconds(200);
constexpr auto kRespawnDelay = std::chrono::milliseconds(800);
// How often a service-hosted core that does not answer yet is looked for at the service.
constexpr auto kServiceCorePoll = std::chrono::milliseconds(200);
constexpr std::size_t kDetailLimit = 200;
constexpr const char* kServiceStartFailed = "服务托管内核启动失败/超时";
// mihomo's words when its TUN listener cannot start; it then runs on without TUN.
constexpr std::string_view kTunListenerFailure = "Start TUN listening error";

constexpr std::string_view kErrorMarkers[] = {
    "level=error", "level=fatal", "\"level\":\"error\"", "\"level\":\"fatal\"", "fatal", "panic"};

// The code point starting at `text[at]` and its length; invalid bytes count as one.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (at + length > text.size()) return {lead, 1};
  if (length == 1) return {lead, 1};
  char32_t code = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  return {code, length};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t at = 0; at < text.size();) {
    const auto [code, length] = decode_at(text, at);
    if (is_white_space(code)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
    at += length;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::string join_words(const std::vector<std::string_view>& words) {
  std::string joined;
  for (const std::string_view word : words) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

std::string detail_of(std::string_view error_line) {
  const std::string_view line = text::trim_unicode(error_line);
  std::string detail;
  constexpr std::string_view kMsg = "msg=\"";
  if (const auto found = line.find(kMsg); found != std::string_view::npos) {
    const std::string_view after = line.substr(found + kMsg.size());
    const auto quote = after.find('"');
    detail = quote == std::string_view::npos
                 ? std::string(line)
                 : std::string(text::trim_unicode(after.substr(0, quote)));
  } else {
    std::vector<std::string_view> kept;
    for (const std::string_view word : split_white_space(line)) {
      const std::string lower = text::to_lower_ascii(word);
      if (lower.starts_with("time=") || lower.starts_with("level=")) continue;
      kept.push_back(word);
    }
    detail = join_words(kept);
  }
  detail = join_words(split_white_space(detail));
  if (character_count(detail) > kDetailLimit) {
    detail = truncate_chars(std::move(detail), kDetailLimit) + "…";
  }
  return detail;
}

// Seconds with one decimal: "120.3".
std::string seconds_text(Clock::duration waited) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(waited).count());
  return text;
}

// Why a wait for readiness ended without it: what the probe still waited for (`waiting_for`),
// after how long, and the engine's own last error line when it wrote one. A core that ended
// with an error line is told by that line alone: it says why.
std::string wait_ended_detail(const std::filesystem::path& runtime_dir, bool exited,
                              Clock::duration waited, const std::string& waiting_for) {
  const std::optional<std::string> error_line = scan_core_stdio_errors(runtime_dir);
  const std::string seconds = seconds_text(waited);
  if (exited && error_line) return *error_line;
  if (exited) {
    return text::format({"The core exited after {}s with no core error output (see Activity → "
                         "Logs): {}",
                         "内核在 {}s 后退出，无错误输出（详见监测→日志）：{}"},
                        {seconds, waiting_for});
  }
  if (error_line) {
    return text::format({"Readiness probe timed out after {}s: {}; the core's last error: {}",
                         "就绪探针 {}s 未通过：{}；内核最后的错误：{}"},
                        {seconds, waiting_for, *error_line});
  }
  return text::format({"Readiness probe timed out after {}s with no core error output (see "
                       "Activity → Logs): {}",
                       "就绪探针 {}s 未通过，内核无错误输出（详见监测→日志）：{}"},
                      {seconds, waiting_for});
}

// The start-failure text with `detail`. A kept geo rule set the engine refused is set aside, and
// the text says which and where to.
std::string start_failure_message(EngineManager& manager, const std::string& detail) {
  std::string message =
      text::format({"Core failed to start or timed out: {}", "内核启动失败/超时：{}"}, {detail});
  if (const std::optional<std::string> error_line = scan_core_stdio_errors(manager.runtime_dir)) {
    if (const std::optional<std::string> aside = set_aside_refused_rule_set(manager, *error_line)) {
      message += text::pick({". ", "。"}) + *aside;
    }
  }
  return message;
}

bool stop_requested(EngineManager& manager) { return manager.state.lock()->stop_requested; }

// The pause between two readiness requests. A core usually answers within a second of its start,
// so the first second is probed closely (a refused loopback connection costs well under a
// millisecond); later the pace slows down to the 300 ms of a core that takes long.
Clock::duration pause_between_tries(Clock::duration since_start) {
  using namespace std::chrono_literals;
  if (since_start < 1s) return 10ms;
  if (since_start < 5s) return 50ms;
  return 300ms;
}

// Waits for the next readiness request, checking `gave_up` at least every 50 ms; false as soon
// as it holds.
bool pause_unless(Clock::time_point probe_start, const std::function<bool()>& gave_up) {
  const auto now = Clock::now();
  const auto next_try = now + pause_between_tries(now - probe_start);
  while (true) {
    if (gave_up()) return false;
    const auto left = next_try - Clock::now();
    if (left <= Clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(left, kExitCheck));
  }
}

// The code a crash reports: the exit code, or 128 + the signal that ended the process.
int exit_code_of(const platform::ExitStatus& status) {
  return status.signaled ? 128 + status.code : status.code;
}

// Watches the ready child every 200 ms; its exit status once it exited, none when the child left
// the manager (a stop or a newer start took it).
std::optional<platform::ExitStatus> watch_child(EngineManager& manager, std::uint32_t pid) {
  while (true) {
    {
      auto record = manager.state.lock();
      if (!record->child || static_cast<std::uint32_t>(record->child->pid()) != pid) {
        return std::nullopt;
      }
      auto status = record->child->try_wait();
      if (status && *status) return **status;
    }
    rotate_core_stdio_log(manager.runtime_dir);
    std::this_thread::sleep_for(kChildWatchPoll);
  }
}

// Whether korvalen-service still holds the core `pid`. Only its answer that it holds none (it
// reaps an exited core before it answers) or another one counts as gone: a service that does
// not answer proves nothing.
bool service_still_holds(const EngineManager& manager, std::uint32_t pid) {
  const auto held = query_service_core_pid(manager.settings().service);
  return !held || (*held && **held == pid);
}

}  // namespace

bool service_core_ended(EngineManager& manager) {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string secret;
  {
    const auto record = manager.state.lock();
    if (record->child || !record->core_pid || !record->controller_secret ||
        record->state.phase != CoreState::Phase::Running) {
      return false;
    }
    pid = *record->core_pid;
    port = record->controller_port;
    secret = *record->controller_secret;
  }
  if (service_still_holds(manager, pid)) return false;
  const std::lock_guard lock(manager.operation_lock);
  // The core's own watch may have recorded this end first.
  if (!service_core_is_current(manager, pid, port, secret) ||
      core_state(manager).phase != CoreState::Phase::Running) {
    return false;
  }
  record_service_core_exit(manager, ServiceCoreEnd::CoreExited);
  return true;
}

bool controller_answers_version(std::uint16_t port, const std::string& secret) {
  platform::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/version";
  request.headers = {{"Authorization", "Bearer " + secret}};
  request.total_timeout = kRequestTimeout;
  request.connect_timeout = kRequestTimeout;
  request.max_redirects = 0;
  auto response = platform::http_get(request);
  return response && response->status == 200;
}

std::optional<std::string> scan_core_stdio_errors(const std::filesystem::path& runtime_dir) {
  auto tail = read_core_stdio_tail(runtime_dir);
  if (!tail) return std::nullopt;
  const std::string content = strip_terminal_escapes(*tail);
  if (!text::is_valid_utf8(content)) return std::nullopt;
  std::string_view rest = content;
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  while (true) {
    const auto newline = rest.rfind('\n');
    std::string_view line = newline == std::string_view::npos ? rest : rest.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!text::trim_unicode(line).empty()) {
      const std::string lower = text::to_lower_ascii(line);
      for (const std::string_view marker : kErrorMarkers) {
        if (lower.find(marker) != std::string::npos) return detail_of(line);
      }
    }
    if (newline == std::string_view::npos) break;
    rest = rest.substr(0, newline);
  }
  return std::nullopt;
}

std::optional<std::string> scan_core_tun_failure(const std::filesystem::path& runtime_dir) {
  auto log = platform::open_regular_file(runtime_dir / kCoreStdioLogName, O_RDONLY);
  if (!log) return std::nullopt;
  // mihomo starts its listeners with its first lines.
  const auto bytes = platform::read_at(log->get(), 0, kCoreStdioTailBytes);
  if (!bytes) return std::nullopt;
  const std::string content = strip_terminal_escapes(*bytes);
  std::string_view rest = content;
  // Whole lines only: the core may be writing the last one.
  for (auto newline = rest.find('\n'); newline != std::string_view::npos;
       newline = rest.find('\n')) {
    const std::string_view line = rest.substr(0, newline);
    if (line.find(kTunListenerFailure) != std::string_view::npos) {
      return detail_of(text::to_utf8_lossy(line));
    }
    rest.remove_prefix(newline + 1);
  }
  return std::nullopt;
}

std::string no_core_error_text() {
  return text::pick(
      {"No core error output (see Activity → Logs)", "内核无错误输出（详见监测→日志）"});
}

bool core_child_exited(EngineManager& manager, std::uint32_t pid) {
  auto record = manager.state.lock();
  if (!record->child || static_cast<std::uint32_t>(record->child->pid()) != pid) return true;
  auto status = record->child->try_wait();
  return status && status->has_value();
}

bool service_core_is_current(EngineManager& manager, std::uint32_t pid, std::uint16_t port,
                             const std::string& secret) {
  auto record = manager.state.lock();
  return !record->stop_requested && record->core_pid == pid && record->controller_secret &&
         record->controller_port == port && *record->controller_secret == secret;
}

bool allow_auto_restart(std::deque<std::chrono::steady_clock::time_point>& history,
                        std::uint64_t window_secs, std::uint32_t limit) {
  const auto now = Clock::now();
  while (!history.empty()) {
    const auto oldest = history.front();
    if (oldest > now) break;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - oldest).count();
    if (static_cast<std::uint64_t>(age) <= window_secs) break;
    history.pop_front();
  }
  if (history.size() >= limit) return false;
  history.push_back(now);
  return true;
}

void report_start_failure(EngineManager& manager, std::optional<std::uint32_t> expected_pid,
                          const std::string& message) {
  std::optional<platform::ChildProcess> child;
  const CoreState crashed{CoreState::Phase::Crashed, message};
  {
    auto record = manager.state.lock();
    if (record->stop_requested) return;
    if (expected_pid) {
      if (!record->child || static_cast<std::uint32_t>(record->child->pid()) != *expected_pid) {
        return;
      }
    } else if (record->child) {
      return;
    }
    child = std::exchange(record->child, std::nullopt);
    record->state = crashed;
  }
  (void)terminate_and_confirm_exit(manager, std::move(child), std::nullopt,
                                   DescriptorCleanup::Delete);
  notify_status_if_current(manager, crashed);
}

void probe_core_readiness(std::shared_ptr<EngineManager> manager, std::uint32_t pid,
                          std::uint16_t port, std::string secret, CoreListeners listeners) {
  const StartSettings settings = manager->settings();
  const auto deadline = Clock::now() + std::chrono::seconds(settings.start_timeout_secs);
  const auto gave_up = [&] { return stop_requested(*manager) || core_child_exited(*manager, pid); };

  bool ready = false;
  std::optional<std::string> failure;
  {
    // Its log stream closes before the child watch begins.
    CoreReadiness readiness(*manager, port, std::move(secret), listeners);
    const auto probe_start = Clock::now();
    while (Clock::now() < deadline && !gave_up()) {
      if (readiness.try_once()) {
        ready = true;
        break;
      }
      if ((failure = readiness.failure())) break;
      if (!pause_unless(probe_start, gave_up)) break;
    }
    if (!ready && !failure) {
      failure = start_failure_message(
          *manager, wait_ended_detail(manager->runtime_dir, core_child_exited(*manager, pid),
                            Clock::now() - probe_start, readiness.waiting_for()));
    }
  }
  if (!ready) {
    report_start_failure(*manager, pid, *failure);
    return;
  }

  const CoreState running{CoreState::Phase::Running, ""};
  {
    auto record = manager->state.lock();
    if (record->stop_requested || !record->child ||
        static_cast<std::uint32_t>(record->child->pid()) != pid) {
      return;
    }
    record->state = running;
  }
  notify_status_if_current(*manager, running);

  const std::optional<platform::ExitStatus> exited = watch_child(*manager, pid);
  if (!exited) return;
  const std::string detail =
      scan_core_stdio_errors(manager->runtime_dir).value_or(no_core_error_text());
  const CoreState crashed{
      CoreState::Phase::Crashed,
      text::format({"Core exited unexpectedly (code {}): {}", "内核异常退出（code {}）：{}"},
                   {std::to_string(exit_code_of(*exited)), detail})};
  bool allowed = false;
  bool held = false;
  {
    auto record = manager->state.lock();
    if (record->stop_requested) return;
    held = record->exit_under_way;
    allowed = !held && allow_auto_restart(record->restart_history, settings.restart_window_secs,
                                          settings.max_auto_restarts);
    record->state = crashed;
  }
  notify_status_if_current(*manager, crashed);
  if (held) log_core_decision(manager->runtime_dir, "respawn held: the program is ending");
  if (!allowed) return;
  std::this_thread::sleep_for(kRespawnDelay);
  spawn_core_direct(manager, true, pid);
}

void probe_service_core_readiness(std::shared_ptr<EngineManager> manager, std::uint32_t pid,
                                  std::uint16_t port, std::string secret, CoreListeners listeners) {
  const auto deadline = Clock::now() + std::chrono::seconds(manager->settings().start_timeout_secs);
  const auto current = [&] { return service_core_is_current(*manager, pid, port, secret); };
  bool ready = false;
  bool exited = false;
  std::optional<std::string> refused;
  std::string waited_for;  // why the wait ended, when neither readiness nor a refusal ended it
  {
    CoreReadiness readiness(*manager, port, secret, listeners);
    const auto probe_start = Clock::now();
    auto next_service_look = probe_start + kServiceCorePoll;
    while (Clock::now() < deadline && current()) {
      if (readiness.try_once()) {
        ready = true;
        break;
      }
      if ((refused = readiness.failure())) break;
      // A root core that ended (a configuration it refused, a device it could not make) would
      // otherwise be waited for until the deadline and reported as a time-out.
      if (Clock::now() >= next_service_look) {
        if (!service_still_holds(*manager, pid)) {
          exited = true;
          break;
        }
        next_service_look = Clock::now() + kServiceCorePoll;
      }
      if (!pause_unless(probe_start, [&] { return !current(); })) break;
    }
    if (!ready && !refused) {
      waited_for = wait_ended_detail(manager->runtime_dir, false, Clock::now() - probe_start,
                                     readiness.waiting_for());
    }
  }
  {
    const std::lock_guard lock(manager->operation_lock);
    if (!current()) return;
    if (exited) {
      record_service_core_exit(*manager, ServiceCoreEnd::CoreExited);
      return;
    }
    if (!ready) {
      (void)stop_previous_service_core(*manager);
      set_core_state(*manager,
                     CoreState{CoreState::Phase::Crashed,
                               refused ? *refused
                                       : std::string(kServiceStartFailed) + ": " + waited_for});
      return;
    }
    set_core_state(*manager, CoreState{CoreState::Phase::Running, ""});
  }
  watch_service_core(*manager, pid, port, secret);
}

}  // namespace korvalen::desktop
