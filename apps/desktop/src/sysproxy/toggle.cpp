/*
 * Flips the system proxy and chooses the notice that reports the outcome. A toggle first brings
 * the core up without holding a lock, then takes the exit lock and decides afresh from the
 * manager's current port and the stored settings. Switching on checks the core both before and
 * after the takeover, and gives the proxy back if the core stopped in between. The exit lock is
 * taken before the system-proxy manager's operation lock, which the TUN-aware switch-off acquires
 * itself.
 */
#include "sysproxy/toggle.h"

#include "app/app_state.h"
#include "engine/engine_manager.h"
#include "engine/ensure_core_running.h"
#include "korvalen/text/bilingual.h"
#include "notifications/notice_store.h"
#include "sysproxy/recovery_journal.h"
#include "sysproxy/takeover.h"
#include "sysproxy/tun_suspension.h"

namespace korvalen::desktop {
namespace {

constexpr text::Bilingual kPreparingToExit = {
    "Application is preparing to exit; retry after canceling exit",
    "应用正在准备退出，请在退出取消后重试"};
constexpr text::Bilingual kCoreMissing = {
    "Core \"{}\" is not installed; download it in Settings before starting",
    "内核「{}」未安装 — 到设置页下载对应内核后再启动"};

bool core_running(AppState& state) {
  const auto manager = state.engine_manager_handle();
  return manager && manager->core_state().phase == CoreState::Phase::Running;
}

Result<void, std::string> bring_core_up(App& app, AppState& state) {
  if (core_running(state)) return {};
  if (auto started = start_core_if_needed(app); !started) {
    return unexpected(std::move(started).error().message);
  }
  return wait_core_running(app);
}

// With TUN on, the switch-off parks the pre-takeover settings for the end of TUN capture.
Result<void, std::string> give_back(SysProxyManager& manager, bool tun) {
  // The TUN-aware branch locks the manager's operation lock itself, so callers must not already
  // hold it.
  return tun ? disable_system_proxy_tun_aware(manager) : restore_system_proxy_locked(manager);
}

Result<void, std::string> switch_on(AppState& state, std::uint16_t port, bool tun) {
  SysProxyManager& manager = *state.sysproxy;
  // Checked again although toggle_system_proxy may just have waited for the core: it can stop
  // while the exit lock is awaited, and that wait is skipped when a port was set at first.
  if (!core_running(state)) {
    return unexpected(text::pick(
        {"Core is not running; cannot enable system proxy", "内核未运行，无法开启系统代理"}));
  }
  KV_TRY_VOID(tun ? enable_system_proxy_tun_aware(manager, port)
                  : enable_system_proxy(manager, port));
  if (core_running(state)) return {};
  // Both ways out from here are errors, even after a successful restore, because the proxy did not
  // end up on.
  if (auto restored = give_back(manager, tun); !restored) {
    return unexpected(text::format(
        {"Core stopped while the system proxy was being enabled; failed to restore system "
         "proxy: {}",
         "开启系统代理期间内核已停止；代理恢复失败：{}"},
        {restored.error()}));
  }
  return unexpected(
      text::pick({"Core stopped while the system proxy was being enabled; system "
                  "proxy restored",
                  "开启系统代理期间内核已停止，系统代理已恢复"}));
}

}  // namespace

Result<void, std::string> toggle_system_proxy(App& app) {
  const auto state = app.state<AppState>();
  if (!state || !state->sysproxy)
    return unexpected(std::string("state AppState is not registered yet"));
  if (state->exit_state.load() != ExitState::Idle) return unexpected(text::pick(kPreparingToExit));
  // The user's own choice replaces the takeover a crash interrupted.
  state->proxy_lost_to_crash.store(false);
  if (!state->sysproxy->current_port()) KV_TRY_VOID(bring_core_up(app, *state));
  auto exit_guard = state->exit_lock.lock();
  // The exit may have begun while the core was starting, so the state is checked again now that
  // the lock is held.
  if (state->exit_state.load() != ExitState::Idle) return unexpected(text::pick(kPreparingToExit));
  // Only this reading decides the direction; if a port was set during the wait, the call switches
  // off.
  const bool enabled = state->sysproxy->current_port().has_value();
  std::uint16_t mixed_port = 0;
  bool tun = false;
  {
    // The store lock covers just the copying of two values and is released before the proxy is
    // switched.
    auto loaded = state->store.lock();
    mixed_port = loaded->handle.store.engine.mixed_port;
    tun = loaded->handle.store.engine.tun_enable;
  }
  if (!enabled) {
    KV_TRY_VOID(switch_on(*state, mixed_port, tun));
    // On again: a notice that the proxy stayed off after a crash is over.
    resolve_notices_by_key(app, "sysproxy-core-recovery");
    return {};
  }
  return give_back(*state->sysproxy, tun);
}

void push_sysproxy_toggle_notice(App& app, std::string_view source,
                                 const Result<void, std::string>& outcome) {
  if (!outcome) {
    const std::string& error = outcome.error();
    // The whole formatted text has to match, engine name included; an error worded differently
    // gets the ordinary outcome notice.
    if (error == text::format(kCoreMissing, {"mihomo"}) ||
        error == text::format(kCoreMissing, {"sing-box"})) {
      Notice notice = make_notice(NoticeKind::Error, "core.missing", std::string(source));
      notice.details = error;
      notice.actions = {NoticeAction::Settings};
      push_notice(app, std::move(notice));
      return;
    }
  }
  push_result_notice(app, "tray.proxy", std::string(source), outcome);
}

}  // namespace korvalen::desktop
