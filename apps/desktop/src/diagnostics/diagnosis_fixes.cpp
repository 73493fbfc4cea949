/*
 * Carries out the two system-proxy fixes, taking the proxy over and giving it back. Each public
 * entry point takes the exit lock, copies the port and TUN flag, checks that the core and TUN
 * still stand as the fix needs, then takes the manager's operation lock and inspects the live
 * settings. The inspection result picks the helper that does the work. Three things have to stay
 * in step: the live service settings, the recovery journal with the enabled port, and the TUN
 * journal. For that reason the helpers that write a journal do so before they change settings, and
 * undo their steps when a later one fails.
 */
#include "diagnostics/diagnosis_fixes.h"

#include <algorithm>
#include <optional>

#include "app/app_state.h"
#include "diagnostics/takeover_inspection.h"
#include "engine/engine_manager.h"
#include "korvalen/platform/files.h"
#include "korvalen/text/bilingual.h"
#include "sysproxy/recovery_journal.h"
#include "sysproxy/takeover.h"
#include "sysproxy/tun_journal.h"
#include "sysproxy/tun_suspension.h"

namespace korvalen::desktop {
namespace {

// Returned before any setting or journal is touched, when the core or TUN no longer stands as the
// fix requires.
constexpr text::Bilingual kStateChanged = {"Takeover state has changed; re-run diagnostics",
                                           "接管状态已变化，请重新诊断"};
constexpr text::Bilingual kOwnershipChanged = {
    "Proxy settings changed; check system proxy ownership and diagnose again",
    "代理设置已变化，请检查系统代理归属后重新诊断"};
// Used when a journal file is found but does not parse. The fix stops there, because going on
// would replace saved settings that nobody could read.
constexpr text::Bilingual kJournalUnreadable = {
    "System proxy recovery journal could not be read; existing proxy settings left intact",
    "系统代理恢复日志无法读取，未覆盖现有代理设置"};
constexpr text::Bilingual kJournalCleanup = {"Failed to clean up system proxy recovery journal: {}",
                                             "清理系统代理恢复日志失败：{}"};
constexpr text::Bilingual kTunJournalCleanup = {"Failed to clean up TUN proxy recovery journal: {}",
                                                "清理 TUN 代理恢复日志失败：{}"};
constexpr text::Bilingual kTunJournalSave = {"Failed to save TUN proxy recovery journal: {}",
                                             "保存 TUN 代理恢复日志失败：{}"};
constexpr text::Bilingual kJournalRestore = {"Failed to restore recovery journal: {}",
                                             "恢复代理日志失败: {}"};
constexpr text::Bilingual kExiting = {"Application is exiting; system proxy not enabled",
                                      "应用正在退出，未开启系统代理"};
// Either bit means an automatic configuration may decide the route, so a fixed endpoint alone does
// not prove that traffic comes to us.
constexpr std::uint32_t kFlagsAutomatic = platform::kProxyFlagAutoUrl | platform::kProxyFlagAutoDetect;

struct TakeoverInputs {
  std::uint16_t mixed_port = 0;
  bool tun = false;
};

// Copies both values under one lock, so they belong together, and frees the store on return,
// before the slow proxy work starts.
TakeoverInputs copy_inputs(AppState& state) {
  auto live = state.store.lock();
  return {live->handle.store.engine.mixed_port, live->handle.store.engine.tun_enable};
}

bool core_running(AppState& state) {
  const auto manager = state.engine_manager_handle();
  return manager && core_state(*manager).phase == CoreState::Phase::Running;
}

// The file can be found: its metadata reads (any error but "missing" counts as found).
bool journal_file_found(const std::filesystem::path& path) {
  // Erring towards "found" sends a file that cannot be examined on to parse_journal, whose empty
  // result stops the fix. Taken as missing, it could be overwritten.
  auto kind = platform::examine_path(path);
  return kind || kind.error().kind() != platform::IoErrorKind::NotFound;
}

// Deletes `path`; a file that is already gone counts as deleted.
Result<void, std::string> remove_if_present(const std::filesystem::path& path) {
  if (auto removed = platform::remove_file(path);
      !removed && removed.error().kind() != platform::IoErrorKind::NotFound) {
    return unexpected(removed.error().to_string());
  }
  return {};
}

// Keeps the first failure in front. With failure "A" and undo errors "B" and "C" the English text
// is "A; rollback incomplete: B; C".
std::string with_rollback_suffix(std::string failure, const std::vector<std::string>& undo) {
  if (undo.empty()) return failure;
  return text::format({"{}; rollback incomplete: {}", "{}；回滚未完成：{}"},
                      {failure, join_failures(undo, text::pick({"; ", "；"}))});
}

std::vector<std::string> listed_services(const InspectionPartial& lists) {
  std::vector<std::string> names = lists.configured;
  names.insert(names.end(), lists.partial.begin(), lists.partial.end());
  return names;
}

// The host is compared as text, so "localhost" with the same port does not count as ours.
bool at_mixed_port(const std::optional<ProxyEndpoint>& endpoint, std::uint16_t port) {
  return endpoint && endpoint->host == "127.0.0.1" && endpoint->port == port;
}

// Some endpoint is present, every present one is ours, and nothing automatic overrides them.
bool points_only_at_us(const ServiceSnapshot& snapshot, std::uint16_t port) {
  // Stays false when no endpoint is set, so a service that is already direct is not reported as
  // pointing at us.
  bool any = false;
  for (const auto* endpoint : {&snapshot.web, &snapshot.secure, &snapshot.socks}) {
    if (!endpoint->has_value()) continue;
    if (!at_mixed_port(*endpoint, port)) return false;
    any = true;
  }
  const bool automatic =
      snapshot.windows && (snapshot.windows->flags & kFlagsAutomatic) != 0;
  return any && !automatic;
}

// Settings that a give-back at the end of TUN would have to write back.
bool holds_settings(const ServiceSnapshot& snapshot) {
  // A snapshot with nothing but a bypass list does not count, so it does not lead to a TUN journal
  // on its own.
  if (snapshot.web || snapshot.secure || snapshot.socks) return true;
  return snapshot.windows &&
         (snapshot.windows->flags & (platform::kProxyFlagProxy | kFlagsAutomatic)) != 0;
}

// A journal entry for a service the journal does not hold yet: what it had apart from our own
// endpoints; empty once it only showed ours.
ServiceSnapshot entry_without_ours(ServiceSnapshot read, std::uint16_t port) {
  bool dropped = false;
  for (auto* endpoint : {&read.web, &read.secure, &read.socks}) {
    if (at_mixed_port(*endpoint, port)) {
      endpoint->reset();
      dropped = true;
    }
  }
  if (!dropped) return read;
  read.windows.reset();
  if (!read.web && !read.secure && !read.socks) read.bypass.reset();
  return read;
}

// Merges the services missing from `journal` into it, then points every service at the program.
// The operation lock is held.
ProxyResult merge_into_journal(SysProxyManager& manager, std::uint16_t port, Journal journal,
                               const std::optional<std::string>& raw,
                               const std::vector<std::string>& partial) {
  platform::ProxySettings& settings = *manager.settings;
  const std::vector<std::string> services =
      unique_service_names(KV_TRY(proxy_service_names(settings)));
  // Partial names that the current service list lacks. They are switched off further down instead
  // of being pointed at the program.
  std::vector<std::string> extra;
  for (const std::string& name : partial) {
    if (std::find(services.begin(), services.end(), name) == services.end()) {
      extra.push_back(name);
    }
  }
  // The live state right before the change, used for rollback only. It differs from
  // journal.snapshot, which holds what each service gets back when the program lets go.
  SnapshotMap before;
  for (const std::string& service : services) {
    ServiceSnapshot read = KV_TRY(read_windows_proxy_snapshot(settings, service));
    before[service] = read;
    // An entry that exists was saved earlier and must survive. The live read may already show our
    // endpoint, and saving that would lose the user's own settings.
    if (!journal.snapshot.contains(service)) {
      journal.snapshot[service] = entry_without_ours(std::move(read), port);
    }
  }
  for (const std::string& name : extra) {
    before[name] = KV_TRY(read_windows_proxy_snapshot(settings, name));
  }
  // The journal goes to disk before the first setting changes, so a run that ends halfway still
  // leaves a record to restore from. Earlier failures return with nothing altered.
  KV_TRY_VOID(write_proxy_journal(manager, port, journal.snapshot));

  ProxyResult applied = apply_proxy_to_services(settings, services, port, manager.copy_bypass_list());
  if (applied && !extra.empty()) applied = disable_proxy_for_services(settings, extra);
  // Exit may begin while the settings are being written. Treating that as a failure sends control
  // into the rollback below, so the proxy is not left on behind an exiting program.
  if (applied && manager.exiting.load()) applied = unexpected(text::pick(kExiting));
  if (applied) {
    manager.set_enabled_port(port);
    return {};
  }

  // The old journal bytes return only after the settings are back. If restoring fails, the merged
  // journal stays, because it covers the services that may still point at the program.
  std::vector<std::string> undo;
  if (auto restored = restore_proxy_snapshots(settings, before); !restored) {
    undo.push_back(restored.error());
  } else if (raw) {
    if (auto written = platform::write_file_atomic(manager.journal_path, *raw); !written) {
      undo.push_back(text::format(kJournalRestore, {written.error().to_string()}));
    }
  }
  return unexpected(with_rollback_suffix(applied.error(), undo));
}

// The enable fix's work on a partial takeover; the operation lock is held.
ProxyResult repair_partial_takeover(SysProxyManager& manager, std::uint16_t port,
                                    const InspectionPartial& lists) {
  // Chooses between extending the journal and starting afresh. A journal for this port with
  // entries is merged. With no journal, or one that is empty or for another port, the listed
  // services go direct first, so that the enable step does not find our endpoints on them.
  platform::ProxySettings& settings = *manager.settings;
  const std::vector<std::string> names = listed_services(lists);
  const auto set_listed_direct = [&]() -> ProxyResult {
    if (names.empty()) return {};
    return disable_proxy_for_services(settings, names);
  };
  if (!journal_file_found(manager.journal_path)) {
    KV_TRY_VOID(set_listed_direct());
    return enable_system_proxy_with_journal(manager, port, true);
  }
  // The raw bytes are kept beside the parsed form so that a rollback can put back exactly what was
  // on disk.
  std::optional<std::string> raw;
  if (auto bytes = platform::read_file(manager.journal_path)) raw = std::move(bytes).value();
  std::optional<Journal> journal = parse_journal(manager.journal_path);
  if (!journal) return unexpected(text::pick(kJournalUnreadable));
  // With a journal for port 7890 and a mixed port of 7897 this test fails, and the journal is
  // dropped below instead of merged.
  if (journal->port == port && !journal->snapshot.empty()) {
    return merge_into_journal(manager, port, std::move(*journal), raw, lists.partial);
  }
  KV_TRY_VOID(set_listed_direct());
  if (auto removed = remove_if_present(manager.journal_path); !removed) {
    return unexpected(text::format(kJournalCleanup, {removed.error()}));
  }
  // The enabled port is cleared together with the journal it went with; the enable call then
  // starts with neither.
  manager.set_enabled_port(std::nullopt);
  return enable_system_proxy_with_journal(manager, port, true);
}

// TUN runs and has parked the proxy, yet some services still point at the program: park what the
// recovery journal holds for the end of TUN and set those services direct.
ProxyResult give_back_under_tun(SysProxyManager& manager, const std::vector<std::string>& names) {
  // Works in a fixed order: write the TUN journal, set the services direct, delete the recovery
  // journal. At each point at least one journal on disk still holds the settings to be parked.
  platform::ProxySettings& settings = *manager.settings;
  std::optional<Journal> journal;
  if (journal_file_found(manager.journal_path)) {
    journal = parse_journal(manager.journal_path);
    if (!journal) return unexpected(text::pick(kJournalUnreadable));
  }
  SnapshotMap before;
  for (const std::string& name : names) {
    before[name] = KV_TRY(read_windows_proxy_snapshot(settings, name));
  }
  const std::filesystem::path tun_path = manager.tun_journal_path();
  // Remembers whether this call created the TUN journal. Rollback may delete only that one, since
  // an older file holds settings parked earlier.
  bool wrote_tun_journal = false;
  const bool parks_something =
      journal && std::any_of(journal->snapshot.begin(), journal->snapshot.end(),
                             [](const auto& entry) { return holds_settings(entry.second); });
  if (parks_something && !journal_file_found(tun_path)) {
    SuspendedSysProxy record;
    record.snapshot = journal->snapshot;
    for (const auto& [name, snapshot] : before) {
      if (snapshot.windows) record.windows_suspended_from[name] = *snapshot.windows;
    }
    // The record needs the present windows part of journal services outside `names` too. Those in
    // `before` were handled by the loop above and are not read twice.
    for (const auto& [name, saved] : journal->snapshot) {
      if (before.contains(name)) continue;
      const ServiceSnapshot now = KV_TRY(read_windows_proxy_snapshot(settings, name));
      if (now.windows) record.windows_suspended_from[name] = *now.windows;
    }
    if (auto written = platform::write_file_atomic(tun_path, serialize_suspended_sysproxy(record));
        !written) {
      return unexpected(text::format(kTunJournalSave, {written.error().to_string()}));
    }
    wrote_tun_journal = true;
  }

  ProxyResult done = names.empty() ? ProxyResult{} : disable_proxy_for_services(settings, names);
  if (done) {
    // A recovery journal that cannot be deleted turns the whole step into a failure, so the
    // settings and the new TUN journal are rolled back rather than leaving both journals behind.
    if (auto removed = remove_if_present(manager.journal_path); !removed) {
      done = unexpected(text::format(kJournalCleanup, {removed.error()}));
    }
  }
  if (done) return {};

  std::vector<std::string> undo;
  // Stays true when there was nothing to restore, so a TUN journal written by this call is still
  // removed. After a failed restore that file is kept, because the services may remain direct.
  bool written_back = true;
  if (!before.empty()) {
    if (auto restored = restore_proxy_snapshots(settings, before); !restored) {
      undo.push_back(restored.error());
      written_back = false;
    }
  }
  if (written_back && wrote_tun_journal) {
    if (auto removed = remove_if_present(tun_path); !removed) {
      undo.push_back(text::format(kTunJournalCleanup, {removed.error()}));
    }
  }
  return unexpected(with_rollback_suffix(done.error(), undo));
}

ProxyResult give_back_without_tun(SysProxyManager& manager, std::uint16_t port,
                                  const std::vector<std::string>& names) {
  platform::ProxySettings& settings = *manager.settings;
  const bool journal_found = journal_file_found(manager.journal_path);
  // No enabled port and no journal means no saved settings, so the listed services can only be set
  // direct.
  if (!manager.current_port() && !journal_found) {
    if (names.empty()) return {};
    return disable_proxy_for_services(settings, names);
  }
  if (journal_found) {
    const std::optional<Journal> journal = parse_journal(manager.journal_path);
    if (!journal) return unexpected(text::pick(kJournalUnreadable));
    // Saved settings are written back only when the journal was made for this port. Listed
    // services without an entry are left to the check at the end.
    if (journal->port == port) {
      SnapshotMap listed;
      for (const std::string& name : names) {
        if (const auto found = journal->snapshot.find(name); found != journal->snapshot.end()) {
          listed[name] = found->second;
        }
      }
      if (!listed.empty()) KV_TRY_VOID(restore_proxy_snapshots(settings, listed));
    }
  }
  KV_TRY_VOID(restore_system_proxy_from_journal(manager));
  std::vector<std::string> still_ours;
  for (const std::string& name : names) {
    if (points_only_at_us(KV_TRY(read_windows_proxy_snapshot(settings, name)), port)) {
      still_ours.push_back(name);
    }
  }
  if (still_ours.empty()) return {};
  return disable_proxy_for_services(settings, still_ours);
}

}  // namespace

ProxyResult give_back_system_proxy(SysProxyManager& manager, std::uint16_t port, bool tun,
                                   const std::vector<std::string>& configured,
                                   const std::vector<std::string>& partial) {
  std::vector<std::string> names = configured;
  names.insert(names.end(), partial.begin(), partial.end());
  const bool enabled = manager.current_port().has_value();
  // With a port enabled, the manager's own routine handles the change and the name lists are not
  // used. The lists matter only when the manager holds no port but services still point at the
  // program.
  if (tun && enabled) return disable_system_proxy_under_tun(manager);
  if (tun) return give_back_under_tun(manager, names);
  return give_back_without_tun(manager, port, names);
}

ProxyResult take_over_system_proxy(AppState& state) {
  auto exit_guard = state.exit_lock.lock();
  if (state.exit_state.load() != ExitState::Idle) return unexpected(exit_refusal_text());
  const TakeoverInputs inputs = copy_inputs(state);
  if (inputs.tun || !core_running(state)) return unexpected(text::pick(kStateChanged));
  SysProxyManager& manager = *state.sysproxy;
  // Read before any work, so that the check at the end can tell a takeover made by this call from
  // one that was already in place.
  const bool was_enabled = manager.current_port().has_value();
  ProxyResult outcome;
  {
    // The braces release the operation lock before the core is checked again and the proxy is
    // possibly restored.
    auto operation = manager.operation_lock.lock();
    if (manager.exiting.load()) return unexpected(text::pick(kExiting));
    const NetworkServiceInspection inspection =
        KV_TRY(inspect_network_services(*manager.settings, inputs.mixed_port));
    // The settings already point at the program, so repeating the fix succeeds without writing
    // anything.
    if (std::holds_alternative<InspectionConfigured>(inspection)) return {};
    if (std::holds_alternative<InspectionMismatch>(inspection)) {
      return unexpected(text::pick(kOwnershipChanged));
    }
    if (std::holds_alternative<InspectionOff>(inspection)) {
      outcome = enable_system_proxy_with_journal(manager, inputs.mixed_port, true);
    } else {
      outcome =
          repair_partial_takeover(manager, inputs.mixed_port, std::get<InspectionPartial>(inspection));
    }
  }
  // The core can stop while the proxy is being enabled, which would leave services pointing at a
  // port nobody serves. The takeover is undone only if this call made it, and the caller then gets
  // an error even when the restore works.
  if (!outcome || was_enabled || !manager.current_port() || core_running(state)) return outcome;
  if (auto restored = restore_system_proxy_locked(manager); !restored) {
    return unexpected(text::format(
        {"Core stopped; failed to restore proxy: {}", "内核已停止，代理恢复失败：{}"},
        {restored.error()}));
  }
  return unexpected(text::pick({"Core stopped; system proxy restored", "内核已停止，系统代理已恢复"}));
}

ProxyResult give_back_system_proxy_for_diagnosis(AppState& state) {
  auto exit_guard = state.exit_lock.lock();
  if (state.exit_state.load() != ExitState::Idle) return unexpected(exit_refusal_text());
  const TakeoverInputs inputs = copy_inputs(state);
  const bool running = core_running(state);
  // Mirrors when check_sysproxy offers this fix: with TUN on, the core must run and capture be
  // ready; with TUN off, the core must be stopped, since a running core gets the enable fix
  // instead.
  const bool as_offered =
      inputs.tun ? running && tun_capture_state(state, true) == "ready" : !running;
  if (!as_offered) return unexpected(text::pick(kStateChanged));
  SysProxyManager& manager = *state.sysproxy;
  auto operation = manager.operation_lock.lock();
  if (manager.exiting.load()) return unexpected(text::pick(kExiting));
  const NetworkServiceInspection inspection =
      KV_TRY(inspect_network_services(*manager.settings, inputs.mixed_port));
  if (const auto* lists = std::get_if<InspectionPartial>(&inspection)) {
    return give_back_system_proxy(manager, inputs.mixed_port, inputs.tun, lists->configured,
                                  lists->partial);
  }
  // Fully configured and mismatched settings are both refused here; only the partial and off
  // states are handled.
  if (!std::holds_alternative<InspectionOff>(inspection)) {
    return unexpected(text::pick(kOwnershipChanged));
  }
  // The live settings show nothing of ours, yet an enabled port or a journal may be left over and
  // still has to be cleared up.
  const bool enabled = manager.current_port().has_value();
  if (inputs.tun) {
    if (enabled) return disable_system_proxy_under_tun(manager);
    if (!journal_file_found(manager.journal_path)) return {};
    // Empty name lists change no service: the call only parks what the journal holds, if anything,
    // and deletes the journal.
    return give_back_system_proxy(manager, inputs.mixed_port, true, {}, {});
  }
  if (!enabled && !journal_file_found(manager.journal_path)) return {};
  return restore_system_proxy_from_journal(manager);
}

}  // namespace korvalen::desktop
