// Settings queries, UI preferences, LAN addresses and launch at login.

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/verified_save.h"
#include "commands/engine/engine_command_support.h"
#include "engine/core_status_callback.h"
#include "korvalen/json/json_text.h"
#include "korvalen/platform/lan_addresses.h"
#include "korvalen/platform/launch_at_login.h"
#include "korvalen/store/message_language.h"
#include "service_client/service_client.h"
#include "shell/window_settings.h"
#include "shell/window_shell.h"
#include "sysproxy/sysproxy_manager.h"
#include "sysproxy/tun_switch.h"
#include "updates/update_install.h"

namespace korvalen::desktop {
namespace {

// Bounds how long platform_capabilities waits for the service's reply, so that a silent service
// delays the answer by about half a second at most.
constexpr auto kServiceProbeTimeout = std::chrono::milliseconds(500);

CommandFailure failure(std::string text) { return CommandFailure::text(std::move(text)); }

// Lets a lambda without a stated return type return success: the type cannot be deduced from a
// plain `return {}`.
Result<void, std::string> no_failure() { return {}; }

bool one_of(std::string_view value, std::initializer_list<std::string_view> accepted) {
  return std::find(accepted.begin(), accepted.end(), value) != accepted.end();
}

// What this machine can do: a desktop whose proxy settings we can write, a reachable root
// service for TUN, an installation that can install its own updates (an AppImage, or the Debian
// package with a graphical package installer), a place for the login entry.
CommandResult platform_capabilities(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(engine_app_state(context));
  // Stays false when there is no proxy manager, when it has no settings access, when the service
  // names cannot be read, or when the list is empty.
  bool system_proxy = false;
  if (state->sysproxy && state->sysproxy->settings) {
    const auto services = state->sysproxy->settings->service_names();
    system_proxy = services && !services->empty();
  }
  ServiceEndpoint service;
  service.reply_timeout = kServiceProbeTimeout;
  CommandValue reply;
  reply["system_proxy"] = system_proxy;
  // The process id itself is not used; that the query gave a result is what counts as a reachable
  // service.
  reply["tun"] = query_service_core_pid(service).has_value();
  reply["app_update"] = can_install_updates(context.app);
  reply["autostart"] = platform::LaunchAtLogin::for_current_user().has_value();
  return reply;
}

CommandResult get_ui_settings(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(engine_app_state(context));
  // A copy, so the store lock is released before the reply is built.
  const store::UiSettings ui = state->store.lock()->handle.store.ui;
  CommandValue reply;
  reply["theme"] = ui.theme;
  reply["lang"] = ui.lang;
  reply["lightweight_close"] = ui.lightweight_close;
  reply["deep_link_import_confirm"] = ui.deep_link_import_confirm;
  return reply;
}

// Saves one preference with the verified save; the stored language and theme afterwards.
Result<store::UiSettings, std::string> save_preference(AppState& state,
                                                       std::function<void(store::StoreSchema&)> set,
                                                       const UnderLockTest& under_lock = nullptr) {
  // If under_lock supplies a successful result, the setter may be skipped and this still counts as
  // success; an error from either one returns here.
  KV_TRY_VOID(save_store_verified(state, under_lock, [&set](store::StoreSchema& store) {
    set(store);
    return no_failure();
  }));
  // Read under a new lock after the save, so it can include a change that another command made in
  // between. Callers take from it the preferences they did not set themselves.
  return state.store.lock()->handle.store.ui;
}

CommandResult set_theme(CommandContext& context, CommandArgs& args) {
  const auto theme = KV_TRY(args.required<std::string>("theme"));
  // Checked before the state is touched. The match is case-sensitive, so "Dark" is refused and
  // never reaches the store.
  if (!one_of(theme, {"dark", "light", "system"})) {
    return unexpected(failure("invalid theme: " + theme));
  }
  const auto state = KV_TRY(engine_app_state(context));
  auto saved = save_preference(*state, [&](store::StoreSchema& store) { store.ui.theme = theme; });
  if (!saved) return unexpected(failure(saved.error()));
  // The main thread applies the theme to the main window if it exists.
  (void)post_window_settings(context.app, WindowSettings{saved->lang, theme, saved->lightweight_close});
  // Sent only after a successful save, so windows are not told of a theme that was not stored. The
  // payload is a quoted JSON string.
  emit_to_all_windows(context.app, "ui://theme", json::dump_text(nlohmann::json(theme)));
  return nullptr;
}

CommandResult set_lang(CommandContext& context, CommandArgs& args) {
  const auto lang = KV_TRY(args.required<std::string>("lang"));
  // Only these two codes are accepted; a regional form such as "en-US" is refused.
  if (!one_of(lang, {"zh", "en"})) return unexpected(failure("invalid lang: " + lang));
  const auto state = KV_TRY(engine_app_state(context));
  auto saved = save_preference(*state, [&](store::StoreSchema& store) { store.ui.lang = lang; });
  if (!saved) return unexpected(failure(saved.error()));
  // Comes after the save, so a failed save leaves the message language as it was. It comes before
  // the window, event and tray updates, so any text they take from the message language is already
  // in the new one.
  store::set_message_language(lang);
  (void)post_window_settings(context.app, WindowSettings{lang, saved->theme, saved->lightweight_close});
  emit_to_all_windows(context.app, "ui://lang", json::dump_text(nlohmann::json(lang)));
  refresh_tray_hook(context.app);
  return nullptr;
}

CommandResult set_lightweight_close(CommandContext& context, CommandArgs& args) {
  const auto enabled = KV_TRY(args.required<bool>("enabled"));
  const auto state = KV_TRY(engine_app_state(context));
  // Here the posted settings are the only notification; unlike theme and language, no event is
  // sent to the windows.
  auto saved = save_preference(
      *state, [&](store::StoreSchema& store) { store.ui.lightweight_close = enabled; });
  if (!saved) return unexpected(failure(saved.error()));
  (void)post_window_settings(context.app,
                             WindowSettings{saved->lang, saved->theme, saved->lightweight_close});
  return nullptr;
}

CommandResult set_flag_emoji(CommandContext& context, CommandArgs& args) {
  const auto enabled = KV_TRY(args.required<bool>("enabled"));
  const auto state = KV_TRY(engine_app_state(context));
  // The value lives in the engine part of the store but is saved like a preference: this command
  // neither renders the configuration nor runs a configuration change.
  auto saved =
      save_preference(*state, [&](store::StoreSchema& store) { store.engine.flag_emoji = enabled; });
  if (!saved) return unexpected(failure(saved.error()));
  return nullptr;
}

CommandResult set_deep_link_import_confirm(CommandContext& context, CommandArgs& args) {
  const auto enabled = KV_TRY(args.required<bool>("enabled"));
  const auto state = KV_TRY(engine_app_state(context));
  // Runs on the store before the setter. With true stored and true requested it returns success
  // and nothing needs writing; with false stored it returns nullopt and the save goes ahead.
  const UnderLockTest unchanged = [enabled](const store::StoreSchema& store, bool poisoned)
      -> std::optional<Result<void, std::string>> {
    // Tested first, so a poisoned lock is reported even when the stored value already equals the
    // requested one.
    if (poisoned) {
      return Result<void, std::string>(
          unexpected(std::string("poisoned lock: another task failed inside")));
    }
    if (store.ui.deep_link_import_confirm == enabled) return no_failure();
    return std::nullopt;
  };
  auto saved = save_preference(
      *state, [&](store::StoreSchema& store) { store.ui.deep_link_import_confirm = enabled; },
      unchanged);
  if (!saved) return unexpected(failure(saved.error()));
  return nullptr;
}

// The platform leaves out every TUN device; the program's own is left out by its name as well,
// so that its capture address is never offered even where the link kinds cannot be read.
CommandResult lan_addresses(CommandContext&, CommandArgs&) {
  auto addresses = platform::lan_addresses();
  if (!addresses) return unexpected(failure(addresses.error()));
  std::erase_if(*addresses, [](const platform::LanAddress& entry) {
    // Compares the part before a colon, so an alias label made of the device name, ":" and a
    // number is left out too. Without a colon, find gives npos and the whole name is compared; a
    // longer name that merely begins the same way is kept.
    return std::string_view(entry.interface).substr(0, entry.interface.find(':')) == kTunDeviceName;
  });
  // Made an array from the start, so a machine without addresses answers [] and not null.
  CommandValue reply = CommandValue::array();
  for (const auto& entry : *addresses) {
    CommandValue item;
    item["interface"] = entry.interface;
    item["address"] = entry.address;
    reply.push_back(std::move(item));
  }
  return reply;
}

// A facility registered as application state takes precedence over the one for the current user.
// Both autostart commands obtain theirs here, so they act on the same login entry.
Result<platform::LaunchAtLogin, CommandFailure> launch_at_login(App& app) {
  if (const auto configured = app.state<platform::LaunchAtLogin>()) return *configured;
  auto facility = platform::LaunchAtLogin::for_current_user();
  if (!facility) {
    return unexpected(failure("launch at login is unavailable: no configuration directory"));
  }
  return std::move(*facility);
}

CommandResult autostart_status(CommandContext& context, CommandArgs&) {
  const auto facility = KV_TRY(launch_at_login(context.app));
  // A failed query is returned as an error and not as "off", so the page can tell the two apart.
  auto on = facility.query();
  if (!on) return unexpected(failure(on.error()));
  return *on;
}

CommandResult autostart_set(CommandContext& context, CommandArgs& args) {
  const auto enable = KV_TRY(args.required<bool>("enable"));
  // Without a facility the command fails here, even when the request is to disable.
  const auto facility = KV_TRY(launch_at_login(context.app));
  auto done = enable ? facility.enable() : facility.disable();
  if (!done) return unexpected(failure(done.error()));
  return nullptr;
}

}  // namespace

// Callers reach the handlers by these strings, so a string must change together with its callers.
void register_settings_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("platform_capabilities", platform_capabilities);
  dispatcher.register_command("get_ui_settings", get_ui_settings);
  dispatcher.register_command("set_theme", set_theme);
  dispatcher.register_command("set_lang", set_lang);
  dispatcher.register_command("set_lightweight_close", set_lightweight_close);
  dispatcher.register_command("set_flag_emoji", set_flag_emoji);
  dispatcher.register_command("set_deep_link_import_confirm", set_deep_link_import_confirm);
  dispatcher.register_command("lan_addresses", lan_addresses);
  dispatcher.register_command("autostart_status", autostart_status);
  dispatcher.register_command("autostart_set", autostart_set);
}

}  // namespace korvalen::desktop
