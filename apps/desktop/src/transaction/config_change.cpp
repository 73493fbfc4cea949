#include "transaction/config_change.h"

#include "app/verified_save.h"
#include "engine/core_status_callback.h"
#include "engine/engine_manager.h"
#include "engine/ensure_core_running.h"
#include "engine/stop_core.h"
#include "korvalen/text/bilingual.h"

namespace korvalen::desktop {
namespace {

// Clears the change-in-progress flag on every way out.
class ChangeInProgress {
 public:
  explicit ChangeInProgress(AppState& state) : state_(state) { state_.change_in_progress.exchange(true); }
  ~ChangeInProgress() { state_.change_in_progress.store(false); }
  ChangeInProgress(const ChangeInProgress&) = delete;
  ChangeInProgress& operator=(const ChangeInProgress&) = delete;

 private:
  AppState& state_;
};

const char* mode_name(CoreState::Phase phase) {
  switch (phase) {
    case CoreState::Phase::Stopped:
    case CoreState::Phase::Crashed:
      return "PersistOnly";
    case CoreState::Phase::Starting:
    case CoreState::Phase::Running:
      return "Restart";
  }
  return "PersistOnly";
}

Result<void, std::string> restart_with_live_store(App& app, AppState& state) {
  if (const auto manager = state.engine_manager_handle(); manager && !stop_core_locked(*manager)) {
    return unexpected(
        text::pick({"Previous core did not exit; restart aborted", "旧内核未退出，已中止重启"}));
  }
  if (auto started = ensure_core_running(app); !started) {
    return unexpected(std::move(started).error().message);
  }
  return wait_core_running(app);
}

Result<void, std::string> apply_change(App& app, AppState& state, const ConfigChange& change) {
  ChangeInProgress in_progress(state);
  state.config_revision.fetch_add(1);
  store::StoreSchema candidate = state.store.lock()->handle.store;
  const bool tun_before = candidate.engine.tun_enable;
  KV_TRY_VOID(change.mutate_candidate(candidate));
  if (candidate.engine.tun_enable != tun_before) {
    return unexpected(text::pick(
        {"TUN switch does not use configuration transactions", "TUN 开关不走配置切换"}));
  }
  const auto manager = state.engine_manager_handle();
  const CoreState core = manager ? manager->core_state() : CoreState{};
  log_core_decision(state.data_dir / "runtime", std::string("config change: ") + mode_name(core.phase));

  // A failed mutation at commit saves nothing.
  KV_TRY_VOID(save_store_verified(state, nullptr, change.mutate_at_commit));
  Result<void, std::string> applied;
  if (core.phase == CoreState::Phase::Starting || core.phase == CoreState::Phase::Running) {
    applied = restart_with_live_store(app, state);
  }
  const auto hooks = app.state<CoreStatusHooks>();
  if (hooks && hooks->emit_sysproxy_status) hooks->emit_sysproxy_status(app);
  const auto current = state.engine_manager_handle();
  (void)emit_core_status(app, current ? current->core_state() : CoreState{});
  if (hooks && hooks->restart_streams) hooks->restart_streams(app);
  refresh_tray_hook(app);
  return applied;
}

}  // namespace

Result<void, std::string> run_config_change(App& app, AppState& state, const ConfigChange& change) {
  if (change.exit_lock_held) {
    if (state.exit_state.load() != ExitState::Idle) {
      return unexpected(exit_refusal_text());
    }
    return apply_change(app, state, change);
  }
  auto exit_guard = state.exit_lock.lock();
  if (state.exit_state.load() != ExitState::Idle) {
    return unexpected(exit_refusal_text());
  }
  return apply_change(app, state, change);
}

}  // namespace korvalen::desktop
