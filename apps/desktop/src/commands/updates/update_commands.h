#pragma once

// The configuration snapshot commands (config_snapshots, restore_config_snapshot) and the
// shareable log commands (redact_log_lines, export_log_lines).

#include "app/command_dispatcher.h"

namespace korvalen::desktop {

void register_update_commands(CommandDispatcher& dispatcher);

}  // namespace korvalen::desktop
