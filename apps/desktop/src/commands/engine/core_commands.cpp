// The core's lifecycle and routing mode: core_mode, set_core_mode, core_start, core_stop and
// core_restart (core_status belongs to the shell).

#include <exception>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/engine/engine_command_support.h"
#include "commands/engine/engine_commands.h"
#include "engine/core_mode.h"
#include "engine/core_status_callback.h"
#include "engine/engine_manager.h"
#include "engine/ensure_core_running.h"
#include "engine/stop_core.h"
#include "korvalen/text/bilingual.h"
#include "notifications/notice_store.h"
#include "sysproxy/recovery_journal.h"
#include "sysproxy/sysproxy_manager.h"

namespace korvalen::desktop {
namespace {

// Shared by the progress notice and the result notice of a restart, so both name the same
// operation.
constexpr const char* kRestartOperation = "core-restart";

// Gives the UI an object instead of plain text. All three keys are present in each failure;
// without a port, "port" is JSON null, which is what a default-constructed value holds.
CommandFailure start_failure(const StartError& error) {
  nlohmann::ordered_json value;
  value["kind"] = error.kind;
  value["message"] = error.message;
  value["port"] = error.port ? nlohmann::ordered_json(*error.port) : nlohmann::ordered_json();
  return CommandFailure{CommandValue(value)};
}

// A stopped core leaves nothing listening on the port this program's system proxy points at:
// the proxy is given back as the exit flow and the crash handling give it back.
Result<void, std::string> give_back_system_proxy(App& app, AppState& state) {
  // Without a proxy manager or a current port there is nothing to give back, and that counts as
  // success.
  if (!state.sysproxy || !state.sysproxy->current_port()) return {};
  // The outcome is held back until the status event and the tray refresh have gone out, so both
  // also happen when restoring fails. core_stop calls this with exit_lock held.
  auto restored = restore_system_proxy_locked(*state.sysproxy);
  emit_current_sysproxy_status(app);
  refresh_tray_hook(app);
  return restored;
}

CommandResult core_mode(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(engine_app_state(context));
  return CommandValue(state->mode_cache->mode());
}

}  // namespace

Result<void, StartError> start_core_locked(App& app, AppState& state) {
  // Checked before the mutex as well, so that a start during an exit is refused at once instead of
  // waiting for the lock.
  if (state.exit_state.load() != ExitState::Idle) {
    return unexpected(StartError::start_failed(exit_refusal_text()));
  }
  // Held until start_core_if_needed returns. Callers must not hold exit_lock already.
  auto exit_guard = state.exit_lock.lock();
  // start_core_if_needed checks the exit state again, now under the mutex.
  return start_core_if_needed(app);
}

namespace {

CommandResult set_core_mode(CommandContext& context, CommandArgs& args) {
  const auto mode = KV_TRY(args.required<std::string>("mode"));
  const auto state = KV_TRY(engine_app_state(context));
  if (auto applied = apply_core_mode(context.app, *state, mode); !applied) {
    return unexpected(CommandFailure::text(applied.error()));
  }
  return nullptr;
}

CommandResult core_start(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(engine_app_state(context));
  try {
    if (auto started = start_core_locked(context.app, *state); !started) {
      return unexpected(start_failure(started.error()));
    }
    // start_core_locked has released exit_lock by now, so a stop can take it while this waits. The
    // wait reports plain text, which is wrapped to give the UI the same failure shape as a failed
    // start.
    if (auto running = wait_core_running(context.app); !running) {
      return unexpected(start_failure(StartError::start_failed(running.error())));
    }
  } catch (const std::exception& error) {
    return unexpected(start_failure(StartError::start_failed(error.what())));
  }
  return nullptr;
}

// A start that waits for a download holds the exit mutex: the stop is announced before it is
// taken, so that the download ends and the start lets go.
std::unique_ptr<DownloadAbort::StopMark> announce_core_stop(AppState& state) {
  // Null when there is no engine manager; callers keep the result only for its lifetime and need
  // no check.
  const auto manager = state.engine_manager_handle();
  return manager ? announce_stop(*manager) : nullptr;
}

CommandResult core_stop(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(engine_app_state(context));
  // Declared before the guard, and locals are destroyed in reverse order, so the mark stays until
  // the mutex has been released.
  const auto stopping = announce_core_stop(*state);
  auto exit_guard = state->exit_lock.lock();
  // Read under the mutex, because an exit may have begun while this call waited for it.
  if (state->exit_state.load() != ExitState::Idle) {
    return unexpected(CommandFailure::text(exit_refusal_text()));
  }
  const auto manager = state->engine_manager_handle();
  // No manager means no core to stop, and the proxy is still given back. If the core did not exit,
  // the command returns before touching the proxy, as the core may still be listening on its port.
  if (manager && !stop_core_locked(*manager)) {
    return unexpected(CommandFailure::text(
        text::pick({"Core did not exit; retry stopping", "内核未退出，请重试停止"})));
  }
  // The core is already down here, so the command fails with a text that says the stop itself
  // succeeded.
  if (auto given_back = give_back_system_proxy(context.app, *state); !given_back) {
    return unexpected(
        CommandFailure::text(text::format({"Core stopped, but failed to restore system proxy: {}",
                                           "内核已停止，但系统代理恢复失败：{}"},
                                          {given_back.error()})));
  }
  return nullptr;
}

// Stops in the same order as core_stop but does not give the system proxy back. The mutex is held
// from the stop through the final wait, so no other holder of exit_lock gets in between the old
// core and the new one.
Result<void, std::string> restart_core(App& app, AppState& state) {
  std::unique_ptr<DownloadAbort::StopMark> stopping = announce_core_stop(state);
  auto exit_guard = state.exit_lock.lock();
  if (state.exit_state.load() != ExitState::Idle) return unexpected(exit_refusal_text());
  const auto manager = state.engine_manager_handle();
  if (manager && !stop_core_locked(*manager)) {
    return unexpected(
        text::pick({"Previous core did not exit; restart aborted", "旧内核未退出，已中止重启"}));
  }
  stopping.reset();  // the restart's own start downloads what it must
  // Not start_core_locked, which would take exit_lock itself while this function holds it.
  if (auto started = ensure_core_running(app); !started) {
    // Only the message survives; unlike core_start, a restart reports neither kind nor port.
    return unexpected(std::move(started).error().message);
  }
  return wait_core_running(app);
}

CommandResult core_restart(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(engine_app_state(context));
  // A second restart is refused rather than queued. The permit lasts until the command returns, so
  // the notices of two restarts cannot interleave.
  auto permit = state->core_restart_permit.try_acquire();
  if (!permit) {
    return unexpected(
        CommandFailure::text(text::pick({"Core restart is already in progress", "内核正在重启"})));
  }
  App& app = context.app;
  push_notice(app, make_notice(NoticeKind::Progress, "core.restarting", kRestartOperation));
  Result<void, std::string> outcome;
  // An exception becomes an ordinary outcome, so that the progress notice is still followed by a
  // result notice.
  try {
    outcome = restart_core(app, *state);
  } catch (const std::exception& error) {
    outcome = unexpected(std::string(error.what()));
  }
  push_result_notice(app, outcome ? "core.restarted" : "core.restartFailed", kRestartOperation,
                     outcome);
  if (!outcome) return unexpected(CommandFailure::text(outcome.error()));
  return nullptr;
}

}  // namespace

void register_core_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("core_mode", core_mode);
  dispatcher.register_command("set_core_mode", set_core_mode);
  dispatcher.register_command("core_start", core_start);
  dispatcher.register_command("core_stop", core_stop);
  dispatcher.register_command("core_restart", core_restart);
}

}  // namespace korvalen::desktop
