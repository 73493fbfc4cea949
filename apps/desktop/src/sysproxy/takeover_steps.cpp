#include "sysproxy/takeover_steps.h"

#include <memory>

#include "sysproxy/recovery_journal.h"
#include "sysproxy/takeover.h"
#include "sysproxy/tun_suspension.h"
#include "transaction/transaction_steps.h"

namespace korvalen::desktop {

void register_takeover_steps(App& app) {
  auto steps = std::make_shared<TakeoverSteps>();
  steps->enable = [](SysProxyManager& manager, std::uint16_t port) {
    return enable_system_proxy(manager, port);
  };
  steps->enable_tun_aware = [](SysProxyManager& manager, std::uint16_t port) {
    return enable_system_proxy_tun_aware(manager, port);
  };
  steps->restore_locked = [](SysProxyManager& manager) {
    return restore_system_proxy_locked(manager);
  };
  steps->disable_tun_aware = [](SysProxyManager& manager) {
    return disable_system_proxy_tun_aware(manager);
  };
  steps->restore_tun_suspended_locked = [](SysProxyManager& manager) {
    return restore_tun_suspended_proxy_locked(manager);
  };
  app.manage(std::move(steps));
}

}  // namespace korvalen::desktop
