/*
 * Gathers configuration, package information and command authority into one record, keeping only
 * the address of `assets`, which must outlive it.
 */
#include "shell/application_context.h"

namespace korvalen::desktop {

ApplicationContext build_app_context(const AssetTable& assets) {
  ApplicationContext context;
  context.config = build_application_config();
  context.assets = &assets;
  context.package = package_info(context.config);
  context.authority = build_command_authority();
  return context;
}

}  // namespace korvalen::desktop
