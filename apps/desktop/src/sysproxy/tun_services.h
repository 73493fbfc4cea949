#pragma once

// The TUN services the exit flow, the health monitor and the notices' buttons call, filled by
// the TUN switching code when it registers (managed state). An empty service answers as TUN
// capture that is not there: nothing to give back, and a switch that fails with its own text.

#include <functional>
#include <string>

#include "app/app_handle.h"
#include "korvalen/base/result.h"

namespace korvalen::desktop {

class SysProxyManager;

struct TunServices {
  // The caller holds the system-proxy manager's operation lock.
  std::function<Result<void, std::string>(SysProxyManager&)> restore_tun_suspended_proxy;
  // The caller holds the operation lock; restores the settings from before TUN capture.
  std::function<Result<void, std::string>(SysProxyManager&)> restore_pre_tun_proxy;
  std::function<Result<void, std::string>(App&, bool enable, bool roll_back)> set_tun_enabled;
  std::function<Result<void, std::string>(App&, bool wait_for_adapter)> start_tun_core_and_wait;
};

Result<void, std::string> restore_tun_suspended_proxy(App& app, SysProxyManager& manager);
Result<void, std::string> restore_pre_tun_proxy(App& app, SysProxyManager& manager);
Result<void, std::string> set_tun_enabled(App& app, bool enable, bool roll_back);
Result<void, std::string> start_tun_core_and_wait(App& app, bool wait_for_adapter);

}  // namespace korvalen::desktop
