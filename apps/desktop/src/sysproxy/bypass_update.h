#pragma once

// Changing the bypass list under a live takeover: the settings are rewritten with the new list
// only where they still show this program's own proxy, and written back as they were when that
// fails. The manager's list changes only on success.

#include <string>
#include <vector>

#include "sysproxy/proxy_services.h"
#include "sysproxy/sysproxy_manager.h"

namespace korvalen::desktop {

// `entries` are already normalised (validate_proxy_bypass). Takes the operation lock.
ProxyResult apply_proxy_bypass(SysProxyManager& manager, const std::vector<std::string>& entries);

}  // namespace korvalen::desktop
