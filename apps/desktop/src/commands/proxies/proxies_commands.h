#pragma once

// The Nodes page's commands: proxies_snapshot, select_proxy, reset_proxy_selection,
// test_group_delay, the four delay-batch commands, and the site test test_site.

#include "app/command_dispatcher.h"

namespace korvalen::desktop {

void register_proxies_commands(CommandDispatcher& dispatcher);

}  // namespace korvalen::desktop
