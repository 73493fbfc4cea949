/*
 * Publishes the stored TUN flag and system proxy state to the windows, then asks for a tray
 * rebuild.
 */
#include "tray/takeover_status.h"

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "korvalen/json/json_text.h"
#include "shell/window_shell.h"
#include "sysproxy/sysproxy_manager.h"
#include "tray/tray_icon.h"

namespace korvalen::desktop {

void refresh_takeover_status(App& app) {
  const auto state = app.state<AppState>();
  if (!state) return;
  // The store lock ends with this statement; refresh_tray locks the store again.
  const bool tun = state->store.lock()->handle.store.engine.tun_enable;
  emit_to_all_windows(app, "tun://status", json::dump_text(nlohmann::json(tun)));
  emit_current_sysproxy_status(app);
  refresh_tray(app);
}

}  // namespace korvalen::desktop
