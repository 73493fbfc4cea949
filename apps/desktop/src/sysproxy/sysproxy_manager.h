#pragma once

// SysProxyManager: the part of AppState through which every takeover and give-back of the system
// proxy passes, with the status it reports ("sysproxy://status").
//
// Locks, in this order and never the other way round: operation_lock, held for the whole of any
// journal, apply or restore work on the proxy settings; then enabled_port's lock (the state lock)
// or bypass_list's lock (the list lock), each held only to read or replace its value, never
// across file or settings work, never together, never while waiting for operation_lock.
// `exiting` is written without any lock, so the exit clean-up can raise it while a takeover
// holds operation_lock; the takeover reads it again after applying.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "app/guarded.h"
#include "korvalen/platform/proxy_settings.h"

namespace korvalen::desktop {

inline constexpr std::string_view kSysProxyJournalName = "sysproxy-journal.json";
inline constexpr std::string_view kTunJournalName = "tun-proxy-journal.json";

class SysProxyManager {
 public:
  SysProxyManager(std::filesystem::path journal_path, std::vector<std::string> bypass_list,
                  std::shared_ptr<platform::ProxySettings> settings);
  SysProxyManager(const SysProxyManager&) = delete;
  SysProxyManager& operator=(const SysProxyManager&) = delete;

  // The recovery journal, sysproxy-journal.json in the data directory.
  const std::filesystem::path journal_path;
  // The desktop's proxy settings that takeovers change.
  const std::shared_ptr<platform::ProxySettings> settings;

  OrderLock operation_lock;
  // The user's bypass entries in normalised form, passed to every takeover (the list lock).
  Guarded<std::vector<std::string>> bypass_list;
  // Present while this program's own system proxy is in force: the mixed port it points at
  // (the state lock).
  Guarded<std::optional<std::uint16_t>> enabled_port;
  std::atomic<bool> exiting{false};

  // tun-proxy-journal.json beside the recovery journal.
  std::filesystem::path tun_journal_path() const;
  // A copy taken under the state lock.
  std::optional<std::uint16_t> current_port();
  void set_enabled_port(std::optional<std::uint16_t> port);
  std::vector<std::string> copy_bypass_list();
};

// {"enabled": bool, "port": number, 0 when off}, keys in this order.
std::string sysproxy_status_json(std::optional<std::uint16_t> port);

// Emits "sysproxy://status" with the status to the main and the notification window; a failed
// emit is ignored. Holds none of the manager's locks.
void emit_sysproxy_status(App& app, std::uint16_t port, bool enabled);

// The status of the manager in AppState, emitted as above (nothing when AppState is missing).
void emit_current_sysproxy_status(App& app);

}  // namespace korvalen::desktop
