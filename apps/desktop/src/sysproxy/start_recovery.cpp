/*
 * Settles recovery journals that outlived their process and links the shared manager to the
 * core-status hooks. heal_stale_system_proxy works on a temporary manager of its own; the shared
 * one from new_sysproxy_manager then either gives the journal back or takes its port over as the
 * enabled port. That choice matters later, because give_back_at_session_end acts only while an
 * enabled port is set.
 */
#include "sysproxy/start_recovery.h"

#include <atomic>
#include <cstdio>

#include "app/app_state.h"
#include "app/single_instance_lock.h"
#include "engine/core_status_callback.h"
#include "engine/ports.h"
#include "korvalen/json/json_reader.h"
#include "korvalen/platform/data_dir.h"
#include "korvalen/platform/files.h"
#include "korvalen/render/bypass_list.h"
#include "sysproxy/apply_proxy.h"
#include "sysproxy/recovery_journal.h"
#include "sysproxy/takeover.h"
#include "sysproxy/tun_suspension.h"

namespace korvalen::desktop {
namespace {

constexpr auto kListenerProbe = std::chrono::milliseconds(300);
constexpr std::size_t kBypassLimit = 128;

// The journal's "port" when it is a non-negative integer (its low 16 bits), else 0: the self-heal
// looks at nothing else in the file.
std::uint16_t journal_port(const std::string& text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return 0;
  const json::Value* port = value->find("port");
  // A string "7890", a negative number or a fraction is not of the unsigned kind and yields 0.
  if (port == nullptr || port->kind != json::ValueKind::Number ||
      port->number_kind != json::NumberKind::Unsigned) {
    return 0;
  }
  // The mask wraps larger numbers: 73426 becomes 7890, and 65536 becomes 0, which the caller
  // treats as no port.
  return static_cast<std::uint16_t>(port->unsigned_number & 0xFFFF);
}

}  // namespace

void heal_stale_system_proxy() {
  const auto data_dir = platform::app_data_dir();
  if (!data_dir) {
    std::fputs("stale system proxy self-heal skipped: HOME/APPDATA missing or not absolute\n",
               stderr);
    return;
  }
  const std::filesystem::path journal = *data_dir / kSysProxyJournalName;
  auto kind = platform::examine_path_following(journal);
  if (!kind || *kind == platform::PathKind::Directory) return;
  // Taken before the journal is read and kept until return, so no instance that respects this lock
  // can write a new journal in between.
  auto lock = acquire_single_instance_lock(*data_dir);
  if (!lock) return;
  auto text = platform::read_file(journal);
  if (!text) return;
  const std::uint16_t port = journal_port(*text);
  // A listener suggests that the proxy is still being served, so the settings are left alone.
  if (port_accepts_connection({"127.0.0.1", port}, kListenerProbe)) return;
  // Without a usable port nothing is healed here and the file stays; recover_stale_system_proxy,
  // which checks just for the file, can still give it back.
  if (port == 0) return;
  std::fprintf(stderr, "stale system proxy: journal port %u has no listener; restoring settings\n",
               static_cast<unsigned>(port));
  // Lives for this one give-back, so its bypass list can stay empty.
  SysProxyManager transient(journal, {}, platform::desktop_proxy_settings());
  if (auto restored = restore_system_proxy_locked(transient); !restored) {
    std::fprintf(stderr, "stale system proxy restore failed: %s\n", restored.error().c_str());
  }
}

void apply_stored_proxy_bypass(SysProxyManager& manager, const std::vector<std::string>& stored) {
  // Since C++17 the right side of an assignment is evaluated first, so the fallback parsing below
  // runs before the list lock is taken.
  auto valid = render::validate_proxy_bypass(stored);
  *manager.bypass_list.lock() =
      valid ? std::move(valid).value() : parsed_bypass_rules(stored, kBypassLimit);
}

std::shared_ptr<SysProxyManager> new_sysproxy_manager(
    const std::filesystem::path& data_dir, const std::vector<std::string>& stored_bypass) {
  auto manager =
      std::make_shared<SysProxyManager>(data_dir / kSysProxyJournalName, std::vector<std::string>{},
                                        platform::desktop_proxy_settings());
  apply_stored_proxy_bypass(*manager, stored_bypass);
  return manager;
}

bool recover_stale_system_proxy(SysProxyManager& manager) {
  // False means either no journal or a failed give-back; the two differ only by the line on
  // standard error.
  if (!platform::examine_path(manager.journal_path)) return false;
  if (auto restored = restore_system_proxy_locked(manager); !restored) {
    std::fprintf(stderr, "sysproxy stale recovery failed: %s\n", restored.error().c_str());
    return false;
  }
  return true;
}

std::optional<std::uint16_t> restore_sysproxy_state_from_journal(SysProxyManager& manager) {
  const std::optional<Journal> journal = parse_journal(manager.journal_path);
  // An unreadable journal or port 0 leaves the enabled port as it was. On success the file stays
  // on disk, as a later give-back needs its snapshot.
  if (!journal || journal->port == 0) return std::nullopt;
  manager.set_enabled_port(journal->port);
  return journal->port;
}

void give_back_at_session_end(App& app) {
  static std::atomic<bool> done{false};
  // The flag is raised before any work, so a second signal returns at once even if it arrives
  // during the first give-back.
  if (done.exchange(true)) return;
  const auto state = app.state<AppState>();
  if (!state || !state->sysproxy || !state->sysproxy->current_port()) return;
  if (auto restored = restore_system_proxy_locked(*state->sysproxy); !restored) {
    std::fprintf(stderr,
                 "session-end proxy restore failed (journal retained, heals on next launch): %s\n",
                 restored.error().c_str());
  }
}

void register_sysproxy_core_status_hooks(App& app) {
  auto hooks = app.state<CoreStatusHooks>();
  // An existing hooks object is extended, not replaced, so that hooks set by others survive.
  if (!hooks) {
    app.manage(std::make_shared<CoreStatusHooks>());
    hooks = app.state<CoreStatusHooks>();
  }
  // The hooks capture nothing and look AppState up on each call, so they can be registered before
  // it exists.
  hooks->system_proxy_port = [](App& running) -> std::optional<std::uint16_t> {
    const auto state = running.state<AppState>();
    if (!state || !state->sysproxy) return std::nullopt;
    return state->sysproxy->current_port();
  };
  hooks->restore_system_proxy = [](App& running) -> Result<void, std::string> {
    const auto state = running.state<AppState>();
    if (!state || !state->sysproxy) return {};
    return restore_system_proxy_locked(*state->sysproxy);
  };
  hooks->enable_system_proxy = [](App& running, std::uint16_t port,
                                  bool tun) -> Result<void, std::string> {
    const auto state = running.state<AppState>();
    // A missing manager is an error here, whereas the restore and suspend hooks report success:
    // without a manager there is nothing to undo, but a takeover must not be reported as done.
    if (!state || !state->sysproxy) return unexpected(std::string("no system proxy here"));
    return tun ? enable_system_proxy_tun_aware(*state->sysproxy, port)
               : enable_system_proxy(*state->sysproxy, port);
  };
  hooks->emit_sysproxy_status = [](App& running) { emit_current_sysproxy_status(running); };
  hooks->suspend_system_proxy_for_tun = [](App& running) -> Result<void, std::string> {
    const auto state = running.state<AppState>();
    if (!state || !state->sysproxy) return {};
    KV_TRY_VOID(suspend_system_proxy_for_tun(*state->sysproxy));
    return {};
  };
}

}  // namespace korvalen::desktop
