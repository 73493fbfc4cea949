#pragma once

// The TUN journal tun-proxy-journal.json: the proxy settings parked while TUN capture runs
// (every service direct), with the recovery journal's bytes when this program's own proxy was on.
//
// JSON (compact): {"snapshot":{...},"journal":null or [bytes…],"enabled_port":null or N,
// "windows_suspended_from":{service: configuration}} (the last key left out when empty). Read
// with keys in any order, unknown keys skipped, "snapshot" required, or as an array in field
// order whose fourth element may be missing.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "korvalen/base/result.h"
#include "korvalen/json/json_error.h"
#include "sysproxy/proxy_snapshot.h"

namespace korvalen::desktop {

struct SuspendedSysProxy {
  SnapshotMap snapshot;
  std::optional<std::string> journal;  // the recovery journal's exact bytes
  std::optional<std::uint16_t> enabled_port;
  std::map<std::string, WindowsProxyConfig> windows_suspended_from;
  bool operator==(const SuspendedSysProxy&) const = default;
};

std::string serialize_suspended_sysproxy(const SuspendedSysProxy& record);
Result<SuspendedSysProxy, json::JsonError> parse_suspended_sysproxy(std::string_view bytes);

}  // namespace korvalen::desktop
