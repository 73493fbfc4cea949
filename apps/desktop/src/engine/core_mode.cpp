#include "engine/core_mode.h"

#include <nlohmann/json.hpp>

#include "controller/controller_client.h"
#include "engine/controller_endpoint.h"
#include "engine/core_status_callback.h"
#include "engine/engine_manager.h"
#include "korvalen/json/json_text.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/unicode.h"
#include "shell/window_shell.h"

namespace korvalen::desktop {
namespace {

// Engine texts shown in a message are cut to this many bytes, and a mode list to this many names.
constexpr std::size_t kShownEngineBytes = 64;
constexpr std::size_t kShownModes = 8;

std::string shown(std::string_view engine_text) {
  if (engine_text.size() <= kShownEngineBytes) return std::string(engine_text);
  // The controller's answer is UTF-8 already; a cut inside a character is cut back to its start.
  std::size_t end = kShownEngineBytes;
  while (end > 0 && (static_cast<unsigned char>(engine_text[end]) & 0xC0) == 0x80) --end;
  return std::string(engine_text.substr(0, end)) + "…";
}

const json::Value* text_member(const json::Value& object, std::string_view key) {
  const json::Value* found = object.is_object() ? object.find(key) : nullptr;
  return found != nullptr && found->is_string() ? found : nullptr;
}

Result<void, std::string> patch_mode(const ControllerEndpoint& endpoint, const std::string& mode) {
  const LoopbackControllerClient client(endpoint);
  auto response =
      client.send("PATCH", "/configs", json::dump_text(nlohmann::json{{"mode", mode}}));
  if (!response) return unexpected("patch mode: " + response.error().detail);
  if (response->status > 299) {
    return unexpected(controller_status_error("patch mode", response->status, response->body));
  }
  return {};
}

bool reports_mode(const json::Value& configs, const std::string& mode) {
  const json::Value* reported = text_member(configs, "mode");
  return reported != nullptr && text::to_lower_ascii(reported->string) == text::to_lower_ascii(mode);
}

// sing-box answers 204 to a mode it does not know and keeps its mode; only its answer to GET
// /configs tells. Both engines report the mode in their own case ("global", "Global").
Result<void, std::string> check_mode_taken(const ControllerEndpoint& endpoint,
                                           const std::string& mode) {
  const json::Value configs = KV_TRY(controller_get_json(endpoint, "/configs"));
  if (reports_mode(configs, mode)) return {};
  const json::Value* reported = text_member(configs, "mode");
  const std::string now = reported != nullptr ? reported->string : std::string();
  std::string modes;
  const json::Value* listed = configs.is_object() ? configs.find("mode-list") : nullptr;
  if (listed != nullptr && listed->is_array()) {
    for (std::size_t i = 0; i < listed->items.size() && i < kShownModes; ++i) {
      if (!listed->items[i].is_string()) continue;
      if (!modes.empty()) modes += ", ";
      modes += shown(listed->items[i].string);
    }
  }
  if (modes.empty()) {
    return unexpected(text::format(
        {"The core did not take routing mode {}: it still reports {}",
         "内核未接受路由模式 {}：它仍报告 {}"},
        {mode, now.empty() ? "-" : shown(now)}));
  }
  return unexpected(text::format(
      {"The core did not take routing mode {}: it still reports {} and knows only {}",
       "内核未接受路由模式 {}：它仍报告 {}，且只支持 {}"},
      {mode, now.empty() ? "-" : shown(now), modes}));
}

}  // namespace

Result<void, std::string> apply_core_mode(App& app, AppState& state, const std::string& mode) {
  if (const auto endpoint = running_controller_endpoint(state)) {
    if (mode != "rule" && mode != "global" && mode != "direct") {
      return unexpected("unknown mode: " + mode);
    }
    KV_TRY_VOID(patch_mode(*endpoint, mode));
    KV_TRY_VOID(check_mode_taken(*endpoint, mode));
    // A sing-box restarted after a crash is held to the mode it runs in now.
    if (const auto manager = state.engine_manager_handle()) {
      auto record = manager->state.lock();
      if (!record->listeners.routing_mode.empty()) record->listeners.routing_mode = mode;
    }
  }
  *state.mode_cache.lock() = mode;
  emit_to_all_windows(app, "core://mode", json::dump_text(nlohmann::json(mode)));
  refresh_tray_hook(app);
  return {};
}

Result<void, std::string> settle_engine_mode(const ControllerEndpoint& endpoint,
                                             const std::string& mode) {
  const json::Value configs = KV_TRY(controller_get_json(endpoint, "/configs"));
  if (reports_mode(configs, mode)) return {};
  KV_TRY_VOID(patch_mode(endpoint, mode));
  return check_mode_taken(endpoint, mode);
}

render::RoutingMode current_routing_mode(AppState& state) {
  const std::string cached = *state.mode_cache.lock();
  return render::parse_routing_mode(cached).value_or(render::RoutingMode::Rule);
}

}  // namespace korvalen::desktop
