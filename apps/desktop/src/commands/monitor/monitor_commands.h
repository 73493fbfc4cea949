#pragma once

// The Monitor page's commands: close_connection and current_outbound on the core's controller,
// and the live feed subscriptions (traffic, connections, logs) with clear_logs.

#include <optional>
#include <string>
#include <string_view>

#include "app/command_dispatcher.h"

namespace korvalen::desktop {

// The policy unmatched traffic takes according to a configuration text: route.final of a
// sing-box JSON text, else the target of the first "MATCH," line.
std::optional<std::string> final_outbound_hint(std::string_view config_text);

void register_monitor_commands(CommandDispatcher& dispatcher);

}  // namespace korvalen::desktop
