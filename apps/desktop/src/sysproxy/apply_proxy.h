#pragma once

// Pointing one network service's proxy at the core's mixed port on 127.0.0.1 with a bypass list
// of local and private destinations followed by the user's entries, then reading it back to
// verify that it took and that nothing overrides it. The caller holds the system-proxy
// manager's operation lock and has journaled the previous settings.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "korvalen/platform/proxy_settings.h"
#include "sysproxy/proxy_services.h"

namespace korvalen::desktop {

// The built-in entries ("<local>", "localhost", "127.*", "10.*", "192.168.*", "169.254.*",
// "*.local", "172.16.*" … "172.31.*") and then the user's, trimmed, blanks and repeats in ASCII
// case dropped (the first spelling wins).
std::vector<std::string> system_proxy_bypass_entries(const std::vector<std::string>& user_entries);

ProxyResult apply_and_verify_system_proxy(platform::ProxySettings& settings,
                                          const std::string& service, std::uint16_t port,
                                          const std::vector<std::string>& user_entries);

// The stored entries validated one by one: the normalised form of each valid one, at most
// `limit` of them; invalid entries are skipped silently.
std::vector<std::string> parsed_bypass_rules(const std::vector<std::string>& stored,
                                             std::size_t limit);

}  // namespace korvalen::desktop
