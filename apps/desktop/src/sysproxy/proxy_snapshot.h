#pragma once

// The saved proxy state of network services: the values in which a takeover remembers what it
// replaced, in memory and in the two journal files, with their JSON form.
//
// JSON (compact): a configuration is {"flags","server","bypass","pac_url"} and, when the service
// keeps values those four cannot carry (KDE), "native": {key: text or null}; a snapshot is
// {"windows" (left out when absent),"web","secure","socks" (null or {"host","port"}),"bypass"
// (null or text)}; a snapshot map is an object keyed by service name in ascending order.
// Reading: snapshot keys are optional and unknown keys skipped; a configuration needs its four
// keys with the right kinds; a key given twice anywhere makes the document unreadable; a service
// named twice in a map keeps its later entry.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "korvalen/base/result.h"
#include "korvalen/json/json_error.h"
#include "korvalen/json/json_value.h"
#include "korvalen/json/json_writer.h"
#include "korvalen/platform/proxy_settings.h"

namespace korvalen::desktop {

// The four per-connection options of a service, as the platform layer shows them.
using WindowsProxyConfig = platform::ProxyConfig;

struct ProxyEndpoint {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const ProxyEndpoint&) const = default;
};

struct ServiceSnapshot {
  std::optional<WindowsProxyConfig> windows;
  std::optional<ProxyEndpoint> web;     // "http"
  std::optional<ProxyEndpoint> secure;  // "https"
  std::optional<ProxyEndpoint> socks;   // "socks"
  std::optional<std::string> bypass;
  bool operator==(const ServiceSnapshot&) const = default;
};

// Service name to snapshot, iterated in ascending byte order of the names.
using SnapshotMap = std::map<std::string, ServiceSnapshot>;

// The endpoint `config` uses for `scheme` ("http", "https" or "socks"): none unless the proxy
// flag (2) is set; see platform::server_endpoint for the server text's forms.
std::optional<ProxyEndpoint> parse_proxy_endpoint(const WindowsProxyConfig& config,
                                                  std::string_view scheme);

// A snapshot of `config`: its three endpoints beside it and its bypass text.
ServiceSnapshot snapshot_of(const WindowsProxyConfig& config);

void write_snapshot_map(json::JsonWriter& writer, const SnapshotMap& map);
void write_proxy_config(json::JsonWriter& writer, const WindowsProxyConfig& config);

// Readers of a value parsed with keep_duplicate_keys.
Result<SnapshotMap, json::JsonError> read_snapshot_map(json::Value& value);
Result<WindowsProxyConfig, json::JsonError> read_proxy_config(json::Value& value);

}  // namespace korvalen::desktop
