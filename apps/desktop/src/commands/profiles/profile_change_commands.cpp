// The profile commands that can change what the running core runs: the switch and the removal,
// whose road depends on the profile's role.

#include "app/verified_save.h"
#include "updates/auto_update_marks.h"
#include "commands/profiles/profile_command_support.h"
#include "commands/profiles/profile_commands.h"
#include "engine/core_status_callback.h"
#include "engine/engine_manager.h"
#include "engine/ensure_core_running.h"
#include "engine/stop_core.h"
#include "korvalen/json/json_text.h"
#include "korvalen/store/record_edits.h"
#include "korvalen/text/bilingual.h"
#include "shell/window_shell.h"
#include "sysproxy/sysproxy_manager.h"
#include "transaction/config_change.h"
#include "transaction/profile_switch.h"
#include "transaction/transaction_steps.h"

namespace korvalen::desktop {
namespace {

void emit_sysproxy_state(App& app) {
  const auto hooks = app.state<CoreStatusHooks>();
  if (hooks && hooks->emit_sysproxy_status) hooks->emit_sysproxy_status(app);
}

// "core://status" with the current state and the streams brought in line with it.
void settle_core_status(App& app, AppState& state) {
  const auto manager = state.engine_manager_handle();
  (void)emit_core_status(app, manager ? manager->core_state() : CoreState{});
  const auto hooks = app.state<CoreStatusHooks>();
  if (hooks && hooks->restart_streams) hooks->restart_streams(app);
}

enum class RemovalCase { NotActive, ActiveWithOthers, ActiveAndLast };

Result<RemovalCase, std::string> classify_profile_removal(const store::StoreSchema& store,
                                                         const std::string& id) {
  if (!store::find_profile(store.profiles, id)) return unexpected("profile " + id + " not found");
  if (store.active_profile != id) return RemovalCase::NotActive;
  return store.profiles.size() > 1 ? RemovalCase::ActiveWithOthers : RemovalCase::ActiveAndLast;
}

// What the mutation of the active-with-others road records between its two runs.
struct SwitchTarget {
  std::optional<std::string> target;  // chosen on the candidate, replayed at commit
  bool changed = false;               // the case moved under the command: start again
};

Result<void, std::string> remove_active_profile_record(store::StoreSchema& store,
                                                       const std::string& id,
                                                       SwitchTarget& switch_target) {
  const auto removal = classify_profile_removal(store, id);
  if (!removal) return unexpected(removal.error());
  if (*removal != RemovalCase::ActiveWithOthers) {
    switch_target.changed = true;
    return unexpected(std::string());
  }
  KV_TRY_VOID(store::delete_profile_record(store, id));
  if (!switch_target.target) {
    switch_target.target = store.active_profile;
    return {};
  }
  // The commit makes active the profile that was rendered and applied, not whichever is first.
  const std::string target = *std::exchange(switch_target.target, std::nullopt);
  if (!store::find_profile(store.profiles, target)) {
    return unexpected(text::pick({"The profile to switch to no longer exists; nothing was "
                                  "deleted, please retry",
                                  "原定切换到的配置已不存在，未删除，请重试"}));
  }
  store.active_profile = target;
  return {};
}

Result<void, std::string> delete_and_save(AppState& state, const std::string& id) {
  auto live = state.store.lock();
  store::StoreHandle candidate{live->handle.path, live->handle.store};
  KV_TRY_VOID(store::delete_profile_record(candidate.store, id));
  return save_store_with_rollback(*live, std::move(candidate));
}

// After the removal or the failure: the mark goes with the profile, the tray follows the store.
void removed(App& app, const std::string& id) {
  clear_auto_update_mark(id);
  refresh_tray_hook(app);
}

// The profile that becomes active when the active `id` goes: the first of the others.
std::optional<store::Profile> successor_of(AppState& state, const std::string& id) {
  const auto live = state.store.lock();
  for (const store::Profile& profile : live->handle.store.profiles) {
    if (profile.id != id) return profile;
  }
  return std::nullopt;
}

// Returns whether the command must start again.
std::optional<Result<void, std::string>> remove_active_with_others(App& app, AppState& state,
                                                                   const std::string& id) {
  auto switch_target = std::make_shared<SwitchTarget>();
  const ConfigMutation mutation = [id, switch_target](store::StoreSchema& store) {
    return remove_active_profile_record(store, id, *switch_target);
  };
  const auto successor = successor_of(state, id);
  if (successor) emit_profile_switching(app, successor->id, successor->name, false, false);
  auto changed = run_config_change(app, state, ConfigChange{mutation, mutation});
  if (successor) {
    emit_profile_switching(app, successor->id, successor->name, true,
                           changed.has_value() && !switch_target->changed);
  }
  if (switch_target->changed) return std::nullopt;
  if (!changed) return changed;
  removed(app, id);
  emit_profile_switched(app, state.store.lock()->handle.store.active_profile.value_or(""));
  return changed;
}

class ChangeInProgressMark {
 public:
  explicit ChangeInProgressMark(AppState& state) : state_(state) {
    state_.change_in_progress.exchange(true);
    state_.config_revision.fetch_add(1);
  }
  ~ChangeInProgressMark() { state_.change_in_progress.exchange(false); }
  ChangeInProgressMark(const ChangeInProgressMark&) = delete;
  ChangeInProgressMark& operator=(const ChangeInProgressMark&) = delete;

