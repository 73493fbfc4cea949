#pragma once

// The KDE service of the proxy settings: the "Proxy Settings" group of kioslaverc in the user's
// configuration directory.

#include "korvalen/base/result.h"
#include "korvalen/platform/proxy_settings.h"

namespace korvalen::platform {

Result<ProxyConfig, ProxyError> read_kde_proxy_settings();

// Writes the file atomically, reads it back, then asks running KDE programs to reload it.
Result<void, ProxyError> write_kde_proxy_settings(const ProxyConfig& config);

}  // namespace korvalen::platform
