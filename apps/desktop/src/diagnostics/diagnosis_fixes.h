#pragma once

// The two fixes the diagnosis page offers for its system-proxy row: take the system proxy over
// for the program ("enable_sysproxy") and give it back ("disable_sysproxy"). Time passes between
// the diagnosis and the click, so each fix first checks that the core and TUN situation it was
// offered for still holds, then inspects the live settings again under the manager's operation
// lock and acts on the services the inspection names. Neither starts or waits for the core.
//
// Locks: the exit mutex for the whole body; the configuration mutex and the engine-manager slot
// only to copy a value; then the manager's operation lock for the inspection and all the work
// after it (its state and list locks inside, briefly). Nothing here emits or posts anything.

#include <cstdint>
#include <string>
#include <vector>

#include "sysproxy/proxy_services.h"
#include "sysproxy/sysproxy_manager.h"

namespace korvalen::desktop {

class AppState;

// The whole enable fix.
ProxyResult take_over_system_proxy(AppState& state);

// The whole disable fix.
ProxyResult give_back_system_proxy_for_diagnosis(AppState& state);

// The caller holds the operation lock. Gives back what the services `configured` and `partial`
// (in that order) still hold of the program's proxy, leaving the recovery journal and the TUN
// journal consistent with `tun` (TUN capture runs and has parked the proxy).
ProxyResult give_back_system_proxy(SysProxyManager& manager, std::uint16_t port, bool tun,
                                   const std::vector<std::string>& configured,
                                   const std::vector<std::string>& partial);

}  // namespace korvalen::desktop
