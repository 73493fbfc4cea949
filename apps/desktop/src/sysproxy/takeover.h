#pragma once

// Taking the system proxy over: every network service pointed at the core's mixed port on
// 127.0.0.1, behind the recovery journal. The settings found before are journaled before anything
// changes, the new settings are applied and verified service by service, and a failure rolls the
// services back to what was read just before.
//
// The configuration transaction's takeover re-apply and the toggle call enable_system_proxy, or
// enable_system_proxy_tun_aware while the store's TUN flag is set; none of these emits an event:
// the callers emit "sysproxy://status" afterwards.
//
// On success the journal holds the give-back map with the port, every service reads back as
// 127.0.0.1:port for http and https without automatic configuration, and the enabled port is
// set. On failure the enabled port is unchanged; changed settings were rolled back, and the new
// journal deleted when the rollback was complete and kept when it was not. A journal from an
// earlier takeover stays on disk until the new one replaces it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sysproxy/proxy_services.h"
#include "sysproxy/sysproxy_manager.h"

namespace korvalen::desktop {

// Takes the operation lock for the whole run.
ProxyResult enable_system_proxy(SysProxyManager& manager, std::uint16_t port);
ProxyResult enable_system_proxy_tun_aware(SysProxyManager& manager, std::uint16_t port);

// The caller holds the operation lock. With `require_direct` it refuses settings that are not a
// plain direct connection ("Proxy settings changed; please diagnose again").
ProxyResult enable_system_proxy_with_journal(SysProxyManager& manager, std::uint16_t port,
                                             bool require_direct);

std::vector<std::string> unique_service_names(const std::vector<std::string>& names);

// Stops at the first failing service: "{service}: {error}".
ProxyResult apply_proxy_to_services(platform::ProxySettings& settings,
                                    const std::vector<std::string>& names, std::uint16_t port,
                                    const std::vector<std::string>& bypass);

ProxyResult ensure_not_exiting(const SysProxyManager& manager);

// Deletes the TUN journal; a missing file is a failure too.
ProxyResult remove_tun_journal(const std::filesystem::path& path);

}  // namespace korvalen::desktop
