#pragma once

// Where the controller of the engine manager's core is: the port and secret the manager recorded
// when it started or adopted the core.

#include <optional>
#include <string>

#include "controller/controller_client.h"
#include "korvalen/base/result.h"

namespace korvalen::desktop {

class AppState;
class EngineManager;

// The controller port and secret recorded by the engine manager; the state lock is held only
// while copying them.
std::optional<ControllerEndpoint> controller_endpoint(const EngineManager& manager);

// The recorded endpoint of the core in AppState's engine-manager slot, or "Core is not running"
// / "内核未运行". The core state is not consulted: the recorded endpoint is the test.
Result<ControllerEndpoint, std::string> running_controller_endpoint(AppState& state);

}  // namespace korvalen::desktop
