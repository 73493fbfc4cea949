/*
 * Checks at a steady pace, on a thread of its own, whether traffic can still get through, and
 * repairs two conditions: a system proxy left pointing at a dead core, and a TUN that no longer
 * reaches the network. run_cycle takes a snapshot of the TUN setting, core state and pid, then
 * follows one of two branches depending on the setting. Counters kept between cycles make a fault
 * last several checks before anything is changed. Because the snapshot is taken without exit_lock,
 * repairs take that lock first and compare the live state again before they act.
 */
#include "lifecycle/health_monitor.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <thread>

#include "app/app_state.h"
#include "app/panic_log.h"
#include "engine/adoption.h"
#include "engine/core_status_callback.h"
#include "engine/engine_manager.h"
#include "engine/stop_core.h"
#include "korvalen/platform/http_client.h"
#include "korvalen/text/bilingual.h"
#include "notifications/notice_store.h"
#include "sysproxy/proxy_services.h"
#include "sysproxy/recovery_journal.h"
#include "sysproxy/sysproxy_manager.h"
#include "sysproxy/tun_services.h"
#include "sysproxy/tun_switch.h"
#include "tray/takeover_status.h"
#include "tray/tray_icon.h"

namespace korvalen::desktop {

// What one cycle saw at its start. recover_wedge compares the live pid and core state with it, so
// that a core replaced since then is not punished for its predecessor's failures.
struct CycleView {
  bool tun = false;
  CoreState core;
  std::optional<std::uint32_t> pid;
};

namespace {

// Notices are posted and resolved under these sources, so the same constant has to be used on both
// sides or a notice would stay after its cause has gone.
constexpr std::string_view kSysproxySource = "sysproxy-core-recovery";
constexpr std::string_view kExternalSource = "tun-external-proxy";
constexpr std::string_view kTunHealthSource = "tun-health";
// Bits of the snapshot's Windows proxy flags. They are tested together as the mask 12, so either
// one is enough for detect_external_proxy.
constexpr std::uint32_t kAutoConfigUrlFlag = 4;
constexpr std::uint32_t kAutoDetectFlag = 8;

// Stops at 255 instead of wrapping to 0, which would make a long-lasting fault look like a new
// one.
void count_up(std::uint8_t& counter) {
  if (counter < 255) ++counter;
}

// Starting counts as alive, so a core that is still coming up is not taken for a dead one.
bool starting_or_running(const CoreState& state) {
  return state.phase == CoreState::Phase::Starting || state.phase == CoreState::Phase::Running;
}

// Reads the state anew for the checks under exit_lock, where the snapshot may be out of date.
CoreState fresh_core_state(AppState& state) {
  const auto manager = state.engine_manager_handle();
  return manager ? core_state(*manager) : CoreState{};
}

bool store_tun(AppState& state) { return state.store.lock()->handle.store.engine.tun_enable; }

std::string excerpt(std::string_view text) {
  // Counted in characters, not bytes: a cut never splits a UTF-8 sequence.
  std::size_t chars = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and give 0x80 under the mask 0xC0, so just the
  // first byte of a character is counted. A two-byte "é" counts once, and the cut falls before the
  // first byte of the character beyond the limit.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == kLogExcerptChars) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

// The log lives in the manager's runtime directory, so without a manager the line is dropped.
void log_decision(App& app, const std::string& line) {
  if (const auto manager = current_engine_manager(app)) log_core_decision(manager->runtime_dir, line);
}

void post_quiet_warning(App& app, std::string code, std::string_view source,
                        std::vector<NoticeAction> actions) {
  Notice notice = make_notice(NoticeKind::Warning, std::move(code), std::string(source));
  notice.duration = 0;
  notice.actions = std::move(actions);
  push_notice(app, std::move(notice));
}

}  // namespace

// Tries the addresses in order and succeeds at the first 204. When all fail, the text of the last
// failure is returned, and an empty list fails with the initial text. The timeout applies to each
// address, so an unreachable network can take that long for every entry.
Result<void, std::string> probe_connectivity(const std::vector<std::string>& urls) {
  std::string last = "no connectivity endpoint";
  for (const std::string& url : urls) {
    platform::HttpRequest request;
    request.method = "HEAD";
    request.url = url;
    request.total_timeout = kProbeTimeout;
    request.connect_timeout = kProbeTimeout;
    // A redirect is not followed: a login page answering in place of the endpoint must not lead to
    // a success somewhere else.
    request.max_redirects = 0;
    auto response = platform::http_send(request);
    if (!response) {
      last = url + ": " + std::string(platform::http_failure_kind_name(response.error().kind)) +
             ": " + response.error().detail;
      continue;
    }
    // Other success codes are refused as well, since a captive portal commonly answers 200 with a
    // page of its own.
    if (response->status == 204) return {};
    // Keeps the two kinds of answer apart in the log: 302 reads "unexpected status 302", 503 reads
    // "HTTP 503".
    last = url + (response->status < 400 ? ": unexpected status " : ": HTTP ") +
           std::to_string(response->status);
  }
  return unexpected(std::move(last));
}

// The first match wins, so "dns lookup timed out" is a timeout and not dns. In this monitor the
// class goes into the log line and decides nothing.
std::string_view classify_probe_failure(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The text is already in lower case, so the words searched for must be too.
  const auto has = [&lower](std::string_view word) {
    return lower.find(word) != std::string::npos;
  };
  if (has("timed out") || has("timeout")) return "timeout";
  if (has("refused")) return "refused";
  if (has("dns") || has("resolve") || has("lookup")) return "dns";
  return "other";
}

HealthMonitor::HealthMonitor(std::weak_ptr<App> app, HealthMonitorOptions options)
    : app_(std::move(app)), options_(std::move(options)) {
  // Equal to the present time, so no quiet period applies to the first check.
  quiet_until_ = options_.clock->monotonic();
  cycle_start_ = quiet_until_;
}

// False ends the loop and is returned only when the application is gone; a state not yet
// registered just skips the cycle. The shared pointer keeps the application alive until the cycle
// is over.
bool HealthMonitor::run_cycle() {
  const std::shared_ptr<App> app = app_.lock();
  if (!app) return false;
  cycle_start_ = options_.clock->monotonic();
  const auto state = app->state<AppState>();
  if (!state) return true;
  CycleView view;
  view.tun = store_tun(*state);
  if (const auto manager = state->engine_manager_handle()) {
    view.core = core_state(*manager);
    view.pid = running_core_pid(*manager);
  }
  // Failures belong to one process: if pid 100 failed once and pid 200 runs now, the count starts
  // again at 0. A core that disappears or appears also counts as a change.
  if (view.pid != previous_pid_) check_failures_ = 0;
  previous_pid_ = view.pid;
  if (view.tun) {
    check_tun(*app, view);
    return true;
  }
  // TUN is off from here on, so everything its checks have built up is cleared. Switching it on
  // again starts with no failures and a full allowance of restarts.
  clean_external_notice(*app);
  check_system_proxy(*app, view);
  check_failures_ = 0;
  disable_failure_reported_ = false;
  return true;
}

void HealthMonitor::clean_external_notice(App& app) {
  if (external_notice_posted_) resolve_notices_by_key(app, kExternalSource);
  external_notice_posted_ = false;
  restarts_ = 0;
  // Ends a quiet period left from an earlier restart, which would otherwise delay the first checks
  // after TUN is switched on again.
  quiet_until_ = cycle_start_;
}

void HealthMonitor::check_system_proxy(App& app, const CycleView& view) {
  const auto state = app.state<AppState>();
  // Only an unbroken run of dead cycles counts. An exit under way, no proxy port held by this
  // program, or a core starting or running sets the count back to 0.
  if (state->exit_state.load() != ExitState::Idle || view.tun || !state->sysproxy ||
      !state->sysproxy->current_port() || starting_or_running(view.core)) {
    dead_cycles_ = 0;
    return;
  }
  count_up(dead_cycles_);
  if (dead_cycles_ < kDeadCyclesBeforeGiveBack) return;
  {
    auto exit_guard = state->exit_lock.lock();
    // The user may have begun an exit, switched TUN on or started the core while this thread
    // waited for the mutex; giving the proxy back would then undo a working setup.
    if (state->exit_state.load() != ExitState::Idle || store_tun(*state) ||
        starting_or_running(fresh_core_state(*state))) {
      dead_cycles_ = 0;
      return;
    }
    auto restored = restore_system_proxy_locked(*state->sysproxy);
    if (restored) {
      log_decision(app, "sysproxy health: core dead " + std::to_string(kDeadCyclesBeforeGiveBack) +
                            " cycles; system proxy disabled (core=" +
                            core_state_debug_text(view.core) +
                            ", pid=" + (view.pid ? std::to_string(*view.pid) : "-") + ")");
      emit_current_sysproxy_status(app);
      refresh_tray(app);
      post_quiet_warning(app, "sysproxy.coreDead", kSysproxySource, {});
      resolve_notices_by_key(app, kSysproxySource);
    } else {
      std::fprintf(stderr, "sysproxy stale-off failed: %s\n", restored.error().c_str());
      log_decision(app, "sysproxy health: system proxy disable failed: " + excerpt(restored.error()));
      emit_current_sysproxy_status(app);
      push_notice(app, sysproxy_recovery_notice(restored.error()));
    }
  }
  // Cleared after success and failure alike, so a failed give-back is tried again after another
  // full run of dead cycles, not in every cycle.
  dead_cycles_ = 0;
}

// The caller must hold exit_lock and have checked that sysproxy exists, as it is dereferenced here
// without a test.
bool HealthMonitor::detect_external_proxy(App& app) {
  const auto state = app.state<AppState>();
  SysProxyManager& manager = *state->sysproxy;
  // While this program holds a port, the proxy found could be its own, so nothing is reported as
  // external.
  if (manager.exiting.load() || manager.current_port()) return false;
  auto operation = manager.operation_lock.lock();
  const auto names = proxy_service_names(*manager.settings);
  if (!names) return false;
  for (const std::string& name : *names) {
    const auto snapshot = read_windows_proxy_snapshot(*manager.settings, name);
    // A service that cannot be read is passed over; one unreadable entry does not hide a proxy set
    // on another.
    if (!snapshot) continue;
    if (snapshot->web || snapshot->secure || snapshot->socks) return true;
    if (snapshot->windows &&
        (snapshot->windows->flags & (kAutoConfigUrlFlag | kAutoDetectFlag)) != 0) {
      return true;
    }
  }
  return false;
}

// The order of the tests matters: a starting core or an exit clears the counts, a quiet period
// suspends checking, a core that is not running fails without a probe, and only then is the
// network tried.
void HealthMonitor::check_tun(App& app, const CycleView& view) {
  const auto state = app.state<AppState>();
  if (view.core.phase == CoreState::Phase::Starting ||
      state->exit_state.load() != ExitState::Idle) {
    check_failures_ = 0;
    dead_cycles_ = 0;
    disable_failure_reported_ = false;
    return;
  }
  // A core just restarted gets time to settle, and failures from before the restart do not carry
  // over.
  if (options_.clock->monotonic() < quiet_until_) {
    check_failures_ = 0;
    return;
  }
  if (view.core.phase != CoreState::Phase::Running) {
    failed_check(app, view,
                 text::format({"TUN core is not running: {}", "TUN 内核未运行：{}"},
                              {core_state_debug_text(view.core)}));
    return;
  }
  bool detected = false;
  {
    // Covers the look at the proxy settings alone. It is released before the probe, which may wait
    // for several timeouts and would block an exit meanwhile.
    auto exit_guard = state->exit_lock.lock();
    if (state->exit_state.load() == ExitState::Idle && store_tun(*state) && state->sysproxy) {
      detected = detect_external_proxy(app);
    }
  }
  // Acts on changes only: the notice is posted when an external proxy appears and resolved when it
  // goes, not repeated in each cycle.
  if (!detected && external_notice_posted_) {
    resolve_notices_by_key(app, kExternalSource);
    external_notice_posted_ = false;
  } else if (detected && !external_notice_posted_) {
    post_quiet_warning(app, "tun.externalProxy", kExternalSource,
                       {NoticeAction::Settings, NoticeAction::Diagnostics});
    external_notice_posted_ = true;
  }
  if (auto probed = probe_connectivity(options_.probe_urls); !probed) {
    failed_check(app, view, probed.error());
    return;
  }
  resolve_notices_by_key(app, kTunHealthSource);
  check_failures_ = 0;
  // One good check restores the full allowance, so kMaxTunRestarts limits restarts that follow one
  // another without a healthy check between them.
  restarts_ = 0;
  disable_failure_reported_ = false;
}

void HealthMonitor::failed_check(App& app, const CycleView& view, const std::string& text) {
  count_up(check_failures_);
  const std::string count =
      std::to_string(check_failures_) + "/" + std::to_string(kFailedChecksBeforeRecovery);
  std::fprintf(stderr, "tun health check failed (%s): %s\n", count.c_str(), text.c_str());
  log_decision(app, "tun health: probe failed (" + count + "): class=" +
                        std::string(classify_probe_failure(text)) + " " + excerpt(text));
  if (check_failures_ < kFailedChecksBeforeRecovery) return;
  // Reset before the recovery, so that whatever its outcome, the next one needs a full run of
  // failed checks again.
  check_failures_ = 0;
  recover_wedge(app, view);
}

// Tries the milder remedy first: restart the core and probe again, and switch TUN off if that is
// not possible or does not help. The work is done under exit_lock; notices follow after its
// release.
void HealthMonitor::recover_wedge(App& app, const CycleView& view) {
  const auto state = app.state<AppState>();
  // Failed is the starting value, so a recovery refused because of an exit reaches the default
  // branch with its error text.
  Recovery outcome = Recovery::Failed;
  std::string error;
  {
    auto exit_guard = state->exit_lock.lock();
    if (state->exit_state.load() != ExitState::Idle) {
      error = exit_refusal_text();
    } else {
      const auto manager = state->engine_manager_handle();
      const std::optional<std::uint32_t> pid =
          manager ? running_core_pid(*manager) : std::optional<std::uint32_t>();
      // If TUN was switched off, or the core was replaced or changed state since the snapshot, the
      // failures no longer describe what runs now, and the recovery ends without a notice.
      if (!store_tun(*state) || pid != view.pid || fresh_core_state(*state) != view.core) return;
      // Stays set until the store(false) at the end of this block. There is no return in between,
      // and one added there would have to clear it.
      state->change_in_progress.store(true);
      state->config_revision.fetch_add(1);
      // A core that is not running is not restarted here, nor is one whose allowance is used up;
      // both go straight to switching TUN off.
      if (restarts_ < kMaxTunRestarts && view.core.phase == CoreState::Phase::Running) {
        // Without a manager there is nothing to stop, and the chain begins as a success. A core
        // that would not stop ends the chain, so no second one is started beside it.
        Result<void, std::string> restarted =
            manager && !stop_core_locked(*manager)
                ? Result<void, std::string>(unexpected(
                      text::pick({"Could not stop TUN core", "无法停止 TUN 内核"})))
                : Result<void, std::string>();
        if (restarted) restarted = start_tun_core_and_wait(app, true);
        // A started core is not proof enough: the restart counts as a recovery only if the network
        // can be reached through it.
        if (restarted) restarted = probe_connectivity(options_.probe_urls);
        if (restarted) {
          outcome = Recovery::Restored;
        } else {
          std::fprintf(stderr, "tun health: restart failed; disabling TUN: %s\n",
                       restarted.error().c_str());
        }
      }
      if (outcome != Recovery::Restored) {
        auto disabled = set_tun_enabled(app, false, false);
        // Refreshed whether or not the switch worked, since a failed restart may already have
        // changed the core.
        refresh_core_status(app, *state);
        if (disabled) {
          outcome = Recovery::Disabled;
        } else {
          error = disabled.error();
        }
      }
      state->change_in_progress.store(false);
    }
  }
  switch (outcome) {
    case Recovery::Restored:
      // Counted from the end of the restart and its probe, not from the start of the cycle, so
      // slow restarts do not shorten it.
      quiet_until_ = options_.clock->monotonic() + kQuietAfterRestart;
      count_up(restarts_);
      post_quiet_warning(app, "tun.wedgeRecovered", kTunHealthSource, {NoticeAction::Diagnostics});
      disable_failure_reported_ = false;
      break;
    case Recovery::Disabled:
      refresh_takeover_status(app);
      post_quiet_warning(app, "tun.disabled", kTunHealthSource, {NoticeAction::Diagnostics});
      disable_failure_reported_ = false;
      break;
    default:
      std::fprintf(stderr, "tun health recovery failed: %s\n", error.c_str());
      refresh_takeover_status(app);
      // A switch-off that keeps failing is reported once. The flag is cleared by a healthy check,
      // a successful recovery, a starting core, an exit or TUN being off, and a later failure is
      // then shown again.
      if (!disable_failure_reported_) {
        report_tun_switch_result(app, *state, std::string(kTunHealthSource), "tun.disableFailed",
                                 unexpected(error));
        disable_failure_reported_ = true;
      }
      break;
  }
}

// The period runs from start to start: a cycle that took two seconds is followed by a sleep two
// seconds shorter than the period, and one longer than the period by no sleep at all.
void health_monitor_loop(std::weak_ptr<App> app, HealthMonitorOptions options) {
  HealthMonitor monitor(std::move(app), options);
  while (true) {
    const auto started = options.clock->monotonic();
    if (!monitor.run_cycle()) return;
    const auto spent = options.clock->monotonic() - started;
    if (spent < kHealthCyclePeriod) std::this_thread::sleep_for(kHealthCyclePeriod - spent);
  }
}

void start_health_monitor(App& app) {
  // The thread holds a weak pointer, so it does not keep the application alive; the loop ends at
  // the first cycle that finds it gone.
  spawn_thread("health-monitor", [weak = std::weak_ptr<App>(app.handle())] {
    // What an earlier run left (a core to take over, a TUN flag to clear) is settled first, so
    // that the first check does not act on it.
    if (const auto held = weak.lock()) wait_for_adoption_decision(*held);
    health_monitor_loop(weak, HealthMonitorOptions{});
  }).detach();
}

}  // namespace korvalen::desktop
