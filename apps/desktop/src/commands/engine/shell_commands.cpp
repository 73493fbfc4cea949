#include "commands/engine/shell_commands.h"

#include "app/app_state.h"
#include "engine/engine_manager.h"

namespace korvalen::desktop {
namespace {

CommandResult core_status(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(require_state<AppState>(context, "AppState"));
  // The slot lock is held only while copying: the manager takes its own state lock.
  const std::shared_ptr<EngineManager> manager = state->engine_manager_handle();
  return serialize_core_state(manager ? manager->core_state() : CoreState{});
}

}  // namespace

void register_shell_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("core_status", core_status);
}

}  // namespace korvalen::desktop
