#pragma once

// The diagnosis commands: "run_diagnosis" (the seven-check run with progress events) and
// "diagnose_dns" (the DNS path diagnosis of one domain).

#include "app/command_dispatcher.h"

namespace korvalen::desktop {

void register_diagnosis_commands(CommandDispatcher& dispatcher);

}  // namespace korvalen::desktop
