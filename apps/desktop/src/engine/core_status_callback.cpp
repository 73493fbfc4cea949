/*
 * Turns each reported change of the core's state into an event, a restart of the streams, notices
 * and moves of the system proxy. A crash that is still current gives the proxy back at once and
 * then takes one of two ways: the first configuration parse error starts a safe-mode thread, and
 * other crashes leave a flag in AppState. The next report of a running core trades that flag for a
 * thread that takes the proxy again. Both threads start late, so they take exit_lock and check
 * that their reason still holds before they change anything.
 */
#include "engine/core_status_callback.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "app/app_state.h"
#include "engine/engine_threads.h"
#include "engine/ensure_core_running.h"
#include "korvalen/text/bilingual.h"
#include "notifications/notice_store.h"

namespace korvalen::desktop {
namespace {

constexpr std::string_view kParseErrorMarker = "Parse config error";
// The crash, failed-start and recovery notices share this key, because has_open_failure_notice
// looks for earlier failures by it.
constexpr const char* kFailureSource = "core-failure";
// Shared by the failed-restore and failed-retake notices, so a later success of either operation
// resolves both.
constexpr const char* kProxyRecoverySource = "sysproxy-core-recovery";
constexpr const char* kDownloadSource = "core-download";
// 100 checks, 200 ms apart, give the restarted core about 20 seconds.
constexpr int kRunningChecks = 100;
constexpr auto kRunningCheckInterval = std::chrono::milliseconds(200);

std::shared_ptr<CoreStatusHooks> hooks_of(App& app) { return app.state<CoreStatusHooks>(); }

// The kind is checked as well as the source: the recovery notice carries the same source and must
// not count as a failure.
bool has_open_failure_notice(App& app) {
  const auto notifications = app.state<Notifications>();
  if (!notifications) return false;
  const auto store = notifications->store.lock();
  for (const Notice& notice : store->records) {
    if (notice.operation_id == kFailureSource &&
        (notice.kind == NoticeKind::Warning || notice.kind == NoticeKind::Error) &&
        !notice.resolved_at) {
      return true;
    }
  }
  return false;
}

// None stands for both a missing hook and a proxy that is off, so callers need no separate case.
std::optional<std::uint16_t> system_proxy_port(App& app, const CoreStatusHooks* hooks) {
  if (!hooks || !hooks->system_proxy_port) return std::nullopt;
  return hooks->system_proxy_port(app);
}

// A failed start is no crash: its notice says so, and its reason is the notice's own line, not
// only its details (nothing else on screen says why the core is not there).
void notify_failure(App& app, const CoreState& state) {
  if (!state.start_failed) {
    push_result_notice(app, "core.crashed", kFailureSource, unexpected(state.message));
    return;
  }
  Notice notice = make_notice(NoticeKind::Error, "core.startFailed", kFailureSource);
  notice.description = state.message;
  notice.details = state.message;
  notice.actions = {NoticeAction::Diagnostics};
  push_notice(app, std::move(notice));
}

// The crash part of the callback once it is known to be current: notice, proxy recovery and
// the safe-mode decision.
void handle_crash(App& app, const CoreState& state, const std::shared_ptr<AppState>& app_state) {
  notify_failure(app, state);
  if (!app_state) return;
  const auto hooks = hooks_of(app);
  // Read before the restore, which changes the answer; the safe-mode thread needs the value from
  // before the crash was handled.
  const bool proxy_on = system_proxy_port(app, hooks.get()).has_value();
  bool given_back = false;
  // proxy_on can be true only when hooks exists, so hooks is not checked again in this block.
  if (proxy_on) {
    auto restored = hooks->restore_system_proxy ? hooks->restore_system_proxy(app)
                                                : Result<void, std::string>();
    if (!restored) {
      std::fprintf(stderr, "core crash system proxy recovery failed: %s\n",
                   restored.error().c_str());
      push_notice(app, sysproxy_recovery_notice(restored.error()));
    } else {
      resolve_notices_by_key(app, kProxyRecoverySource);
      given_back = true;
    }
    if (hooks->emit_sysproxy_status) hooks->emit_sysproxy_status(app);
    if (hooks->refresh_tray) hooks->refresh_tray(app);
  }
  bool expected = false;
  // The order of the two tests matters: the exchange runs only for a parse error, so an ordinary
  // crash does not use up safe mode. The first parse error turns safe_mode from false to true and
  // goes on to the restart; a second one finds it true and is handled like any other crash.
  if (state.message.find(kParseErrorMarker) == std::string::npos ||
      !app_state->safe_mode.compare_exchange_strong(expected, true)) {
    // The restarted core (the child watch's or the user's next start) takes the proxy again.
    if (given_back) app_state->proxy_lost_to_crash.store(true);
    return;
  }
  // The safe-mode restart re-applies the proxy itself.
  if (const auto manager = app_state->engine_manager_handle()) {
    manager->state.lock()->auto_restart_suppressed = true;
  }
  (void)start_engine_thread("core-safe-mode", [app = app.handle(), state, proxy_on] {
    safe_mode_restart(app, state, proxy_on);
  });
}

std::optional<std::string> running_core_refusal(AppState& state) {
  const auto manager = state.engine_manager_handle();
  if (manager && manager->core_state().phase == CoreState::Phase::Running) return std::nullopt;
  return text::pick({"Core is not running", "内核未运行"});
}

}  // namespace

std::shared_ptr<const StatusListener> make_core_status_listener(const std::shared_ptr<App>& app) {
  return std::make_shared<const StatusListener>(
      [weak = std::weak_ptr<App>(app)](const CoreState& state) {
        if (const std::shared_ptr<App> live = weak.lock()) on_core_status_change(*live, state);
      });
}

void on_core_status_change(App& app, const CoreState& state) {
  const auto app_state = app.state<AppState>();
  if (state.phase == CoreState::Phase::Crashed && app_state) {
    const auto manager = app_state->engine_manager_handle();
    // The whole state is compared, not just the phase: a crash report that a newer state has
    // overtaken ends here, before any event, notice or proxy change.
    if (!manager || manager->core_state() != state) return;
    if (app_state->change_in_progress.load()) return;
  }
  (void)emit_core_status(app, state);
  const auto hooks = hooks_of(app);
  if (hooks && hooks->restart_streams) hooks->restart_streams(app);
  switch (state.phase) {
    case CoreState::Phase::Running:
      // A core that runs is installed, whatever an earlier download attempt reported.
      resolve_notices_by_key(app, kDownloadSource);
      // Without an open failure, a start stays silent.
      if (has_open_failure_notice(app)) {
        push_notice(app, make_notice(NoticeKind::Success, "core.recovered", kFailureSource));
      }
      // The exchange reads and clears the flag in one step, so one crash leads to one retake even
      // if Running is reported twice.
      if (app_state && app_state->proxy_lost_to_crash.exchange(false)) {
        (void)start_engine_thread("core-proxy-retake", [handle = app.handle()] {
          retake_system_proxy_after_crash(handle);
        });
      }
      return;
    case CoreState::Phase::Stopped:
    case CoreState::Phase::Starting:
      return;
    case CoreState::Phase::Crashed:
      // On the way out the exit flow gives the proxy back and stops the core anyway; a core that
      // ended then (the session's end signals every process of the session) crashed for nobody.
      if (app_state && app_state->exit_state.load() != ExitState::Idle) return;
      handle_crash(app, state, app_state);
      return;
  }
}

void safe_mode_restart(std::shared_ptr<App> handle, CoreState crashed, bool proxy_was_on) {
  App& app = *handle;
  const auto app_state = app.state<AppState>();
  if (!app_state) return;
  std::uint16_t mixed_port = 0;
  bool tun = false;
  {
    auto exit_guard = app_state->exit_lock.lock();
    const auto manager = app_state->engine_manager_handle();
    // If the core has moved on since the crash, for instance because the user started it, the
    // overrides stay as they are.
    if (!manager || manager->core_state() != crashed) return;
    {
      auto loaded = app_state->store.lock();
      for (store::OverrideDef& override_def : loaded->handle.store.overrides) {
        override_def.enabled = false;
      }
      (void)store::save_store(loaded->handle);
    }
    {
      auto loaded = app_state->store.lock();
      mixed_port = loaded->handle.store.engine.mixed_port;
      tun = loaded->handle.store.engine.tun_enable;
    }
    (void)start_core_if_needed(app);
  }
  const auto hooks = hooks_of(app);
  // The wait runs after exit_lock is released, so it does not hold up others for 20 seconds. The
  // manager is fetched anew for each check. If the core never reaches Running, the proxy is left
  // alone and the notice still appears.
  if (proxy_was_on) {
    for (int check = 0; check < kRunningChecks; ++check) {
      const auto manager = app_state->engine_manager_handle();
      if (manager && manager->core_state().phase == CoreState::Phase::Running) {
        if (hooks && hooks->enable_system_proxy)
          (void)hooks->enable_system_proxy(app, mixed_port, tun);
        if (hooks && hooks->emit_sysproxy_status) hooks->emit_sysproxy_status(app);
        break;
      }
      std::this_thread::sleep_for(kRunningCheckInterval);
    }
  }
  Notice notice = make_notice(NoticeKind::Warning, "core.safeMode", "core-safe-mode");
  notice.actions = {NoticeAction::Profiles};
  push_notice(app, std::move(notice));
  if (hooks && hooks->refresh_tray) hooks->refresh_tray(app);
}

void retake_system_proxy_after_crash(std::shared_ptr<App> handle) {
  App& app = *handle;
  const auto state = app.state<AppState>();
  const auto hooks = hooks_of(app);
  if (!state || !hooks || !hooks->enable_system_proxy) return;
  Result<void, std::string> outcome;
  {
    auto exit_guard = state->exit_lock.lock();
    // Checked under the lock, since the exit may have begun after this thread was started.
    if (state->exit_state.load() != ExitState::Idle) return;
    // The user switched it on meanwhile.
    if (system_proxy_port(app, hooks.get())) return;
    if (running_core_refusal(*state)) {
      // Down again before the takeover: the next run takes the proxy.
      state->proxy_lost_to_crash.store(true);
      return;
    }
    // Copies the settings, so the store lock is released before the hook runs.
    const store::EngineConfig engine = state->store.lock()->handle.store.engine;
    outcome = hooks->enable_system_proxy(app, engine.mixed_port, engine.tun_enable);
  }
  if (outcome) {
    resolve_notices_by_key(app, kProxyRecoverySource);
  } else {
    std::fprintf(stderr, "system proxy takeover after core recovery failed: %s\n",
                 outcome.error().c_str());
    Notice notice = make_notice(NoticeKind::Error, "sysproxy.retakeFailed", kProxyRecoverySource);
    notice.details = outcome.error();
    notice.actions = {NoticeAction::Diagnostics};
    push_notice(app, std::move(notice));
  }
  // Sent after a failure too, so that the display follows the real outcome.
  if (hooks->emit_sysproxy_status) hooks->emit_sysproxy_status(app);
  if (hooks->refresh_tray) hooks->refresh_tray(app);
}

// Offers a retry, which the failed-retake notice does not.
Notice sysproxy_recovery_notice(const std::string& error) {
  Notice notice = make_notice(NoticeKind::Error, "sysproxy.restoreFailed", kProxyRecoverySource);
  notice.details = error;
  notice.actions = {NoticeAction::RetrySystemProxy, NoticeAction::Diagnostics};
  return notice;
}

void refresh_tray_hook(App& app) {
  const auto hooks = app.state<CoreStatusHooks>();
  if (hooks && hooks->refresh_tray) hooks->refresh_tray(app);
}

}  // namespace korvalen::desktop
