// The override commands: listing, creation from a template, editing, switching, binding to a
// profile, removal, re-applying all of them and validating them under one time budget.
//
// A change that can alter what the active profile renders runs as a configuration change; every
// other change is a store-only save. The choice is made holding the exit mutex, which the command
// keeps to its end on both roads.

#include <chrono>

#include "app/script_worker_path.h"
#include "app/uuid.h"
#include "app/verified_save.h"
#include "commands/profiles/profile_command_support.h"
#include "commands/profiles/profile_commands.h"
#include "engine/core_status_callback.h"
#include "korvalen/overrides/override_apply.h"
#include "korvalen/store/record_edits.h"
#include "korvalen/text/bilingual.h"
#include "transaction/config_change.h"

namespace korvalen::desktop {
namespace {

using store::StoreSchema;

// Comments only: a merge of nothing until the user edits it.
constexpr std::string_view kMergeTemplate =
    "# merge 补丁示例：覆盖端口\n"
    "# mixed-port: 7897\n";
// Returns the configuration as it came, so a new script override changes nothing until it is
// edited.
constexpr std::string_view kScriptTemplate =
    "function main(config) {\n"
    "  // 在此编辑覆写脚本\n"
    "  return config;\n"
    "}";

// Shared by a whole validation run, not granted per override: if the first one uses 4 seconds, 1
// second is left for all the others.
constexpr auto kValidationBudget = std::chrono::seconds(5);

// Goes through the store's own serializer, so the fields of an override are not listed a second
// time here.
CommandValue override_json(const store::OverrideDef& override_def) {
  return CommandValue::parse(store::serialize_override_compact(override_def));
}

// Whether the active profile lists `override_id`.
bool bound_to_active(const StoreSchema& store, std::string_view override_id) {
  // No active profile, or an active id that matches no profile, counts as not bound.
  if (!store.active_profile) return false;
  const store::Profile* active = store::find_profile(store.profiles, *store.active_profile);
  if (!active) return false;
  return std::find(active->override_ids.begin(), active->override_ids.end(), override_id) !=
         active->override_ids.end();
}

// The road of a change chosen by `concerns_active`, with the exit mutex held throughout: a
// configuration change, or a save of the mutated live store.
Result<void, std::string> change_overrides(
    App& app, AppState& state, const std::function<bool(const StoreSchema&)>& concerns_active,
    const ConfigMutation& mutation) {
  // Taken before the choice and held until the chosen road has finished, as the file's opening
  // rule demands.
  const auto exit_guard = state.exit_lock.lock();
  // Asked of the store as it is before the mutation. The store lock lasts for this statement only,
  // so the predicate must work on the reference it gets and not lock the store itself.
  const bool through_core = concerns_active(state.store.lock()->handle.store);
  if (through_core) {
    ConfigChange change{mutation, mutation};
    // Tells run_config_change that the exit mutex is already held by this call.
    change.exit_lock_held = true;
    return run_config_change(app, state, change);
  }
  return save_store_verified(state, nullptr, mutation);
}

// An absent field keeps its value, while an empty string is a value and overwrites: with only name
// given, the content stays as it was. An unknown id fails before anything is changed.
Result<void, std::string> apply_override_edit(StoreSchema& store, const std::string& id,
                                              const std::optional<std::string>& content,
                                              const std::optional<std::string>& name) {
  for (store::OverrideDef& override_def : store.overrides) {
    if (override_def.id != id) continue;
    if (content) override_def.content = *content;
    if (name) override_def.name = *name;
    return {};
  }
  return unexpected(std::string("override not found"));
}

// Sets the given state instead of flipping it, so repeating the call gives the same result.
Result<void, std::string> apply_override_switch(StoreSchema& store, const std::string& id,
                                                bool enabled) {
  for (store::OverrideDef& override_def : store.overrides) {
    if (override_def.id != id) continue;
    override_def.enabled = enabled;
    return {};
  }
  return unexpected(std::string("override not found"));
}

// Repeating a call changes nothing more. With ids [a, b], binding b again leaves the list alone
// and binding c appends it, giving [a, b, c]; unbinding drops every occurrence. An unknown profile
// is an error.
Result<void, std::string> apply_override_binding(StoreSchema& store, const std::string& profile_id,
                                                 const std::string& override_id, bool enabled) {
  for (store::Profile& profile : store.profiles) {
    if (profile.id != profile_id) continue;
    auto& ids = profile.override_ids;
    if (!enabled) {
      std::erase(ids, override_id);
    } else if (std::find(ids.begin(), ids.end(), override_id) == ids.end()) {
      ids.push_back(override_id);
    }
    return {};
  }
  return unexpected(std::string("profile not found"));
}

// Clears the record and each profile's reference to it in one mutation, so no profile is left
// listing an id that has no override. An unknown id changes nothing and is not reported.
void remove_override_record(StoreSchema& store, const std::string& id) {
  std::erase_if(store.overrides,
                [&id](const store::OverrideDef& override_def) { return override_def.id == id; });
  for (store::Profile& profile : store.profiles) std::erase(profile.override_ids, id);
}

CommandResult list_overrides(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(profile_app_state(context));
  // Copied under the store lock, which is released before the serialization starts.
  const std::vector<store::OverrideDef> overrides = state->store.lock()->handle.store.overrides;
  return CommandValue::parse(store::serialize_overrides_compact(overrides));
}

CommandResult create_override(CommandContext& context, CommandArgs& args) {
  const auto name = KV_TRY(args.required<std::string>("name"));
  const auto kind = KV_TRY(args.required<std::string>("kind"));
  store::OverrideDef created;
  if (kind == "merge") {
    created.kind = store::OverrideKind::Merge;
    created.content = kMergeTemplate;
  } else if (kind == "script") {
    created.kind = store::OverrideKind::Script;
    created.content = kScriptTemplate;
  } else {
    // Rejected before an id is drawn or anything is saved.
    return unexpected(CommandFailure::text("unknown kind: " + kind));
  }
  const auto state = KV_TRY(profile_app_state(context));
  created.id = uuid_v4_simple();
  created.name = name;
  created.enabled = true;
  // A plain save is enough: the id is new, so no profile lists it yet and the active profile
  // renders as before. The lambda pushes a copy, since `created` is still needed for the answer.
  auto saved = save_store_verified(*state, nullptr, [&created](StoreSchema& store) {
    store.overrides.push_back(created);
    return Result<void, std::string>();
  });
  if (!saved) return unexpected(CommandFailure::text(std::move(saved).error()));
  refresh_tray_hook(context.app);
  return override_json(created);
}

CommandResult update_override(CommandContext& context, CommandArgs& args) {
  const auto id = KV_TRY(args.required<std::string>("id"));
  const auto content = KV_TRY(args.optional<std::string>("content"));
  const auto name = KV_TRY(args.optional<std::string>("name"));
  const auto state = KV_TRY(profile_app_state(context));
  // A rename alone does not alter what is rendered, so it takes the store-only road even for an
  // override of the active profile. Given content counts as a change without being compared to the
  // old text.
  const auto concerns_active = [&](const StoreSchema& store) {
    return content.has_value() && bound_to_active(store, id);
  };
  return command_outcome(change_overrides(
      context.app, *state, concerns_active,
      [&](StoreSchema& store) { return apply_override_edit(store, id, content, name); }));
}

CommandResult set_override_enabled(CommandContext& context, CommandArgs& args) {
  const auto id = KV_TRY(args.required<std::string>("id"));
  const auto enabled = KV_TRY(args.required<bool>("enabled"));
  const auto state = KV_TRY(profile_app_state(context));
  // Binding alone decides the road; the switch's current position is not compared, so enabling an
  // already enabled override of the active profile still runs a configuration change.
  return command_outcome(change_overrides(
      context.app, *state, [&](const StoreSchema& store) { return bound_to_active(store, id); },
      [&](StoreSchema& store) { return apply_override_switch(store, id, enabled); }));
}

CommandResult toggle_override_binding(CommandContext& context, CommandArgs& args) {
  const auto profile_id = KV_TRY(args.required<std::string>("profileId"));
  const auto override_id = KV_TRY(args.required<std::string>("overrideId"));
  const auto enabled = KV_TRY(args.required<bool>("enabled"));
  const auto state = KV_TRY(profile_app_state(context));
  // Decided by the profile, not by bound_to_active: an override about to be bound is not in the
  // active profile's list yet, so that test would miss it.
  const auto concerns_active = [&](const StoreSchema& store) {
    return store.active_profile == profile_id;
  };
  return command_outcome(change_overrides(
      context.app, *state, concerns_active, [&](StoreSchema& store) {
        return apply_override_binding(store, profile_id, override_id, enabled);
      }));
}

CommandResult remove_override(CommandContext& context, CommandArgs& args) {
  const auto id = KV_TRY(args.required<std::string>("id"));
  const auto state = KV_TRY(profile_app_state(context));
  // The predicate runs before the mutation, while the active profile still lists the id;
  // afterwards the reference would be gone and the removal would look unrelated to the core.
  auto removed = change_overrides(
      context.app, *state, [&](const StoreSchema& store) { return bound_to_active(store, id); },
      [&](StoreSchema& store) {
        remove_override_record(store, id);
        return Result<void, std::string>();
      });
  if (removed) refresh_tray_hook(context.app);
  return command_outcome(removed);
}

// Renders and applies the unchanged store again with the overrides, leaving safe mode.
CommandResult apply_overrides(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(profile_app_state(context));
  const ConfigMutation nothing = [](StoreSchema&) { return Result<void, std::string>(); };
  // exit_lock_held is not set, unlike in change_overrides, because this command does not take the
  // exit mutex.
  ConfigChange change{nothing, nothing};
  change.leave_safe_mode = true;
  return command_outcome(run_config_change(context.app, *state, change));
}

// The failures of one validation run over every enabled override, in store order.
std::vector<std::pair<std::string, std::string>> validate_enabled(const StoreSchema& store) {
  // One deadline for the loop, on the steady clock, so that setting the system time neither
  // stretches nor cuts the budget.
  const auto deadline = std::chrono::steady_clock::now() + kValidationBudget;
  // Starting text when there is no active profile to take content from.
  std::string config = "{}";
  if (store.active_profile) {
    if (const store::Profile* active = store::find_profile(store.profiles, *store.active_profile)) {
      config = active->content;
    }
  }
  std::vector<std::pair<std::string, std::string>> failures;
  const std::filesystem::path worker = script_worker_executable();
  // Overrides form a chain: each success hands its output to the next one. All enabled overrides
  // take part, whether or not the active profile lists them.
  for (const store::OverrideDef& override_def : store.overrides) {
    if (!override_def.enabled) continue;
    // Once time is up, the remaining enabled overrides are not run, but each still gets a failure.
    // If the first of three uses all 5 seconds, the second and third are reported as not
    // validated.
    if (std::chrono::steady_clock::now() >= deadline) {
      failures.emplace_back(override_def.id,
                            text::pick({"Not validated: override processing budget exhausted; "
                                        "reduce scripts or disable slow ones and retry",
                                        "未校验：本次覆写处理预算已耗尽，请减少脚本或停用慢脚本后"
                                        "重试"}));
      continue;
    }
    auto applied = overrides::apply_one_override(override_def.kind, override_def.content, config,
                                                 deadline, worker);
    if (applied) {
      config = std::move(applied).value();
    } else {
      // `config` is left untouched, so the next override works on the last good result.
      failures.emplace_back(override_def.id, std::move(applied).error());
    }
  }
  return failures;
}

CommandResult validate_overrides(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(profile_app_state(context));
  std::size_t failed = 0;
  // The configuration mutex stays held through every run and the save.
  const UnderLockTest nothing_first = nullptr;
  // The validation runs inside the mutation, which reports success even when overrides failed; an
  // error returned here would stand in the way of saving their messages.
  auto saved = save_store_verified(*state, nothing_first, [&failed](StoreSchema& store) {
    const auto failures = validate_enabled(store);
    failed = failures.size();
    // Old errors are cleared first, so an override that passes now loses its message. Disabled
    // ones were not checked and keep theirs.
    for (store::OverrideDef& override_def : store.overrides) {
      if (override_def.enabled) override_def.last_error.reset();
    }
    for (const auto& [id, message] : failures) {
      store::set_override_last_error(store.overrides, id, message);
    }
    return Result<void, std::string>();
  });
  // A failed save is reported ahead of the validation count, since the messages were not stored.
  if (!saved) return unexpected(CommandFailure::text(std::move(saved).error()));
  if (failed == 0) return nullptr;
  return unexpected(CommandFailure::text(text::format(
      {"{} override(s) failed validation", "{} 个覆写校验失败"}, {std::to_string(failed)})));
}

}  // namespace

// The handlers are local to this file, so registration is the way to reach them.
void register_override_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("list_overrides", list_overrides);
  dispatcher.register_command("create_override", create_override);
  dispatcher.register_command("update_override", update_override);
  dispatcher.register_command("set_override_enabled", set_override_enabled);
  dispatcher.register_command("toggle_override_binding", toggle_override_binding);
  dispatcher.register_command("remove_override", remove_override);
  dispatcher.register_command("apply_overrides", apply_overrides);
  dispatcher.register_command("validate_overrides", validate_overrides);
}

}  // namespace korvalen::desktop
