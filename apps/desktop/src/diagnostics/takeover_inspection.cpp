#include "diagnostics/takeover_inspection.h"

#include "app/app_state.h"
#include "engine/controller_endpoint.h"
#include "engine/engine_manager.h"
#include "korvalen/platform/network_links.h"
#include "korvalen/text/bilingual.h"
#include "sysproxy/proxy_services.h"
#include "sysproxy/recovery_journal.h"
#include "sysproxy/tun_switch.h"

namespace korvalen::desktop {
namespace {

constexpr text::Bilingual kNoServices{"No network services found to inspect",
                                      "未找到可检查的网络服务"};
constexpr std::uint32_t kFlagProxy = 2;
constexpr std::uint32_t kFlagAutoUrl = 4;
constexpr std::uint32_t kFlagAutoDetect = 8;

// The host is compared as text, so "localhost" or "::1" on the right port still counts as
// elsewhere.
bool points_at_us(const std::optional<ProxyEndpoint>& endpoint, std::uint16_t port) {
  return endpoint && endpoint->host == "127.0.0.1" && endpoint->port == port;
}

}  // namespace

Result<NetworkServiceInspection, std::string> inspect_network_services(
    platform::ProxySettings& settings, std::uint16_t mixed_port) {
  const std::vector<std::string> services = KV_TRY(proxy_service_names(settings));
  // Without this, empty lists would reach the end and read as off although nothing was inspected.
  if (services.empty()) return unexpected(text::pick(kNoServices));
  InspectionPartial lists;
  InspectionMismatch mismatch;
  for (const std::string& service : services) {
    const ServiceSnapshot snapshot = KV_TRY(read_windows_proxy_snapshot(settings, service));
    int pointing = 0;
    bool elsewhere = false;
    bool any_present = false;
    const std::pair<const std::optional<ProxyEndpoint>*, bool*> endpoints[] = {
        {&snapshot.web, &mismatch.http_ok},
        {&snapshot.secure, &mismatch.https_ok},
        {&snapshot.socks, &mismatch.socks_ok}};
    for (const auto& [endpoint, flag] : endpoints) {
      const bool ours = points_at_us(*endpoint, mixed_port);
      // Shared by all services and cleared by an absent endpoint too: one service without a SOCKS
      // proxy makes socks_ok false for the whole result.
      if (!ours) *flag = false;
      if (endpoint->has_value()) any_present = true;
      if (ours) ++pointing;
      if (endpoint->has_value() && !ours) elsewhere = true;
    }
    const std::uint32_t flags = snapshot.windows ? snapshot.windows->flags : 0;
    const bool automatic = snapshot.windows && (flags & (kFlagAutoUrl | kFlagAutoDetect)) != 0;
    // Flags 2 with no endpoint is a proxy switched on without a known address, hence a mismatch;
    // flags 6 with no endpoint also has the automatic URL bit and is listed under automatic alone.
    const bool mismatched =
        elsewhere || (!any_present && snapshot.windows && (flags & kFlagProxy) != 0 && !automatic);
    if (automatic) {
      mismatch.automatic.push_back(service);
      if (mismatched) mismatch.mismatched.push_back(service);
    } else if (mismatched) {
      mismatch.mismatched.push_back(service);
    } else if (is_own_proxy_snapshot(snapshot, mixed_port)) {
      lists.configured.push_back(service);
    } else if (pointing == 0) {
      // Nothing points elsewhere at this stage, so zero matches means that no endpoint is set.
      lists.off.push_back(service);
    } else {
      lists.partial.push_back(service);
    }
  }
  if (!mismatch.automatic.empty() || !mismatch.mismatched.empty()) return mismatch;
  if (!lists.configured.empty() && lists.partial.empty() && lists.off.empty())
    return InspectionConfigured{};
  if (lists.configured.empty() && lists.partial.empty()) return InspectionOff{};
  // Mixed results end here, for example one service configured and another off.
  return lists;
}

std::string tun_capture_state(AppState& state, bool tun_enabled) {
  if (!tun_enabled) return "off";
  const auto manager = state.engine_manager_handle();
  if (!manager || core_state(*manager).phase != CoreState::Phase::Running) return "inactive";
  const auto endpoint = controller_endpoint(*manager);
  if (!endpoint) return "unknown";
  const auto device = read_core_tun_config(*endpoint);
  if (!device) return "unknown";
  // A failed read above proves nothing; this is an answer that names no device, so capture is
  // known to be absent.
  if (!*device) return "inactive";
  switch (platform::link_status(**device).state) {
    case platform::LinkState::Up:
      return "ready";
    case platform::LinkState::Down:
      return "inactive";
    case platform::LinkState::Undetermined:
      return "unknown";
  }
  return "unknown";
}

}  // namespace korvalen::desktop
