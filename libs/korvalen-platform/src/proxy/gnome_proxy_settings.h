#pragma once

// The GNOME service of the proxy settings: org.gnome.system.proxy and its http, https, ftp and
// socks children through GSettings.

#include <optional>

#include "korvalen/base/result.h"
#include "korvalen/platform/proxy_settings.h"

namespace korvalen::platform {

// None when the schema is installed and the default settings backend keeps what it is given;
// otherwise why not.
std::optional<ProxyError> gnome_proxy_settings_unusable();

Result<ProxyConfig, ProxyError> read_gnome_proxy_settings();

// One change set through the settings backend, flushed, then compared with a fresh read (a new
// keyfile backend over the same file, or a new settings object once dconf has answered).
// These three may be called from any thread; they take turns.
Result<void, ProxyError> write_gnome_proxy_settings(const ProxyConfig& config);

}  // namespace korvalen::platform
