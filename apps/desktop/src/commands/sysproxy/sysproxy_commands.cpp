/*
 * Reads, edits and switches the desktop's system proxy for the UI. A new bypass list is validated,
 * applied to the live proxy first and stored second; if the save fails, the old list is applied to
 * the live proxy again. A toggle sends its status event, tray refresh and result notice whether it
 * worked or not, and only then answers the caller.
 */
#include "commands/sysproxy/sysproxy_commands.h"

#include "app/app_state.h"
#include "app/verified_save.h"
#include "engine/core_status_callback.h"
#include "korvalen/render/bypass_list.h"
#include "korvalen/store/store_schema.h"
#include "korvalen/text/bilingual.h"
#include "notifications/notice_store.h"
#include "sysproxy/bypass_update.h"
#include "sysproxy/sysproxy_manager.h"
#include "sysproxy/toggle.h"

namespace korvalen::desktop {
namespace {

constexpr const char* kToggleSource = "system-proxy";

Result<std::shared_ptr<AppState>, CommandFailure> app_state_of(const CommandContext& context) {
  return require_state<AppState>(context, "AppState");
}

CommandFailure failure(std::string text) { return CommandFailure::text(std::move(text)); }

CommandResult sysproxy_status(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(app_state_of(context));
  const std::optional<std::uint16_t> port = state->sysproxy->current_port();
  CommandValue status;
  status["enabled"] = port.has_value();
  // With no current port the UI gets 0 here, next to enabled = false.
  status["port"] = port.value_or(0);
  return status;
}

CommandResult set_proxy_bypass_body(App& app, std::vector<std::string> entries) {
  const auto state = app.state<AppState>();
  if (!state) return unexpected(failure("state AppState is not registered yet"));
  // Held until return, so the exit state is read under the exit lock, and other holders of that
  // lock wait for the apply, the save and any rollback.
  auto exit_guard = state->exit_lock.lock();
  if (state->exit_state.load() != ExitState::Idle) {
    return unexpected(failure(exit_refusal_text()));
  }
  const std::vector<std::string> previous = state->store.lock()->handle.store.engine.proxy_bypass;
  const CommandValue answer = entries;
  // An unchanged list touches neither the live proxy nor the store.
  if (previous == entries) return answer;
  if (auto applied = apply_proxy_bypass(*state->sysproxy, entries); !applied) {
    return unexpected(failure(std::move(applied).error()));
  }
  std::string message;
  {
    // The store is locked again and copied as it is now, so the candidate keeps changes made to
    // other settings since `previous` was read.
    auto live = state->store.lock();
    store::StoreHandle candidate = live->handle;
    candidate.store.engine.proxy_bypass = entries;
    auto saved = save_store_with_rollback(*live, std::move(candidate));
    if (saved) return answer;
    message = std::move(saved).error();
  }
  // Runs after the block above has released the store lock. The save error stays in the message,
  // and a failed undo is appended to it.
  if (auto rolled_back = apply_proxy_bypass(*state->sysproxy, previous); !rolled_back) {
    message = text::format({"{}; failed to roll back system proxy bypass list: {}",
                            "{}；回滚系统代理绕过列表失败：{}"},
                           {message, rolled_back.error()});
  }
  return unexpected(failure(std::move(message)));
}

CommandResult set_proxy_bypass(CommandContext& context, CommandArgs& args) {
  const auto entries = KV_TRY(args.required<std::vector<std::string>>("entries"));
  auto normalised = render::validate_proxy_bypass(entries);
  if (!normalised) return unexpected(failure(std::move(normalised).error()));
  // The normalised list, not the caller's raw one, is what gets applied, stored and returned.
  return set_proxy_bypass_body(context.app, std::move(normalised).value());
}

CommandResult sysproxy_toggle(CommandContext& context, CommandArgs&) {
  App& app = context.app;
  push_notice(app, make_notice(NoticeKind::Progress, "tray.proxy", kToggleSource));
  const Result<void, std::string> outcome = toggle_system_proxy(app);
  emit_current_sysproxy_status(app);
  refresh_tray_hook(app);
  push_sysproxy_toggle_notice(app, kToggleSource, outcome);
  if (!outcome) return unexpected(failure(outcome.error()));
  return nullptr;
}

}  // namespace

void register_sysproxy_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("sysproxy_status", sysproxy_status);
  dispatcher.register_command("set_proxy_bypass", set_proxy_bypass);
  dispatcher.register_command("sysproxy_toggle", sysproxy_toggle);
}

}  // namespace korvalen::desktop
