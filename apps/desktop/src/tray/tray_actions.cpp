/*
 * Turns the id of a clicked menu item into work. Opening the window and quitting are requested on
 * the calling thread, while the other known ids each start a detached thread that shares ownership
 * of the App. The proxy, mode and profile bodies push a progress notice, make the change, then
 * push the result under the same source; the terminal copy reports its result only. An id that
 * matches nothing, such as that of the status line, is ignored.
 */
#include "tray/tray_actions.h"

#include <cstdio>
#include <thread>

#include "app/app_state.h"
#include "app/panic_log.h"
#include "engine/core_mode.h"
#include "engine/engine_manager.h"
#include "notifications/notice_store.h"
#include "shell/main_window.h"
#include "shell/window_shell.h"
#include "sysproxy/sysproxy_manager.h"
#include "sysproxy/toggle.h"
#include "transaction/profile_switch.h"
#include "tray/tray_icon.h"
#include "tray/tray_model.h"

namespace korvalen::desktop {
namespace {

constexpr std::string_view kProfilePrefix = "profile-";
constexpr std::string_view kModePrefix = "mode-";

// A thread the handler never joins; a panic in it is logged at its boundary.
template <typename Body>
void start_action_thread(Body body) {
  try {
    // Nothing joins the thread, so the body must own all it uses; the callers capture shared
    // pointers and copies. A thread that cannot be started throws here, and the catch keeps that
    // from leaving the menu handler.
    spawn_thread("tray-action", std::move(body)).detach();
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "tray action not started: %s\n", error.what());
  }
}

}  // namespace

void handle_tray_menu_event(App& app, const std::string& id) {
  if (id == "open") {
    present_main_window(app);
    return;
  }
  if (id == "quit") return quit_through_exit_flow(app);
  // The reference is only good for this call, whereas the threads below may outlive it, so each
  // captures this shared pointer.
  std::shared_ptr<App> handle = app.handle();
  if (id == "quit-light") {
    const auto hooks = app.state<TrayActionHooks>();
    // Calling an empty std::function would throw on the new thread, so it is ruled out before one
    // is started.
    if (!hooks || !hooks->quit_lightly) return;
    start_action_thread([handle, quit = hooks->quit_lightly] { quit(handle); });
  } else if (id == "toggle-proxy") {
    start_action_thread([handle] { tray_toggle_proxy(handle); });
  } else if (id == "mode-direct" || id == "mode-rule" || id == "mode-global") {
    // Comparing whole ids admits just these three modes; cutting the prefix from "mode-global"
    // leaves "global".
    start_action_thread(
        [handle, mode = id.substr(kModePrefix.size())] { tray_set_mode(handle, mode); });
  } else if (id == "tray-copy-terminal") {
    start_action_thread([handle] { copy_terminal_proxy(handle); });
  } else if (id.size() >= kProfilePrefix.size() && id.starts_with(kProfilePrefix)) {
    // The rest of the id is the profile's own id as the model wrote it: "profile-a1" gives "a1".
    start_action_thread([handle, profile = id.substr(kProfilePrefix.size())] {
      tray_switch_profile(handle, profile);
    });
  }
}

void quit_through_exit_flow(App& app) {
  // Cleared before the exit request is posted, so that the request does not meet a flag left set
  // earlier.
  if (const auto state = app.state<AppState>()) state->ignore_next_exit_request.store(false);
  if (const auto channel = app.state<ShellChannel>()) channel->request_exit(0);
}

void register_window_quit_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("window_quit_offered", [](CommandContext& context, CommandArgs&) {
    // Also true while there is no AppState or no icon yet, since tray_host_available answers false
    // for both.
    return CommandResult(CommandValue(!tray_host_available(context.app)));
  });
  dispatcher.register_command("quit_app", [](CommandContext& context, CommandArgs&) {
    quit_through_exit_flow(context.app);
    return CommandResult(CommandValue(nullptr));
  });
}

void tray_toggle_proxy(std::shared_ptr<App> app) {
  constexpr const char* kSource = "tray-proxy";
  push_notice(*app, make_notice(NoticeKind::Progress, "tray.proxy", kSource));
  const auto state = app->state<AppState>();
  if (!state) return;
  if (const auto manager = state->engine_manager_handle()) {
    // Read before the toggle, so the log records the state the click started from; a present port
    // means the proxy is on.
    const bool enabled = state->sysproxy->current_port().has_value();
    log_core_decision(manager->runtime_dir,
                      std::string("toggle_sysproxy: enabled=") + (enabled ? "true" : "false") +
                          " status=" + core_state_debug_text(core_state(*manager)));
  }
  const Result<void, std::string> outcome = toggle_system_proxy(*app);
  if (outcome) {
    emit_current_sysproxy_status(*app);
    refresh_tray(*app);
  } else {
    // The proxy item carries no check mark, so a failed toggle has no flipped mark to put back and
    // the menu can stay.
    std::fprintf(stderr, "tray system proxy toggle failed: %s\n", outcome.error().c_str());
  }
  push_sysproxy_toggle_notice(*app, kSource, outcome);
}

void tray_set_mode(std::shared_ptr<App> app, std::string mode) {
  constexpr const char* kSource = "tray-mode";
  push_notice(*app, make_notice(NoticeKind::Progress, "core.mode", kSource));
  const auto state = app->state<AppState>();
  if (!state) return;
  const Result<void, std::string> outcome = apply_core_mode(*app, *state, mode);
  // A refused change leaves the clicked mark flipped: the rebuild shows the mode in force.
  if (!outcome) refresh_tray(*app);
  push_result_notice(*app, "core.mode", kSource, outcome);
}

void copy_terminal_proxy(std::shared_ptr<App> app) {
  constexpr const char* kSource = "tray-terminal-proxy";
  const auto state = app->state<AppState>();
  if (!state) return;
  const std::uint16_t port = state->store.lock()->handle.store.engine.mixed_port;
  std::string text = terminal_proxy_text(port);
  const auto channel = app->state<ShellChannel>();
  // The clipboard belongs to the main thread; the notice says whether the text is in it.
  const bool posted =
      channel && channel->post_window_job([app, text = std::move(text)](WindowShell& shell) {
        // Runs later on the main thread, so the job owns the text and keeps the App alive until
        // then.
        push_result_notice(*app, "tray.copyTerminalProxy", kSource, shell.copy_to_clipboard(text));
      });
  // Each click gets one result notice: the job reports the copy itself, and this branch speaks
  // when there is no channel or the job was not accepted.
  if (!posted) {
    push_result_notice(*app, "tray.copyTerminalProxy", kSource,
                       unexpected(std::string("the window event loop has ended")));
  }
}

// The id dates from the last menu rebuild, so the store's profiles may have changed since.
void tray_switch_profile(std::shared_ptr<App> app, std::string profile_id) {
  constexpr const char* kSource = "tray-profile";
  push_notice(*app, make_notice(NoticeKind::Progress, "tray.profile", kSource));
  const auto state = app->state<AppState>();
  if (!state) return;
  const Result<void, std::string> outcome = switch_active_profile(*app, *state, profile_id);
  if (!outcome) refresh_tray(*app);
  push_result_notice(*app, "tray.profile", kSource, outcome);
}

}  // namespace korvalen::desktop
