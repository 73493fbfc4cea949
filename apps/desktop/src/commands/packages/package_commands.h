#pragma once

// The configuration-package commands: export_config_package and preview_config_package (each
// with its native file dialog), import_config_package and cancel_config_package. Failures answer
// "pkg." codes only.

#include "app/command_dispatcher.h"

namespace korvalen::desktop {

void register_package_commands(CommandDispatcher& dispatcher);

}  // namespace korvalen::desktop
