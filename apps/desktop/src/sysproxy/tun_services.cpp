/*
 * Forwards each TUN operation to the function registered in the TunServices managed state. Every
 * wrapper checks both the state and the member first, because calling an empty std::function
 * throws std::bad_function_call.
 */
#include "sysproxy/tun_services.h"

namespace korvalen::desktop {
namespace {

const std::string kUnavailable = "TUN switching is not available in this build";

}  // namespace

Result<void, std::string> restore_tun_suspended_proxy(App& app, SysProxyManager& manager) {
  const auto services = app.state<TunServices>();
  // Without the service nothing can have been parked through it, so this is success, whereas the
  // other three wrappers answer with kUnavailable.
  if (!services || !services->restore_tun_suspended_proxy) return {};
  return services->restore_tun_suspended_proxy(manager);
}

Result<void, std::string> restore_pre_tun_proxy(App& app, SysProxyManager& manager) {
  const auto services = app.state<TunServices>();
  // This is an error because the caller asked for settings that cannot be brought back here.
  if (!services || !services->restore_pre_tun_proxy) return unexpected(kUnavailable);
  return services->restore_pre_tun_proxy(manager);
}

Result<void, std::string> set_tun_enabled(App& app, bool enable, bool roll_back) {
  const auto services = app.state<TunServices>();
  if (!services || !services->set_tun_enabled) return unexpected(kUnavailable);
  return services->set_tun_enabled(app, enable, roll_back);
}

Result<void, std::string> start_tun_core_and_wait(App& app, bool wait_for_adapter) {
  const auto services = app.state<TunServices>();
  if (!services || !services->start_tun_core_and_wait) return unexpected(kUnavailable);
  return services->start_tun_core_and_wait(app, wait_for_adapter);
}

}  // namespace korvalen::desktop
