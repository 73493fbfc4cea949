#include "engine/core_mode.h"

#include <nlohmann/json.hpp>

#include "controller/controller_client.h"
#include "engine/controller_endpoint.h"
#include "engine/core_status_callback.h"
#include "korvalen/json/json_text.h"
#include "shell/window_shell.h"

namespace korvalen::desktop {

Result<void, std::string> apply_core_mode(App& app, AppState& state, const std::string& mode) {
  if (const auto endpoint = running_controller_endpoint(state)) {
    if (mode != "rule" && mode != "global" && mode != "direct") {
      return unexpected("unknown mode: " + mode);
    }
    const LoopbackControllerClient client(*endpoint);
    auto response =
        client.send("PATCH", "/configs", json::dump_text(nlohmann::json{{"mode", mode}}));
    if (!response) return unexpected("patch mode: " + response.error().detail);
    if (response->status > 299) {
      return unexpected("patch mode: HTTP " + std::to_string(response->status));
    }
  }
  *state.mode_cache.lock() = mode;
  emit_to_all_windows(app, "core://mode", json::dump_text(nlohmann::json(mode)));
  refresh_tray_hook(app);
  return {};
}

}  // namespace korvalen::desktop
