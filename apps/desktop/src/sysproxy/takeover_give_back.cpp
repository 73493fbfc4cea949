/*
 * Gives the proxy back before the program ends, raising `exiting` ahead of the wait for
 * operation_lock so that a takeover already running notices it and rolls itself back.
 */
#include "sysproxy/takeover_give_back.h"

#include "sysproxy/recovery_journal.h"
#include "sysproxy/sysproxy_manager.h"
#include "sysproxy/tun_services.h"

namespace korvalen::desktop {

Result<void, std::string> restore_takeover_for_exit(App& app, SysProxyManager& manager, bool tun) {
  manager.exiting.store(true);
  auto operation = manager.operation_lock.lock();
  auto restored = restore_system_proxy_from_journal(manager);
  if (restored && tun) restored = restore_tun_suspended_proxy(app, manager);
  // Lowered again so that takeovers work if the program stays open.
  if (!restored) manager.exiting.store(false);
  return restored;
}

}  // namespace korvalen::desktop
