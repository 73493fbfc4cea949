#pragma once

// The system-proxy operations the configuration change asks for, and the TUN services the exit
// flow, the health monitor and the notices' buttons call, registered as managed state.

#include <cstdint>
#include <functional>
#include <string>

#include "app/app_handle.h"
#include "korvalen/base/result.h"

namespace korvalen::desktop {

class SysProxyManager;

// The system-proxy operations a configuration change needs. The system-proxy code registers one
// as managed state (register_takeover_steps); a member left empty falls back as its comment says.
struct TakeoverSteps {
  std::function<Result<void, std::string>(SysProxyManager&, std::uint16_t port)> enable;
  // Empty: `enable`.
  std::function<Result<void, std::string>(SysProxyManager&, std::uint16_t port)> enable_tun_aware;
  // Gives the system proxy back from its recovery journal.
  std::function<Result<void, std::string>(SysProxyManager&)> restore_locked;
  // Empty: `restore_locked`.
  std::function<Result<void, std::string>(SysProxyManager&)> disable_tun_aware;
  // Puts back the proxy settings a TUN switch suspended. Empty: nothing to put back.
  std::function<Result<void, std::string>(SysProxyManager&)> restore_tun_suspended_locked;
};

void register_takeover_steps(App& app);

}  // namespace korvalen::desktop
