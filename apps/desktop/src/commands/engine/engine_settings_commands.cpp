// Engine choice and preflight, the engine options, DNS settings and unified delay: the commands
// that change what the engine configuration says go through the configuration change.

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/script_worker_path.h"
#include "app/verified_save.h"
#include "commands/engine/engine_command_support.h"
#include "commands/engine/engine_commands.h"
#include "engine/core_status_callback.h"
#include "engine/engine_manager.h"
#include "engine/ensure_core_running.h"
#include "korvalen/json/json_text.h"
#include "korvalen/render/dns_settings.h"
#include "korvalen/render/render_config.h"
#include "korvalen/render/render_error.h"
#include "korvalen/text/bilingual.h"
#include "shell/window_shell.h"
#include "transaction/config_change.h"

namespace korvalen::desktop {
namespace {

CommandFailure failure(std::string text) { return CommandFailure::text(std::move(text)); }

// The match is exact and case-sensitive. The accepted word is "singbox" without a hyphen, unlike
// the "sing-box" in release asset names.
Result<store::EngineKind, std::string> engine_argument(const std::string& name) {
  if (name == "mihomo") return store::EngineKind::Mihomo;
  if (name == "singbox") return store::EngineKind::SingBox;
  return unexpected("unknown engine: " + name);
}

// Renders `store` with `change` applied to a copy; the text is dropped.
Result<void, std::string> render_check(const store::StoreSchema& store, bool with_overrides) {
  // With no active profile there is nothing to render, and the check counts as passed.
  if (!store.active_profile) return {};
  auto rendered = render::render_config(store, with_overrides, script_worker_executable());
  if (!rendered) return unexpected(render::render_error_message(rendered.error()));
  return {};
}

}  // namespace

Result<void, std::string> render_engine_config_check(const store::StoreSchema& store,
                                                     store::EngineKind engine,
                                                     bool with_overrides) {
  // Comes before the profile test, so DNS settings that do not suit the engine are refused even
  // when no profile is active.
  KV_TRY_VOID(render::validate_dns_settings(store.dns, engine));
  if (!store.active_profile) return {};
  // render_config has no engine parameter and takes the choice from the store it is given, so the
  // candidate engine is set in a copy and the caller's store stays as it was.
  store::StoreSchema copy = store;
  copy.engine.engine = engine;
  return render_check(copy, with_overrides);
}

namespace {

// A dry run of set_engine's configuration check: it works on a copy and stores nothing. It does
// not look for the engine's executable, so a pass here does not mean that set_engine will accept
// the engine.
CommandResult engine_preflight(CommandContext& context, CommandArgs& args) {
  const auto name = KV_TRY(args.required<std::string>("engine"));
  const auto engine = engine_argument(name);
  if (!engine) return unexpected(failure(engine.error()));
  const auto state = KV_TRY(engine_app_state(context));
  // The copy lets the lock go at the end of this statement, so the store is not held locked while
  // the configuration is rendered.
  const store::StoreSchema copy = state->store.lock()->handle.store;
  // The flag is inverted on its way in: safe mode on means a check without overrides.
  if (auto checked = render_engine_config_check(copy, *engine, !state->safe_mode.load());
      !checked) {
    return unexpected(failure(checked.error()));
  }
  return nullptr;
}

CommandResult set_engine(CommandContext& context, CommandArgs& args) {
  const auto name = KV_TRY(args.required<std::string>("engine"));
  const auto state = KV_TRY(engine_app_state(context));
  const auto engine = engine_argument(name);
  if (!engine) return unexpected(failure(engine.error()));
  const std::string label(engine_label(*engine));
  // Tested before anything is changed, so that a missing executable is reported while the stored
  // engine is still the old one.
  if (!locate_core_binary(state->data_dir, label)) {
    return unexpected(failure(text::format({"Core {} is not installed; download it in Settings first",
                                            "内核 {} 未安装，请先在设置页下载"},
                                           {label})));
  }
  AppState& live = *state;
  // The check runs inside the mutation, on the store it is handed and not on an earlier copy, so
  // settings saved in the meantime are tested too. A failed check returns before the assignment
  // and leaves that store's engine unchanged.
  const ConfigMutation choose = [&live, engine = *engine](
                                    store::StoreSchema& store) -> Result<void, std::string> {
    KV_TRY_VOID(render_engine_config_check(store, engine, !live.safe_mode.load()));
    store.engine.engine = engine;
    return Result<void, std::string>();
  };
  App& app = context.app;
  // The same mutation fills both places of the change, so the check is repeated wherever it is
  // applied. A failure returns here, before the log entry, the tray refresh and the event.
  if (auto changed = run_config_change(app, live, {choose, choose}); !changed) {
    return unexpected(failure(changed.error()));
  }
  const auto manager = live.engine_manager_handle();
  // There may be no engine manager; the log then shows a default-constructed state.
  const CoreState core = manager ? manager->core_state() : CoreState{};
  log_core_decision(live.data_dir / "runtime",
                    "set_engine: -> " + name + " status=" + core_state_debug_text(core));
  refresh_tray_hook(app);
  // The payload is JSON text, so the name is sent as a quoted string.
  emit_to_all_windows(app, "engine://changed", json::dump_text(nlohmann::json(name)));
  return nullptr;
}

CommandResult get_engine_config(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(engine_app_state(context));
  // The guard must outlive `engine`, which is a reference into the locked store. It is held until
  // the function returns, so the search for the executable also runs under the lock.
  const auto live = state->store.lock();
  const store::EngineConfig& engine = live->handle.store.engine;
  const std::string label(engine_label(engine.engine));
  const auto found = locate_core_binary(state->data_dir, label);
  CommandValue reply;
  reply["engine"] = label;
  reply["mixed_port"] = engine.mixed_port;
  reply["allow_lan"] = engine.allow_lan;
  // korvalen-service runs a TUN core for this machine alone (it rewrites its configuration to
  // allow-lan false on 127.0.0.1): the user's allow_lan is kept for when TUN is off again, and
  // this says that meanwhile no other device is served.
  reply["lan_blocked_by_tun"] = engine.allow_lan && engine.tun_enable;
  reply["flag_emoji"] = engine.flag_emoji;
  reply["unified_delay"] = engine.unified_delay;
  reply["linux_wireguard_coexist"] = engine.linux_wireguard_coexist;
  reply["proxy_bypass"] = engine.proxy_bypass;
  // Whatever the next start would run counts, wherever it was found.
  reply["core_installed"] = found.has_value();
  // Where an engine put by hand is found (then the variable and PATH): the page names them to a
  // user who cannot download one.
  CommandValue folders = CommandValue::array();
  for (const auto& folder : core_search_folders(state->data_dir)) folders.push_back(folder.string());
  reply["core_folders"] = std::move(folders);
  return reply;
}

CommandResult get_dns_settings(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(engine_app_state(context));
  const store::DnsSettings dns = state->store.lock()->handle.store.dns;
  // The store's own serializer writes the text, which is parsed back into a reply value. The page
  // thus gets the field names that the store uses, without a second list of them here.
  return CommandValue::parse(store::serialize_dns_settings_compact(dns));
}

CommandResult set_dns_settings(CommandContext& context, CommandArgs& args) {
  // The store's deserializer reads the argument, so badly formed settings are refused before the
  // application state is looked up.
  const auto settings = KV_TRY(args.read<store::DnsSettings>(
      "settings", [](json::Value& value, store::DnsSettings& out) -> Result<void, json::JsonError> {
        auto read = store::deserialize_dns_settings(value);
        if (!read) return unexpected(std::move(read).error());
        out = std::move(read).value();
        return {};
      }));
  const auto state = KV_TRY(engine_app_state(context));
  AppState& live = *state;
  // Both captures are references; they stay valid because `settings` and `state` live until this
  // handler returns.
  const ConfigMutation apply = [&live, &settings](
                                   store::StoreSchema& store) -> Result<void, std::string> {
    // Validates against the engine of the store being changed, so an engine switch made since the
    // page was opened is taken into account.
    KV_TRY_VOID(render::validate_dns_settings(settings, store.engine.engine));
    // The new settings are tried in a copy. The store itself takes them only after validation and
    // rendering have both passed.
    store::StoreSchema rendered = store;
    rendered.dns = settings;
    KV_TRY_VOID(render_check(rendered, !live.safe_mode.load()));
    store.dns = settings;
    return Result<void, std::string>();
  };
  if (auto changed = run_config_change(context.app, live, {apply, apply}); !changed) {
    return unexpected(failure(changed.error()));
  }
  return nullptr;
}

CommandResult set_unified_delay(CommandContext& context, CommandArgs& args) {
  const auto enabled = KV_TRY(args.required<bool>("enabled"));
  const auto state = KV_TRY(engine_app_state(context));
  AppState& live = *state;
  // Held until the function returns, so the exit state tested next is read under the lock and the
  // whole change runs under it as well.
  auto exit_guard = live.exit_lock.lock();
  if (live.exit_state.load() != ExitState::Idle) {
    return unexpected(failure(exit_refusal_text()));
  }
  store::EngineConfig stored = live.store.lock()->handle.store.engine;
  // Asking for the value already stored succeeds at once, with no save and no configuration
  // change.
  if (stored.unified_delay == enabled) return nullptr;
  const auto set_value = [enabled](store::StoreSchema& store) {
    store.engine.unified_delay = enabled;
    return Result<void, std::string>();
  };
  Result<void, std::string> outcome;
  // For sing-box the value is only saved; for the other engine it goes through the configuration
  // change.
  if (stored.engine == store::EngineKind::SingBox) {
    // Repeats the comparison on the store as it is at saving time, since the copy above may be out
    // of date by then. A result ends the save with that outcome; nullopt lets it go on to
    // set_value.
    const UnderLockTest unchanged = [enabled](const store::StoreSchema& store, bool)
        -> std::optional<Result<void, std::string>> {
      if (store.engine.unified_delay == enabled) return Result<void, std::string>();
      return std::nullopt;
    };
    outcome = save_store_verified(live, unchanged, set_value);
  } else {
    ConfigChange change{set_value, set_value};
    // Tells run_config_change that exit_guard above already holds the lock. The two belong
    // together: without the guard this flag would be untrue.
    change.exit_lock_held = true;
    change.commit_takes_candidate = true;
    outcome = run_config_change(context.app, live, change);
  }
  if (!outcome) return unexpected(failure(outcome.error()));
  return nullptr;
}

}  // namespace

// The strings are the names by which commands are called. A handler can be renamed freely, but
// changing a string breaks its callers.
void register_engine_settings_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("engine_preflight", engine_preflight);
  dispatcher.register_command("set_engine", set_engine);
  dispatcher.register_command("get_engine_config", get_engine_config);
  dispatcher.register_command("get_dns_settings", get_dns_settings);
  dispatcher.register_command("set_dns_settings", set_dns_settings);
  dispatcher.register_command("set_unified_delay", set_unified_delay);
}

}  // namespace korvalen::desktop
