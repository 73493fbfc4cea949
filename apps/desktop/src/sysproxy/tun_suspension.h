#pragma once

// Parking the system proxy while TUN capture runs, behind the TUN journal (tun_journal.h): every
// network service switched to direct and what it had kept for the end of TUN; given back when
// TUN ends, or, when this program's own proxy was on, brought back as it was. While parked, the
// recovery journal's bytes live inside the TUN journal and its file is gone.
//
// No failure deletes a TUN journal that existed before the call; only a complete rollback deletes
// one the same call wrote, so a failed give-back can simply be repeated. None of these emits an
// event. Locks: the manager's operation lock, then its state lock, never the other way.

#include "sysproxy/proxy_services.h"
#include "sysproxy/sysproxy_manager.h"
#include "sysproxy/tun_journal.h"

namespace korvalen::desktop {

// Takes the operation lock for the whole run. An existing TUN journal is reused (services set
// direct again, nothing else changes); else every service is snapshotted, the record written,
// the services set direct, the enabled port cleared and the recovery journal file removed.
// None, with nothing read or written, where the desktop keeps no proxy settings at all: there
// is nothing to put aside, and TUN capture goes ahead without a TUN journal.
Result<std::optional<SuspendedSysProxy>, std::string> suspend_system_proxy_for_tun(
    SysProxyManager& manager);

// The caller holds the operation lock. Gives the parked settings back from the TUN journal
// (`give_back` true); no journal is success.
ProxyResult restore_tun_suspended_proxy(SysProxyManager& manager);

// Takes the operation lock around restore_tun_suspended_proxy.
ProxyResult restore_tun_suspended_proxy_locked(SysProxyManager& manager);

// The caller holds the operation lock. With `give_back` false the state from before the
// suspension comes back, this program's own proxy included; with `give_back` true and a recorded
// port the settings from before the program took over come back and its own proxy stays off.
// Services someone else changed while TUN ran are left alone.
ProxyResult restore_after_tun(SysProxyManager& manager, SuspendedSysProxy record, bool give_back);

// Switches this program's own proxy off while TUN runs: the pre-takeover settings move into the
// TUN journal for the end of TUN instead of being given back now. disable_system_proxy_tun_aware
// takes the operation lock; disable_system_proxy_under_tun needs the caller to hold it.
ProxyResult disable_system_proxy_tun_aware(SysProxyManager& manager);
ProxyResult disable_system_proxy_under_tun(SysProxyManager& manager);

}  // namespace korvalen::desktop
