#pragma once

// The application context: the one read-only record through which the program describes
// itself to the window shell (configuration, embedded assets, package information, command
// authority). Built once at start, before the shell exists; read-only afterwards.

#include "config/application_config.h"
#include "config/command_permissions.h"
#include "shell/asset_table.h"

namespace korvalen::desktop {

struct ApplicationContext {
  ApplicationConfig config;
  const AssetTable* assets = nullptr;
  PackageInfo package;
  CommandAuthority authority;
};

ApplicationContext build_app_context(const AssetTable& assets);

}  // namespace korvalen::desktop
