/*
 * Points the network services at the core's port and puts them back when a step fails. Both
 * takeovers read the current settings, write the journal, apply, check the exiting flag and set
 * the enabled port last. Two snapshots matter: `before` serves the immediate rollback, while the
 * journaled one serves the later give-back. They are equal in the plain takeover but can differ in
 * the TUN-aware one, where the settings found may be those that TUN capture left.
 */
#include "sysproxy/takeover.h"

#include <algorithm>

#include "korvalen/platform/files.h"
#include "korvalen/text/bilingual.h"
#include "sysproxy/apply_proxy.h"
#include "sysproxy/recovery_journal.h"
#include "sysproxy/tun_journal.h"

namespace korvalen::desktop {
namespace {

constexpr std::uint32_t kNotDirect =
    platform::kProxyFlagProxy | platform::kProxyFlagAutoUrl | platform::kProxyFlagAutoDetect;

std::string exiting_text() {
  return text::pick(
      {"Application is exiting; system proxy not enabled", "应用正在退出，未开启系统代理"});
}

bool is_direct(const ServiceSnapshot& snapshot) {
  if (snapshot.web || snapshot.secure || snapshot.socks) return false;
  // A snapshot without a Windows part passes, and so does one whose flags hold none of the three
  // bits in kNotDirect.
  return !snapshot.windows || !(snapshot.windows->flags & kNotDirect);
}

Result<SnapshotMap, std::string> read_before_map(platform::ProxySettings& settings,
                                                 const std::vector<std::string>& names,
                                                 bool require_direct) {
  SnapshotMap before;
  for (const std::string& name : names) {
    // Nothing has been changed at this point, so a failure on any service can simply return.
    ServiceSnapshot snapshot = KV_TRY(read_windows_proxy_snapshot(settings, name));
    if (require_direct && !is_direct(snapshot)) {
      return unexpected(text::pick(
          {"Proxy settings changed; please diagnose again", "代理设置已变化，请重新诊断"}));
    }
    before[name] = std::move(snapshot);
  }
  return before;
}

// Apply, then the exiting flag, then `last` (the TUN-aware takeover's journal removal).
template <typename Last>
ProxyResult apply_all(SysProxyManager& manager, const std::vector<std::string>& names,
                      std::uint16_t port, Last&& last) {
  KV_TRY_VOID(apply_proxy_to_services(*manager.settings, names, port, manager.copy_bypass_list()));
  // restore_takeover_for_exit can raise the flag while this takeover holds operation_lock; failing
  // here makes the caller roll back what was just applied.
  KV_TRY_VOID(ensure_not_exiting(manager));
  return last();
}

}  // namespace

std::vector<std::string> unique_service_names(const std::vector<std::string>& names) {
  std::vector<std::string> unique;
  for (const std::string& name : names) {
    // The first occurrence keeps its place: A, B, A becomes A, B.
    if (std::find(unique.begin(), unique.end(), name) == unique.end()) unique.push_back(name);
  }
  return unique;
}

ProxyResult apply_proxy_to_services(platform::ProxySettings& settings,
                                    const std::vector<std::string>& names, std::uint16_t port,
                                    const std::vector<std::string>& bypass) {
  for (const std::string& name : names) {
    if (auto applied = apply_and_verify_system_proxy(settings, name, port, bypass); !applied) {
      // Services handled before the failing one keep the new settings until the caller rolls them
      // back.
      return unexpected(name + ": " + applied.error());
    }
  }
  return {};
}

ProxyResult ensure_not_exiting(const SysProxyManager& manager) {
  if (manager.exiting.load()) return unexpected(exiting_text());
  return {};
}

ProxyResult remove_tun_journal(const std::filesystem::path& path) {
  if (auto removed = platform::remove_file(path); !removed) {
    return unexpected(text::format(
        {"Failed to clean up TUN proxy recovery journal: {}", "清理 TUN 代理恢复日志失败：{}"},
        {removed.error().to_string()}));
  }
  return {};
}

ProxyResult enable_system_proxy(SysProxyManager& manager, std::uint16_t port) {
  auto operation = manager.operation_lock.lock();
  // Checked under the lock, because an exit may have begun while this call was waiting for it.
  KV_TRY_VOID(ensure_not_exiting(manager));
  return enable_system_proxy_with_journal(manager, port, false);
}

ProxyResult enable_system_proxy_with_journal(SysProxyManager& manager, std::uint16_t port,
                                             bool require_direct) {
  platform::ProxySettings& settings = *manager.settings;
  // An earlier takeover is given back first, so the new journal records the settings from before
  // it; its file stays until the new journal is written over it.
  if (platform::examine_path(manager.journal_path)) {
    // If this give-back fails the takeover ends here, with no new journal written.
    KV_TRY_VOID(restore_system_proxy_from_journal(manager, /*keep_journal=*/true));
  }
  const std::vector<std::string> names =
      unique_service_names(KV_TRY(proxy_service_names(settings)));
  // Must follow the give-back above; otherwise the snapshot would record this program's own proxy
  // as the setting to return to.
  const SnapshotMap before = KV_TRY(read_before_map(settings, names, require_direct));
  // Written before the first change, so that a process killed halfway leaves a file from which the
  // next start can restore.
  KV_TRY_VOID(write_proxy_journal(manager, port, before));
  auto applied = apply_all(manager, names, port, [] { return ProxyResult(); });
  if (applied) {
    manager.set_enabled_port(port);
    return {};
  }
  std::string failure = std::move(applied).error();
  // On an incomplete rollback the function returns before the removal below, which keeps the
  // journal for a later attempt.
  if (auto rolled_back = restore_proxy_snapshots(settings, before); !rolled_back) {
    return unexpected(text::format({"{}; rollback incomplete: {}", "{}；回滚未完成：{}"},
                                   {failure, rolled_back.error()}));
  }
  // After a full rollback the journal has to go, or the next start would find it and give back a
  // takeover that never held. A failed removal is therefore reported as an incomplete rollback
  // too.
  if (auto removed = platform::remove_file(manager.journal_path); !removed) {
    const std::string cleanup =
        text::format({"Failed to clean up recovery journal: {}", "清理恢复日志失败: {}"},
                     {removed.error().to_string()});
    return unexpected(
        text::format({"{}; rollback incomplete: {}", "{}；回滚未完成：{}"}, {failure, cleanup}));
  }
  return unexpected(std::move(failure));
}

ProxyResult enable_system_proxy_tun_aware(SysProxyManager& manager, std::uint16_t port) {
  auto operation = manager.operation_lock.lock();
  KV_TRY_VOID(ensure_not_exiting(manager));
  const std::filesystem::path tun_path = manager.tun_journal_path();
  auto tun_bytes = platform::read_file(tun_path);
  // Only a file that is really absent leads to the plain takeover; any other read error is refused
  // below, so a suspended proxy is not overlooked.
  if (!tun_bytes && tun_bytes.error().kind() == platform::IoErrorKind::NotFound) {
    return enable_system_proxy_with_journal(manager, port, false);
  }
  if (!tun_bytes) {
    return unexpected(text::format(
        {"Failed to read TUN proxy recovery journal: {}", "读取 TUN 代理恢复日志失败：{}"},
        {tun_bytes.error().to_string()}));
  }
  // Writing the new journal would overwrite this file and lose the settings it records.
  if (platform::examine_path(manager.journal_path)) {
    return unexpected(text::pick(
        {"System proxy recovery journal already exists; cannot take over proxy suspended by TUN",
         "系统代理恢复日志已存在，无法接管 TUN 暂停的代理"}));
  }
  auto record = parse_suspended_sysproxy(*tun_bytes);
  if (!record) return unexpected("read TUN proxy journal: " + record.error().to_string());
  SnapshotMap give_back = record->snapshot;
  // An enabled port means that the suspended proxy was this program's own, so the record's
  // snapshot is not what the user had. If port 7890 was suspended and the embedded journal
  // recorded a direct connection, give_back becomes that direct connection.
  if (record->enabled_port) {
    if (!record->journal) {
      return unexpected(
          text::pick({"TUN proxy recovery journal is missing the original system proxy snapshot",
                      "TUN 代理恢复日志缺少原始系统代理快照"}));
    }
    auto saved = parse_journal_bytes(*record->journal);
    if (!saved) {
      return unexpected(text::format(
          {"Failed to parse original system proxy snapshot: {}", "解析原始系统代理快照失败：{}"},
          {saved.error().to_string()}));
    }
    give_back = std::move(saved->snapshot);
  }
  platform::ProxySettings& settings = *manager.settings;
  const std::vector<std::string> names =
      unique_service_names(KV_TRY(proxy_service_names(settings)));
  const SnapshotMap before = KV_TRY(read_before_map(settings, names, false));
  // Journals give_back, not `before`, so that a later disable returns to the settings from before
  // TUN capture.
  KV_TRY_VOID(write_proxy_journal(manager, port, give_back));
  // The TUN journal is removed last, once the new settings stand. If the removal fails, the whole
  // takeover is rolled back.
  auto applied = apply_all(manager, names, port, [&] { return remove_tun_journal(tun_path); });
  if (applied) {
    manager.set_enabled_port(port);
    return {};
  }
  std::string suffix;
  // The new journal is dropped only after a full rollback; otherwise it stays as the record for a
  // later give-back.
  if (auto rolled_back = restore_proxy_snapshots(settings, before); rolled_back) {
    (void)platform::remove_file(manager.journal_path);
  } else {
    suffix = text::format({"; rollback incomplete: {}", "；回滚未完成：{}"}, {rolled_back.error()});
  }
  return unexpected(text::format({"Failed to enable system proxy: {}{}", "开启系统代理失败：{}{}"},
                                 {applied.error(), suffix}));
}

}  // namespace korvalen::desktop
