/*
 * Repeats a failed proxy give-back at the request of a notice. retry_sysproxy_recovery first
 * passes a chain of refusals (exit state, notice, source, TUN flag, core phase), and
 * run_sysproxy_recovery then does the work under operation_lock. The exit lock is held from the
 * first check to the end, so it is taken before operation_lock. Both outcomes refresh the status
 * and the tray before the notice is resolved or a new one is pushed.
 */
#include "sysproxy/recovery_retry.h"

#include <algorithm>
#include <filesystem>

#include "app/app_state.h"
#include "engine/core_status_callback.h"
#include "engine/engine_manager.h"
#include "korvalen/text/bilingual.h"
#include "notifications/notice_store.h"
#include "notifications/notification_actions.h"
#include "sysproxy/recovery_journal.h"
#include "sysproxy/sysproxy_manager.h"
#include "sysproxy/tun_services.h"

namespace korvalen::desktop {

Result<RecoverySource, std::string> classify_recovery_source(std::string_view source) {
  if (source == "sysproxy-core-recovery") return RecoverySource::Plain;
  if (source == "tray-tun" || source == "tun-switch" || source == "tun-health") {
    return RecoverySource::TunRelated;
  }
  return unexpected(text::pick({"This notification does not support retrying system proxy recovery",
                                "该通知不支持重试系统代理恢复"}));
}

Result<void, std::string> run_sysproxy_recovery(App& app, SysProxyManager& manager,
                                                bool core_running, bool tun_related) {
  auto operation = manager.operation_lock.lock();
  if (!core_running) {
    // The journal goes first; if it fails, the function returns here and the settings parked for
    // TUN are not touched.
    KV_TRY_VOID(restore_system_proxy_from_journal(manager));
    if (tun_related) KV_TRY_VOID(restore_tun_suspended_proxy(app, manager));
    return {};
  }
  std::error_code error;
  // An error while looking counts as "present", so an unreadable path leads to a restore attempt
  // that can report it, not to a silent success.
  const bool journal = std::filesystem::exists(manager.tun_journal_path(), error) || error;
  if (!journal) return {};
  if (manager.current_port()) {
    return unexpected(text::pick(
        {"System proxy is currently in use; disable it before restoring pre-TUN settings",
         "系统代理正在使用，请先关闭系统代理再恢复 TUN 前的设置"}));
  }
  return restore_pre_tun_proxy(app, manager);
}

Result<void, std::string> retry_sysproxy_recovery(App& app, const std::optional<std::string>& id) {
  const auto state = app.state<AppState>();
  const auto notifications = app.state<Notifications>();
  if (!state || !notifications || !state->sysproxy) {
    return unexpected(std::string("state AppState is not registered yet"));
  }
  // Held until return, so an exit clean-up, which runs under the same mutex, cannot give back the
  // proxy at the same time.
  auto exit_guard = state->exit_lock.lock();
  if (state->exit_state.load() != ExitState::Idle) return unexpected(exit_refusal_text());
  std::string source;
  {
    const auto inactive = [] {
      return unexpected(text::pick(
          {"System proxy recovery notification is no longer active", "系统代理恢复通知已失效"}));
    };
    // The store stays locked for this block alone; the source is copied out because `found` points
    // into the records and must not be used after the unlock.
    auto store = notifications->store.lock();
    const Notice* found = nullptr;
    for (const Notice& record : store->records) {
      // A missing id matches no record and ends as an inactive notice.
      if (id && record.id == *id) {
        found = &record;
        break;
      }
    }
    if (!found || (found->kind != NoticeKind::Warning && found->kind != NoticeKind::Error) ||
        found->resolved_at) {
      return inactive();
    }
    if (std::find(found->actions.begin(), found->actions.end(), NoticeAction::RetrySystemProxy) ==
        found->actions.end()) {
      return unexpected(
          text::pick({"This notification does not support retrying system proxy recovery",
                      "该通知不支持重试系统代理恢复"}));
    }
    source = found->source;
  }
  const RecoverySource kind = KV_TRY(classify_recovery_source(source));
  if (state->store.lock()->handle.store.engine.tun_enable) {
    return unexpected(text::pick({"TUN is active; turn off TUN before restoring system proxy",
                                  "TUN 正在使用，请先关闭 TUN 再恢复系统代理"}));
  }
  const auto manager = state->engine_manager_handle();
  // Without an engine manager the core counts as stopped, which selects the journal path.
  const CoreState::Phase phase = manager ? core_state(*manager).phase : CoreState::Phase::Stopped;
  if (phase == CoreState::Phase::Starting) {
    return unexpected(
        text::pick({"Core is starting; try again shortly", "内核正在启动，请稍后重试"}));
  }
  const bool running = phase == CoreState::Phase::Running;
  // With a running core a plain source has nothing to give back: the notice is resolved and the
  // proxy settings stay as they are.
  if (running && kind == RecoverySource::Plain) {
    resolve_notices_by_key(app, source);
    return {};
  }
  auto recovered =
      run_sysproxy_recovery(app, *state->sysproxy, running, kind == RecoverySource::TunRelated);
  // Sent on failure too, since a give-back may have changed something before it failed.
  emit_current_sysproxy_status(app);
  refresh_tray_hook(app);
  if (recovered) {
    resolve_notices_by_key(app, source);
    return {};
  }
  // The new notice keeps the old source, so pressing its retry button is classified the same way
  // again.
  Notice notice = make_notice(NoticeKind::Error, "sysproxy.restoreFailed", source);
  notice.details = recovered.error();
  notice.actions = {NoticeAction::RetrySystemProxy, NoticeAction::Diagnostics};
  push_notice(app, std::move(notice));
  return recovered;
}

void register_sysproxy_recovery_retry(App& app) {
  register_notice_action(app, NoticeAction::RetrySystemProxy, &retry_sysproxy_recovery);
}

}  // namespace korvalen::desktop
