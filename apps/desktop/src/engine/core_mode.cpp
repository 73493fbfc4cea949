#include "engine/core_mode.h"

#include <nlohmann/json.hpp>

#include "controller/controller_client.h"
#include "engine/controller_endpoint.h"
#include "engine/core_status_callback.h"
#include "engine/engine_manager.h"
#include "engine/ensure_core_running.h"
#include "korvalen/json/json_text.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/unicode.h"
#include "notifications/redaction.h"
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

render::RoutingMode mode_named(const std::string& mode) {
  return render::parse_routing_mode(mode).value_or(render::RoutingMode::Rule);
}

// Writes `mode` into the configuration text the manager launches its core from again. A text
// that cannot be rewritten stays as it is (a respawned core is still made to report the mode
// once it answers), and the decision log says why.
void write_applied_mode(EngineManager& manager, render::RoutingMode mode) {
  // The text is rewritten off the lock, which a launch takes inside state_lock.
  const std::optional<std::string> applied = *manager.applied_config.lock();
  if (!applied) return;
  const store::EngineKind engine = is_engine_binary(manager.binary_path, "sing-box")
                                       ? store::EngineKind::SingBox
                                       : store::EngineKind::Mihomo;
  auto rewritten = render::set_routing_mode(*applied, engine, mode);
  if (!rewritten) {
    log_core_decision(manager.runtime_dir, "mode not written into the applied configuration: " +
                                               redact_secrets(rewritten.error()));
    return;
  }
  auto current = manager.applied_config.lock();
  // An adoption may have replaced the text meanwhile; everything else that does holds the mode
  // hold.
  if (*current == applied) *current = std::move(*rewritten);
}

}  // namespace

Result<void, std::string> apply_core_mode(App& app, AppState& state, const std::string& mode) {
  const auto manager = state.engine_manager_handle();
  {
    // A start, a reload or a readiness probe fixing the core's mode meanwhile sees the pick
    // before or after it was made, never the engine set and the pick not yet.
    const std::unique_lock hold = manager ? manager->hold_routing_mode() : state.mode_cache->hold();
    const std::optional<ControllerEndpoint> endpoint =
        manager ? controller_endpoint(*manager) : std::nullopt;
    if (endpoint) {
      if (mode != "rule" && mode != "global" && mode != "direct") {
        return unexpected("unknown mode: " + mode);
      }
      KV_TRY_VOID(patch_mode(*endpoint, mode));
      KV_TRY_VOID(check_mode_taken(*endpoint, mode));
    }
    state.mode_cache->set(mode);
    if (manager) {
      manager->state.lock()->listeners.routing_mode = mode_named(mode);
      // A respawn after a crash starts from this text.
      if (endpoint) write_applied_mode(*manager, mode_named(mode));
    }
  }
  emit_to_all_windows(app, "core://mode", json::dump_text(nlohmann::json(mode)));
  refresh_tray_hook(app);
  return {};
}

Result<bool, std::string> settle_engine_mode(const ControllerEndpoint& endpoint,
                                             const std::string& mode) {
  const json::Value configs = KV_TRY(controller_get_json(endpoint, "/configs"));
  if (reports_mode(configs, mode)) return false;
  KV_TRY_VOID(patch_mode(endpoint, mode));
  KV_TRY_VOID(check_mode_taken(endpoint, mode));
  return true;
}

render::RoutingMode wanted_routing_mode(EngineManager& manager) {
  if (const auto pick = manager.mode_pick()) return mode_named(pick->mode());
  return manager.state.lock()->listeners.routing_mode;
}

render::RoutingMode start_routing_mode(EngineManager& manager, render::RoutingMode given) {
  if (const auto pick = manager.mode_pick()) return mode_named(pick->mode());
  return given;
}

Result<void, std::string> settle_core_mode(EngineManager& manager,
                                           const ControllerEndpoint& endpoint) {
  const render::RoutingMode wanted = wanted_routing_mode(manager);
  const bool set =
      KV_TRY(settle_engine_mode(endpoint, std::string(render::routing_mode_name(wanted))));
  if (set) write_applied_mode(manager, wanted);
  return {};
}

render::RoutingMode current_routing_mode(AppState& state) {
  return mode_named(state.mode_cache->mode());
}

}  // namespace korvalen::desktop
