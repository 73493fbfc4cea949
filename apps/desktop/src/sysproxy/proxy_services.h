#pragma once

// The one place that reads and writes the desktop's proxy settings for the takeover: each
// network service's settings read into snapshots, switched to direct, and written back with a
// read-back comparison. The service names only key the snapshots and label the error texts.
// Nothing here retries, waits or undoes a partial failure: undoing is the journals' business.

#include <string>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/platform/proxy_settings.h"
#include "sysproxy/proxy_snapshot.h"

namespace korvalen::desktop {

using ProxyResult = Result<void, std::string>;

// "GNOME", and "KDE" on Plasma; on any other desktop the text saying the system proxy cannot be
// set here.
Result<std::vector<std::string>, std::string> proxy_service_names(
    platform::ProxySettings& settings);

Result<WindowsProxyConfig, std::string> query_proxy_options(platform::ProxySettings& settings,
                                                            const std::string& service);
ProxyResult write_windows_proxy_config(platform::ProxySettings& settings,
                                       const std::string& service,
                                       const WindowsProxyConfig& config);

Result<ServiceSnapshot, std::string> read_windows_proxy_snapshot(platform::ProxySettings& settings,
                                                                 const std::string& service);

// Flags 1 (direct only), the three texts kept.
ProxyResult disable_windows_proxy(platform::ProxySettings& settings, const std::string& service);

// Every service attempted; failures "{service}: {error}" joined with "；".
ProxyResult disable_proxy_for_services(platform::ProxySettings& settings,
                                       const std::vector<std::string>& names);

ProxyResult restore_service_snapshot(platform::ProxySettings& settings, const std::string& service,
                                     const ServiceSnapshot& snapshot);
ProxyResult restore_proxy_snapshots(platform::ProxySettings& settings, const SnapshotMap& map);

// "{service}: {error}" entries joined by `separator`; empty when there are none.
std::string join_failures(const std::vector<std::string>& failures, std::string_view separator);

}  // namespace korvalen::desktop
