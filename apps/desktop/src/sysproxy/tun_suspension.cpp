/*
 * Parks the system proxy settings in the TUN journal while TUN capture runs and gives them back
 * afterwards. The journal is written before a service is switched to direct, and on the way back
 * it is removed last, so an interruption in between leaves a record to restore from.
 * suspend_system_proxy_for_tun and disable_system_proxy_under_tun create such records with
 * different contents, and restore_after_tun handles both. The manager's enabled port and the
 * recovery journal file change together with the services and are kept in step with them.
 */
#include "sysproxy/tun_suspension.h"

#include "korvalen/platform/files.h"
#include "korvalen/text/bilingual.h"
#include "sysproxy/recovery_journal.h"

namespace korvalen::desktop {
namespace {

constexpr std::uint32_t kDirectOnly = platform::kProxyFlagDirect;

std::string unreadable_tun_journal(const platform::IoError& error) {
  return text::format(
      {"Failed to read TUN proxy recovery journal: {}", "读取 TUN 代理恢复日志失败：{}"},
      {error.to_string()});
}

// Empty after a complete rollback, so the message then ends with the original cause.
std::string rollback_suffix(const ProxyResult& rolled_back) {
  if (rolled_back) return {};
  return text::format({"; rollback incomplete: {}", "；回滚未完成：{}"}, {rolled_back.error()});
}

bool is_missing(const platform::IoError& error) {
  return error.kind() == platform::IoErrorKind::NotFound;
}

// The first service that cannot be read fails the whole map, so a partial snapshot is never
// stored.
Result<SnapshotMap, std::string> read_current_map(platform::ProxySettings& settings,
                                                  const std::vector<std::string>& names) {
  SnapshotMap map;
  for (const std::string& name : names) {
    map[name] = KV_TRY(read_windows_proxy_snapshot(settings, name));
  }
  return map;
}

Result<std::vector<std::string>, std::string> service_names(SysProxyManager& manager) {
  return proxy_service_names(*manager.settings);
}

// Whether `current` still shows what the suspension left: direct only, with the texts it had.
bool left_by_suspension(const ServiceSnapshot& current,
                        const std::optional<WindowsProxyConfig>& expected) {
  // Without a Windows configuration, direct means that none of the three proxies is set.
  if (!current.windows) return !current.web && !current.secure && !current.socks;
  // An exact comparison: one more flag beside direct means that someone changed the service.
  if (current.windows->flags != kDirectOnly) return false;
  if (!expected) return true;
  return current.windows->server == expected->server &&
         current.windows->bypass == expected->bypass &&
         current.windows->pac_url == expected->pac_url;
}

std::optional<WindowsProxyConfig> expected_for(const SuspendedSysProxy& record,
                                               const std::string& service) {
  // A record from disable_system_proxy_under_tun holds the pre-takeover settings in `snapshot`,
  // but the texts left in the system are those of this program's proxy, kept in
  // windows_suspended_from. That map therefore comes first. A record from
  // suspend_system_proxy_for_tun leaves it empty, and there the snapshot has the right texts.
  if (const auto found = record.windows_suspended_from.find(service);
      found != record.windows_suspended_from.end()) {
    return found->second;
  }
  if (const auto found = record.snapshot.find(service); found != record.snapshot.end()) {
    return found->second.windows;
  }
  return std::nullopt;
}

Result<SnapshotMap, std::string> target_map(const SuspendedSysProxy& record, bool use_saved) {
  if (!use_saved) return record.snapshot;
  // Falling back to record.snapshot would be wrong here: it was taken while this program's port
  // was enabled, so it shows the program's own proxy rather than the user's settings.
  if (!record.journal) {
    return unexpected(
        text::pick({"TUN recovery journal is missing the original system proxy "
                    "snapshot",
                    "TUN 恢复日志缺少原系统代理快照"}));
  }
  auto saved = parse_journal_bytes(*record.journal);
  if (!saved) {
    return unexpected(text::format(
        {"Failed to read original system proxy snapshot: {}", "读取原系统代理快照失败：{}"},
        {saved.error().to_string()}));
  }
  return std::move(saved->snapshot);
}

}  // namespace

Result<std::optional<SuspendedSysProxy>, std::string> suspend_system_proxy_for_tun(
    SysProxyManager& manager) {
  auto operation = manager.operation_lock.lock();
  const std::filesystem::path tun_path = manager.tun_journal_path();
  platform::ProxySettings& settings = *manager.settings;
  if (settings.desktop_keeps_none()) return std::optional<SuspendedSysProxy>();
  auto existing = platform::read_file(tun_path);
  // Only a missing file lets the run go on. After another read error, writing a new record could
  // overwrite settings that are still parked.
  if (!existing && !is_missing(existing.error())) {
    return unexpected(unreadable_tun_journal(existing.error()));
  }
  // The services may already be direct, so a new snapshot would replace the real settings with the
  // suspended ones. The stored record is kept and returned instead.
  if (existing) {
    auto record = parse_suspended_sysproxy(*existing);
    if (!record) return unexpected("read TUN proxy journal: " + record.error().to_string());
    KV_TRY_VOID(disable_proxy_for_services(settings, KV_TRY(service_names(manager))));
    return std::optional(std::move(*record));
  }
  const std::vector<std::string> names = KV_TRY(service_names(manager));
  SuspendedSysProxy record;
  record.snapshot = KV_TRY(read_current_map(settings, names));
  if (auto journal = platform::read_file(manager.journal_path))
    record.journal = std::move(*journal);
  record.enabled_port = manager.current_port();
  // The result can be ignored because a missing directory makes the write below fail, and that is
  // reported.
  if (tun_path.has_parent_path()) (void)platform::ensure_dir(tun_path.parent_path());
  if (auto written = platform::write_file_atomic(tun_path, serialize_suspended_sysproxy(record));
      !written) {
    return unexpected("save TUN proxy journal: " + written.error().to_string());
  }
  auto direct = disable_proxy_for_services(settings, names);
  if (direct) {
    // The recovery journal's bytes are in the TUN journal by now, so its file can go.
    manager.set_enabled_port(std::nullopt);
    (void)platform::remove_file(manager.journal_path);
    return std::optional(std::move(record));
  }
  const ProxyResult rolled_back = restore_proxy_snapshots(settings, record.snapshot);
  // After an incomplete rollback the TUN journal stays, as it holds the settings still to be put
  // back.
  if (rolled_back) (void)platform::remove_file(tun_path);
  return unexpected(text::format({"Failed to suspend system proxy: {}{}", "暂停系统代理失败：{}{}"},
                                 {direct.error(), rollback_suffix(rolled_back)}));
}

ProxyResult restore_tun_suspended_proxy(SysProxyManager& manager) {
  auto bytes = platform::read_file(manager.tun_journal_path());
  if (!bytes && is_missing(bytes.error())) return {};
  if (!bytes) return unexpected(unreadable_tun_journal(bytes.error()));
  auto record = parse_suspended_sysproxy(*bytes);
  if (!record) return unexpected("read TUN proxy journal: " + record.error().to_string());
  return restore_after_tun(manager, std::move(*record), true);
}

ProxyResult restore_tun_suspended_proxy_locked(SysProxyManager& manager) {
  // restore_tun_suspended_proxy does not lock, so the guard has to live until it returns.
  auto operation = manager.operation_lock.lock();
  return restore_tun_suspended_proxy(manager);
}

ProxyResult restore_after_tun(SysProxyManager& manager, SuspendedSysProxy record, bool give_back) {
  // With port 7890 recorded, `give_back` true takes the targets from the saved recovery journal
  // and leaves the port cleared; `give_back` false takes record.snapshot and sets 7890 again.
  // Without a recorded port, both use record.snapshot.
  const bool use_saved = give_back && record.enabled_port.has_value();
  const SnapshotMap targets = KV_TRY(target_map(record, use_saved));
  platform::ProxySettings& settings = *manager.settings;
  std::vector<std::string> failures;
  for (const auto& [service, target] : targets) {
    auto current = read_windows_proxy_snapshot(settings, service);
    if (!current) {
      failures.push_back(service + ": " + current.error());
      continue;
    }
    // Services already at their target need no write, which lets a repeated call pick up after a
    // partial failure.
    if (*current == target) continue;
    const bool own = record.enabled_port && is_own_proxy_snapshot(*current, *record.enabled_port);
    // A service may be overwritten if it shows this program's own proxy or is still as the
    // suspension left it. Otherwise someone else changed it, and skipping it is not counted as a
    // failure.
    if (!own && !left_by_suspension(*current, expected_for(record, service))) continue;
    if (auto written = restore_service_snapshot(settings, service, target); !written) {
      failures.push_back(service + ": " + written.error());
    }
  }
  // Returning before the journals and the port are touched keeps the TUN journal for another try.
  if (!failures.empty()) return unexpected(join_failures(failures, "; "));
  std::optional<std::uint16_t> port = record.enabled_port;
  // With nothing saved, or with the user's settings just given back, no takeover remains to
  // recover from. Otherwise the recovery journal gets its exact bytes back, because this program's
  // proxy is on again or its file existed at the suspension.
  if (use_saved || !record.journal) {
    (void)platform::remove_file(manager.journal_path);
    if (use_saved) port = std::nullopt;
  } else if (auto written = platform::write_file_atomic(manager.journal_path, *record.journal);
             !written) {
    return unexpected("restore system proxy journal: " + written.error().to_string());
  }
  manager.set_enabled_port(port);
  // Removed last: until the recovery journal is back on disk, this file holds its only copy.
  if (auto removed = platform::remove_file(manager.tun_journal_path()); !removed) {
    return unexpected("remove TUN proxy journal: " + removed.error().to_string());
  }
  return {};
}

ProxyResult disable_system_proxy_tun_aware(SysProxyManager& manager) {
  auto operation = manager.operation_lock.lock();
  return disable_system_proxy_under_tun(manager);
}

ProxyResult disable_system_proxy_under_tun(SysProxyManager& manager) {
  if (!manager.current_port()) return {};
  // Read before anything changes, since it holds the pre-takeover settings that the end of TUN has
  // to give back.
  const std::optional<Journal> journal = parse_journal(manager.journal_path);
  if (!journal) {
    return unexpected(
        text::pick({"System proxy recovery journal could not be read; existing "
                    "proxy settings left intact",
                    "系统代理恢复日志无法读取，未覆盖现有代理设置"}));
  }
  const std::filesystem::path tun_path = manager.tun_journal_path();
  auto existing = platform::examine_path(tun_path);
  if (!existing && !is_missing(existing.error())) {
    return unexpected(unreadable_tun_journal(existing.error()));
  }
  const bool tun_journal_existed = existing.has_value();
  platform::ProxySettings& settings = *manager.settings;
  const std::vector<std::string> names = KV_TRY(service_names(manager));
  const SnapshotMap current = KV_TRY(read_current_map(settings, names));
  // An existing TUN journal is left as it is, and its settings remain the ones the end of TUN
  // restores. A new record carries neither port nor journal bytes, so restore_after_tun goes
  // straight to its snapshot and the program's own proxy stays off.
  if (!tun_journal_existed) {
    SuspendedSysProxy record;
    record.snapshot = journal->snapshot;
    for (const auto& [name, snapshot] : current) {
      if (snapshot.windows) record.windows_suspended_from[name] = *snapshot.windows;
    }
    if (auto written = platform::write_file_atomic(tun_path, serialize_suspended_sysproxy(record));
        !written) {
      return unexpected(text::format(
          {"Failed to save TUN proxy recovery journal: {}", "保存 TUN 代理恢复日志失败：{}"},
          {written.error().to_string()}));
    }
  }
  ProxyResult switched = disable_proxy_for_services(settings, names);
  if (switched) {
    if (auto removed = platform::remove_file(manager.journal_path); !removed) {
      // Counted as a failed switch, so the rollback below also runs when the services are direct
      // but the recovery journal could not be removed.
      switched = unexpected(text::format(
          {"Failed to clean up system proxy recovery journal: {}", "清理系统代理恢复日志失败：{}"},
          {removed.error().to_string()}));
    }
  }
  if (switched) {
    manager.set_enabled_port(std::nullopt);
    return {};
  }
  // Goes back to `current`, the state with this program's proxy on, and not to the pre-takeover
  // settings. The enabled port has not been cleared on this path, so it still agrees with the
  // services.
  const ProxyResult rolled_back = restore_proxy_snapshots(settings, current);
  if (rolled_back && !tun_journal_existed) (void)platform::remove_file(tun_path);
  return unexpected(text::format({"Failed to disable system proxy: {}{}", "关闭系统代理失败：{}{}"},
                                 {switched.error(), rollback_suffix(rolled_back)}));
}

}  // namespace korvalen::desktop
