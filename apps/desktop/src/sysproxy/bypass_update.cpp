/*
 * Replaces the proxy bypass list under the operation lock. With a port enabled, it snapshots the
 * services still showing that port's proxy, rewrites them with the new entries and restores the
 * snapshots if a step of the rewrite fails. The stored list is assigned last, so an error return
 * leaves it unchanged; with no port enabled, that assignment is the only change.
 */
#include "sysproxy/bypass_update.h"

#include "korvalen/text/bilingual.h"
#include "sysproxy/apply_proxy.h"
#include "sysproxy/recovery_journal.h"
#include "sysproxy/takeover.h"

namespace korvalen::desktop {

ProxyResult apply_proxy_bypass(SysProxyManager& manager, const std::vector<std::string>& entries) {
  auto operation = manager.operation_lock.lock();
  KV_TRY_VOID(ensure_not_exiting(manager));
  const std::optional<std::uint16_t> port = manager.current_port();
  if (port) {
    platform::ProxySettings& settings = *manager.settings;
    const std::vector<std::string> names = KV_TRY(proxy_service_names(settings));
    std::vector<std::string> kept;
    SnapshotMap captured;
    for (const std::string& name : names) {
      ServiceSnapshot snapshot = KV_TRY(read_windows_proxy_snapshot(settings, name));
      if (!is_own_proxy_snapshot(snapshot, *port)) continue;
      kept.push_back(name);
      captured[name] = std::move(snapshot);
    }
    ProxyResult applied;
    for (const std::string& name : kept) {
      if (auto done = apply_and_verify_system_proxy(settings, name, *port, entries); !done) {
        applied = unexpected(name + ": " + done.error());
        break;
      }
    }
    // Checked again after the writes, so that a refusal here is rolled back like a failed write.
    if (applied && !kept.empty()) applied = ensure_not_exiting(manager);
    if (!applied) {
      std::string suffix;
      // Covers every captured service, including those the loop had not reached.
      if (auto restored = restore_proxy_snapshots(settings, captured); !restored) {
        suffix =
            text::format({"; rollback incomplete: {}", "；回滚未完成：{}"}, {restored.error()});
      }
      return unexpected(text::format(
          {"Failed to update system proxy bypass list: {}{}", "更新系统代理绕过列表失败：{}{}"},
          {applied.error(), suffix}));
    }
  }
  *manager.bypass_list.lock() = entries;
  return {};
}

}  // namespace korvalen::desktop
