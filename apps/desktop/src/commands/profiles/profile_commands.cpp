/*
 * Hands one dispatcher to the registration function of four profile command groups and the
 * override group, so a single call registers them all.
 */
#include "commands/profiles/profile_commands.h"

#include "commands/profiles/profile_command_support.h"

namespace korvalen::desktop {

void register_profile_commands(CommandDispatcher& dispatcher) {
  register_profile_listing_commands(dispatcher);
  register_profile_import_commands(dispatcher);
  register_profile_change_commands(dispatcher);
  register_profile_edit_commands(dispatcher);
  register_override_commands(dispatcher);
}

}  // namespace korvalen::desktop