 private:
  AppState& state_;
};

// What the removal of the last profile ended with: the deletion's outcome and, after a
// deletion, the failure to give the network takeover back.
struct LastRemoval {
  Result<void, std::string> deleted;
  std::optional<std::string> restore_error;
};

// The core is stopped before the last profile goes; it is brought back when the deletion fails.
// The caller holds the exit mutex.
LastRemoval remove_active_and_last(App& app, AppState& state, const std::string& id) {
  const ChangeInProgressMark in_progress(state);
  const auto manager = state.engine_manager_handle();
  const CoreState::Phase phase = manager ? manager->core_state().phase : CoreState::Phase::Stopped;
  const bool core_was_live =
      phase == CoreState::Phase::Starting || phase == CoreState::Phase::Running;
  if (core_was_live && !stop_core_locked(*manager)) {
    return {unexpected(text::pick({"Previous core did not exit; profile removal aborted",
                                   "旧内核未退出，已中止删除当前配置"})),
            std::nullopt};
  }
  auto deleted = delete_and_save(state, id);
  if (!deleted) {
    if (core_was_live) {
      const bool back = ensure_core_running(app).has_value() && wait_core_running(app);
      if (!back) {
        (void)restore_network_takeover(app, state);
        emit_sysproxy_state(app);
      }
      settle_core_status(app, state);
      refresh_tray_hook(app);
    }
    return {std::move(deleted), std::nullopt};
  }
  LastRemoval outcome{{}, std::nullopt};
  const bool proxy_on = state.sysproxy && state.sysproxy->current_port().has_value();
  if (core_was_live || proxy_on) {
    if (auto restored = restore_network_takeover(app, state); !restored) {
      outcome.restore_error = std::move(restored).error();
    }
    emit_sysproxy_state(app);
  }
  // The UI learns that the core is gone and the streams stop with it, although the status
  // listener stayed silent while the change was marked.
  settle_core_status(app, state);
  return outcome;
}

}  // namespace

Result<void, std::string> remove_profile_with_switch(App& app, AppState& state,
                                                     const std::string& id) {
  while (true) {
    RemovalCase removal_case;
    LastRemoval outcome{{}, std::nullopt};
    {
      const auto exit_guard = state.exit_lock.lock();
      if (state.exit_state.load() != ExitState::Idle) return unexpected(exit_refusal_text());
      const auto removal = classify_profile_removal(state.store.lock()->handle.store, id);
      if (!removal) return unexpected(removal.error());
      removal_case = *removal;
      if (removal_case == RemovalCase::NotActive) outcome.deleted = delete_and_save(state, id);
      if (removal_case == RemovalCase::ActiveAndLast) {
        outcome = remove_active_and_last(app, state, id);
      }
    }
    if (removal_case == RemovalCase::ActiveWithOthers) {
      if (auto switched = remove_active_with_others(app, state, id)) return *switched;
      continue;
    }
    if (!outcome.deleted) return outcome.deleted;
    removed(app, id);
    if (removal_case == RemovalCase::NotActive) return {};
    emit_profile_switched(app, "");
    if (outcome.restore_error) {
      return unexpected(text::pick({"Profile removed, but restoring network proxy failed: ",
                                    "配置已删除，但网络代理恢复失败："}) +
                        *outcome.restore_error);
    }
    return {};
  }
}

namespace {

CommandResult set_active_profile(CommandContext& context, CommandArgs& args) {
  const auto id = KV_TRY(args.required<std::string>("id"));
  const auto state = KV_TRY(profile_app_state(context));
  return command_outcome(switch_active_profile(context.app, *state, id));
}

CommandResult remove_profile(CommandContext& context, CommandArgs& args) {
  const auto id = KV_TRY(args.required<std::string>("id"));
  const auto state = KV_TRY(profile_app_state(context));
  return command_outcome(remove_profile_with_switch(context.app, *state, id));
}

}  // namespace

void register_profile_change_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("set_active_profile", set_active_profile);
  dispatcher.register_command("remove_profile", remove_profile);
}

}  // namespace korvalen::desktop
