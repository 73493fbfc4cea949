/*
 * Copies the core's controller port and secret out of the manager's locked state, and reports a
 * missing manager and a missing secret with the same error.
 */
#include "engine/controller_endpoint.h"

#include "app/app_state.h"
#include "engine/engine_manager.h"
#include "korvalen/store/message_language.h"

namespace korvalen::desktop {

std::optional<ControllerEndpoint> controller_endpoint(const EngineManager& manager) {
  // The guard lives until return, so port and secret are copied as one consistent pair.
  const auto record = manager.state.lock();
  if (!record->controller_secret) return std::nullopt;
  return ControllerEndpoint{record->controller_port, *record->controller_secret};
}

Result<ControllerEndpoint, std::string> running_controller_endpoint(AppState& state) {
  const auto manager = state.engine_manager_handle();
  std::optional<ControllerEndpoint> endpoint;
  if (manager) endpoint = controller_endpoint(*manager);
  if (!endpoint) {
    return korvalen::unexpected(
        std::string(store::choose_message("Core is not running", "内核未运行")));
  }
  return *endpoint;
}

}  // namespace korvalen::desktop
