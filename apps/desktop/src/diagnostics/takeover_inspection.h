#pragma once

// Read-only answers to two questions: do the desktop's proxy settings send traffic to our mixed
// port (per network service), and is our TUN capture actually in place. Nothing here changes a
// setting.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "controller/controller_client.h"
#include "korvalen/base/result.h"
#include "korvalen/platform/proxy_settings.h"

namespace korvalen::desktop {

class AppState;

struct InspectionOff {};
struct InspectionConfigured {};
struct InspectionPartial {
  std::vector<std::string> configured;
  std::vector<std::string> partial;
  std::vector<std::string> off;
};
struct InspectionMismatch {
  std::vector<std::string> automatic;
  std::vector<std::string> mismatched;
  bool http_ok = true;
  bool https_ok = true;
  bool socks_ok = true;
};

using NetworkServiceInspection =
    std::variant<InspectionOff, InspectionConfigured, InspectionPartial, InspectionMismatch>;

// Classifies every service's settings against `mixed_port`. The caller holds the system-proxy
// operation lock, so no takeover or restore interleaves with the reads.
Result<NetworkServiceInspection, std::string> inspect_network_services(
    platform::ProxySettings& settings, std::uint16_t mixed_port);

// "off", "inactive", "unknown" or "ready"; never fails.
std::string tun_capture_state(AppState& state, bool tun_enabled);

}  // namespace korvalen::desktop
