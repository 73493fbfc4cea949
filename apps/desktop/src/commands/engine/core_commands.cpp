// The core's lifecycle and routing mode: core_mode, set_core_mode, core_start, core_stop and
// core_restart (core_status belongs to the shell).

#include <exception>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/engine/engine_command_support.h"
#include "commands/engine/engine_commands.h"
#include "controller/controller_client.h"
#include "engine/controller_endpoint.h"
#include "engine/core_status_callback.h"
#include "engine/engine_manager.h"
#include "engine/ensure_core_running.h"
#include "engine/stop_core.h"
#include "korvalen/json/json_text.h"
#include "korvalen/text/bilingual.h"
#include "notifications/notice_store.h"
#include "shell/window_shell.h"

namespace korvalen::desktop {
namespace {

constexpr const char* kRestartOperation = "core-restart";

CommandFailure start_failure(const StartError& error) {
  nlohmann::ordered_json value;
  value["kind"] = error.kind;
  value["message"] = error.message;
  value["port"] = error.port ? nlohmann::ordered_json(*error.port) : nlohmann::ordered_json();
  return CommandFailure{CommandValue(value)};
}

CommandResult core_mode(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(engine_app_state(context));
  return CommandValue(*state->mode_cache.lock());
}

}  // namespace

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

Result<void, StartError> start_core_locked(App& app, AppState& state) {
  if (state.exit_state.load() != ExitState::Idle) {
    return unexpected(StartError::start_failed(exit_refusal_text()));
  }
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
    if (auto running = wait_core_running(context.app); !running) {
      return unexpected(start_failure(StartError::start_failed(running.error())));
    }
  } catch (const std::exception& error) {
    return unexpected(start_failure(StartError::start_failed(error.what())));
  }
  return nullptr;
}

CommandResult core_stop(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(engine_app_state(context));
  auto exit_guard = state->exit_lock.lock();
  if (state->exit_state.load() != ExitState::Idle) {
    return unexpected(CommandFailure::text(exit_refusal_text()));
  }
  const auto manager = state->engine_manager_handle();
  if (manager && !stop_core_locked(*manager)) {
    return unexpected(
        CommandFailure::text(text::pick({"Core did not exit; retry stopping", "内核未退出，请重试停止"})));
  }
  return nullptr;
}

Result<void, std::string> restart_core(App& app, AppState& state) {
  auto exit_guard = state.exit_lock.lock();
  if (state.exit_state.load() != ExitState::Idle) return unexpected(exit_refusal_text());
  const auto manager = state.engine_manager_handle();
  if (manager && !stop_core_locked(*manager)) {
    return unexpected(
        text::pick({"Previous core did not exit; restart aborted", "旧内核未退出，已中止重启"}));
  }
  if (auto started = ensure_core_running(app); !started) {
    return unexpected(std::move(started).error().message);
  }
  return wait_core_running(app);
}

CommandResult core_restart(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(engine_app_state(context));
  auto permit = state->core_restart_permit.try_acquire();
  if (!permit) {
    return unexpected(
        CommandFailure::text(text::pick({"Core restart is already in progress", "内核正在重启"})));
  }
  App& app = context.app;
  push_notice(app, make_notice(NoticeKind::Progress, "core.restarting", kRestartOperation));
  Result<void, std::string> outcome;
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
