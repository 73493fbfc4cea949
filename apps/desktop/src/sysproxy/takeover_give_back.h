#pragma once

// What a quit and an update installation give back before the program ends: the system proxy
// from its recovery journal and, with TUN capture on, the proxy settings TUN capture suspended.

#include <string>

#include "app/app_handle.h"
#include "korvalen/base/result.h"

namespace korvalen::desktop {

class SysProxyManager;

// Sets the manager's exiting flag and gives back the system proxy and, with `tun`, the proxy
// TUN capture suspended; the flag is cleared again on failure. The caller holds the exit mutex.
Result<void, std::string> restore_takeover_for_exit(App& app, SysProxyManager& manager, bool tun);

}  // namespace korvalen::desktop
