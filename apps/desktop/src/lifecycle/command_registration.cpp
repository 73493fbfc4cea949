/*
 * Fills a CommandDispatcher by passing it to the register function of each area in turn, so the
 * installed command set is the sum of what those functions add. Nothing is stored here, and the
 * dispatcher is only borrowed for the length of the call.
 */
#include "lifecycle/command_registration.h"

#include "commands/app_updates/app_update_commands.h"
#include "commands/diagnosis/diagnosis_commands.h"
#include "commands/engine/engine_commands.h"
#include "commands/engine/shell_commands.h"
#include "commands/monitor/monitor_commands.h"
#include "commands/packages/package_commands.h"
#include "commands/profiles/profile_commands.h"
#include "commands/proxies/proxies_commands.h"
#include "commands/rules/rules_commands.h"
#include "commands/stats/stats_commands.h"
#include "commands/sysproxy/sysproxy_commands.h"
#include "commands/takeover/takeover_commands.h"
#include "commands/updates/update_commands.h"
#include "notifications/notification_actions.h"
#include "notifications/notification_commands.h"
#include "tray/tray_actions.h"

namespace korvalen::desktop {

// Including an area's header only declares its register function; the call below is what installs
// the handlers. A new area needs both, or its commands are absent for every caller that fills its
// dispatcher here. No call gives back a result to check.
void register_all_commands(CommandDispatcher& dispatcher) {
  register_shell_commands(dispatcher);
  register_window_quit_commands(dispatcher);
  register_notification_commands(dispatcher);
  register_notification_action_commands(dispatcher);
  register_sysproxy_commands(dispatcher);
  register_takeover_commands(dispatcher);
  register_engine_commands(dispatcher);
  register_proxies_commands(dispatcher);
  register_monitor_commands(dispatcher);
  register_stats_commands(dispatcher);
  register_diagnosis_commands(dispatcher);
  register_update_commands(dispatcher);
  register_package_commands(dispatcher);
  register_profile_commands(dispatcher);
  register_rules_commands(dispatcher);
  register_app_update_commands(dispatcher);
}

}  // namespace korvalen::desktop
