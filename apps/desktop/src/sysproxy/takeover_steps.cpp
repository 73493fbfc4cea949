/*
 * Fills two tables of callables and hands them to the app, so that callers reach the takeover and
 * TUN functions through the App. The entries forward their arguments and keep no state of their
 * own. Those that need AppState look it up when called, so registration does not depend on it
 * being there.
 */
#include "sysproxy/takeover_steps.h"

#include <memory>

#include "app/app_state.h"
#include "sysproxy/recovery_journal.h"
#include "sysproxy/takeover.h"
#include "sysproxy/tun_services.h"
#include "sysproxy/tun_suspension.h"
#include "sysproxy/tun_switch.h"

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
  // The pointer is moved away here, so every step has to be set before this line.
  app.manage(std::move(steps));

  // What the tray, the exit flow and the health monitor need of TUN capture.
  auto tun = std::make_shared<TunServices>();
  // Selects the overload that takes just the manager; recovery code elsewhere calls the one that
  // also takes the App.
  tun->restore_tun_suspended_proxy = [](SysProxyManager& manager) {
    return restore_tun_suspended_proxy(manager);
  };
  tun->restore_pre_tun_proxy = [](SysProxyManager& manager) {
    return restore_pre_tun_proxy(manager);
  };
  // The return type is spelled out because the two return statements have different types, which a
  // lambda cannot deduce.
  tun->set_tun_enabled = [](App& caller, bool enable, bool roll_back) -> TunResult {
    const auto state = caller.state<AppState>();
    // A call that comes too early gets an error back instead of dereferencing an empty state.
    if (!state) return unexpected(std::string("Application state is not ready"));
    return set_tun_enabled(caller, *state, enable, roll_back);
  };
  tun->start_tun_core_and_wait = [](App& caller, bool wait_for_adapter) -> TunResult {
    const auto state = caller.state<AppState>();
    if (!state) return unexpected(std::string("Application state is not ready"));
    return start_tun_core_and_wait(caller, *state, wait_for_adapter);
  };
  app.manage(std::move(tun));
}

}  // namespace korvalen::desktop
