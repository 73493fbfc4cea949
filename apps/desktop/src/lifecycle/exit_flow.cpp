/*
 * Carries the program from a quit request to an exit that is let through, and provides two ways
 * out that leave the core running. exit_state ties the steps together: the change from Idle to
 * Preparing decides which flow runs, Done lets the exit event pass, and a cancelled flow goes back
 * to Idle so that a later request can try again. Exit events arrive on the main thread, the
 * blocking clean-up runs on a worker thread under exit_lock, and its result is posted back to the
 * main thread. ignore_next_exit_request serves the ways that keep the core: it swallows one exit
 * request without a code, and prepare_exit_cleanup spares the core only while it is set.
 */
#include "lifecycle/exit_flow.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/app_state.h"
#include "app/panic_log.h"
#include "controller/controller_client.h"
#include "engine/adoption.h"
#include "engine/controller_endpoint.h"
#include "engine/engine_manager.h"
#include "engine/manager_descriptor.h"
#include "engine/stop_core.h"
#include "korvalen/platform/files.h"
#include "korvalen/text/bilingual.h"
#include "notifications/notice_store.h"
#include "shell/desktop_toast.h"
#include "shell/display_connection.h"
#include "shell/main_window.h"
#include "shell/window_settings.h"
#include "streams/stream_state.h"
#include "streams/stream_worker.h"
#include "sysproxy/start_recovery.h"
#include "sysproxy/sysproxy_manager.h"
#include "sysproxy/takeover_give_back.h"
#include "tray/tray_actions.h"
#include "tray/tray_icon.h"
#include "updates/update_check.h"

namespace korvalen::desktop {
namespace {

// Becomes the error text of prepare_exit_cleanup, which finish_exit_preparation shows as the
// details of the notice.
constexpr text::Bilingual kCoreNotStopped = {
    "Core could not be stopped; exit canceled, please retry", "内核未能停止，已取消退出，请重试"};
constexpr std::string_view kNotificationsWindow = "notifications";
// Time for the main thread to take the posted toast and show it before light quit requests the
// exit.
constexpr auto kLightQuitDelay = std::chrono::milliseconds(300);
// The program ended without the display and without having given back what it took.
constexpr int kExitCleanupFailed = 1;

// After a stop that could not be confirmed: a core that still answers its controller is taken
// back under management, so that the program keeps showing and watching it.
void readopt_if_alive(const std::shared_ptr<EngineManager>& manager,
                      const std::optional<ControllerEndpoint>& endpoint) {
  // The probe needs the port and secret, so without an endpoint the core cannot be shown to be
  // alive and the record stays as the stop left it.
  if (!endpoint) return;
  std::uint32_t pid = 0;
  std::filesystem::path executable;
  std::optional<std::uint64_t> start_time;
  {
    // The core's identity is copied out so that the state lock is free during the probe, which has
    // to wait for another process.
    auto record = manager->state.lock();
    if (!record->core_pid || !record->expected_image) return;
    pid = *record->core_pid;
    executable = *record->expected_image;
    start_time = record->expected_start_time;
  }
  if (!probe_detached_core(pid, executable, start_time, endpoint->port, endpoint->secret)) return;
  {
    auto record = manager->state.lock();
    // The record may have changed while it was unlocked. If 4100 was probed and the record now
    // holds 4200 or no pid, the answer belongs to another core and is dropped.
    if (record->core_pid != pid) return;
    record->controller_port = endpoint->port;
    record->controller_secret = endpoint->secret;
    // Takes back the marks of a stop and of a handoff; save_core_handoff is what sets detached in
    // this file.
    record->stop_requested = false;
    record->detached = false;
  }
  set_core_state(*manager, CoreState{CoreState::Phase::Running, {}});
  // The detached thread owns a share of the manager, so the manager outlives the watch even if the
  // application state lets go of it.
  spawn_thread("adopted-core-watch", [executable, manager, pid] {
    watch_adopted_core(executable, manager, pid);
  }).detach();
}

// While an exit flow runs, a core that ends is not started again: the session's end signals the
// core as well as the program. A cancelled exit lets the child watch restart it again.
void hold_core_restarts(AppState& state, bool held) {
  // The slot may be empty when no engine has been set up; there is then no core to hold back.
  if (const auto manager = state.engine_manager_handle()) {
    manager->state.lock()->exit_under_way = held;
  }
}

// The session is ending (a signal reached the program, or its bus went): nobody is left to be
// shown a cancelled exit.
std::atomic<bool> session_ending{false};

// Clears the run flags without waiting: a worker ends when it next looks at its flag, and its
// registry entry stays.
void stop_stream_workers(AppState& state) {
  if (!state.streams) return;
  auto workers = state.streams->workers.lock();
  for (auto& [key, entry] : *workers) entry.run->store(false);
}

// Called from the light-quit thread, so the toast is built here and handed to the main thread to
// be shown. Any language other than "en" gets the Chinese text.
void show_light_quit_toast(App& app, const std::string& lang) {
  const bool english = lang == "en";
  ToastRequest toast;
  toast.title = english ? "Korvalen quit lightly" : "Korvalen 已轻量退出";
  toast.body = english ? "Core and proxy keep running. Reopen Korvalen to manage again."
                       : "内核与代理仍在运行，重新打开应用即可恢复管理。";
  const auto channel = app.state<ShellChannel>();
  if (!channel) return;
  (void)channel->post([toast = std::move(toast)] {
    // The main thread's sender lives as long as the process: its answer may come after the
    // exit was requested, and the process ends moments later anyway.
    static auto* const sender = new DesktopToast();
    sender->show(toast, [](bool) {});
  });
}

}  // namespace

// The update hook runs the full clean-up, core included, on the caller's thread and hands back its
// result; requesting the exit is left to the caller.
void register_exit_flow_hooks(App& app) {
  app.manage(std::make_shared<TrayActionHooks>(TrayActionHooks{&quit_lightly}));
  app.manage(std::make_shared<UpdateExitHooks>(
      UpdateExitHooks{[](App& running) { return prepare_exit_cleanup(running, false); }}));
}

// A normal quit passes here twice. The first request finds Idle, starts the preparation and is
// held back; the second, made by finish_exit_preparation after the clean-up, finds Done and goes
// through.
bool on_run_event(App& app, const RunEvent& event) {
  const auto state = app.state<AppState>();
  // The last event of the run: the lock file is released here, not in the clean-up, so it stays
  // held until the process is really ending.
  if (event.kind == RunEvent::Kind::Exit) {
    if (state) state->lock_file.lock()->release();
    return false;
  }
  if (!state) return false;
  // The order of the two conditions matters: a request with a code never reaches the exchange, so
  // it cannot use up the flag meant for the request that a destroyed window causes.
  if (!event.code && state->ignore_next_exit_request.exchange(false)) return true;
  if (state->exit_state.load() == ExitState::Done) return false;
  (void)begin_exit_preparation(app.handle(), event.code);
  // Held back even when no new flow started, because the one already running will request the exit
  // itself.
  return true;
}

bool begin_exit_preparation(std::shared_ptr<App> app, std::optional<int> code) {
  const auto state = app->state<AppState>();
  if (!state || !state->change_exit_state(ExitState::Idle, ExitState::Preparing)) return false;
  // Set before the thread exists, so that a core ending in between is not restarted.
  hold_core_restarts(*state, true);
  spawn_thread("exit-cleanup", [app, code] {
    Result<void, std::string> result = prepare_exit_cleanup(*app, false);
    const auto channel = app->state<ShellChannel>();
    const bool posted = channel && channel->post([app, result = std::move(result), code] {
      finish_exit_preparation(*app, result, code);
    });
    // With the event loop gone there is no main thread to finish on, so the failure can only be
    // written out.
    if (!posted) std::fputs("交付退出准备结果失败：the event loop has ended\n", stderr);
  }).detach();
  return true;
}

// On failure exit_state is left at Preparing: finish_exit_preparation or the fall-back in
// quit_lightly must move it on, or no new flow can start.
Result<void, std::string> prepare_exit_cleanup(App& app, bool keep_core) {
  const auto state = app.state<AppState>();
  if (!state || state->exit_state.load() == ExitState::Done) return {};
  (void)state->change_exit_state(ExitState::Idle, ExitState::Preparing);
  // A start that waits for a download holds the exit mutex; the download ends at once.
  const auto manager_now = state->engine_manager_handle();
  // An early look without the lock, used just to decide whether to announce a stop. The binding
  // decision is core_stays below, read again under the exit mutex, since on_run_event may have
  // used up the flag in the meantime.
  const bool may_keep_core = keep_core && state->ignore_next_exit_request.load();
  const auto stopping = manager_now && !may_keep_core ? announce_stop(*manager_now) : nullptr;
  auto exit_guard = state->exit_lock.lock();
  // Another caller may have finished the clean-up while this one waited for the mutex.
  if (state->exit_state.load() == ExitState::Done) return {};
  const bool core_stays = keep_core && state->ignore_next_exit_request.load();
  // Read in a statement of its own so that the configuration mutex is free again before the proxy
  // and manager locks are taken.
  const bool tun = state->store.lock()->handle.store.engine.tun_enable;
  if (!core_stays) {
    hold_core_restarts(*state, true);
    // The proxy goes back before the core stops; the other way round, the system would for a while
    // send its traffic to a port nobody serves.
    if (state->sysproxy) {
      if (auto restored = restore_takeover_for_exit(app, *state->sysproxy, tun); !restored) {
        hold_core_restarts(*state, false);
        return restored;
      }
    }
    if (const auto manager = state->engine_manager_handle()) {
      // Held from reading the endpoint to the possible re-adoption, so that no other operation on
      // the manager comes between the failed stop and the repair of its record.
      std::unique_lock operation(manager->operation_lock);
      // Taken before the stop because readopt_if_alive needs the port and secret afterwards, when
      // the record may no longer have them.
      const std::optional<ControllerEndpoint> endpoint = controller_endpoint(*manager);
      if (!stop_core(*manager)) {
        readopt_if_alive(manager, endpoint);
        operation.unlock();
        if (state->sysproxy) state->sysproxy->exiting.store(false);
        hold_core_restarts(*state, false);
        return unexpected(text::pick(kCoreNotStopped));
      }
    }
  }
  // Reached by the light quit too: the streams end with the process even when the core stays.
  stop_stream_workers(*state);
  (void)platform::remove_file(state->data_dir / "app.pid");
  // Stored last, because on_run_event lets an exit through as soon as it reads Done.
  state->exit_state.store(ExitState::Done);
  return {};
}

void finish_exit_preparation(App& app, const Result<void, std::string>& result,
                             std::optional<int> code) {
  if (result) {
    request_app_exit(app, code.value_or(0));
    return;
  }
  const auto state = app.state<AppState>();
  if (state && (display_connection_lost() || session_ending.load())) {
    std::fprintf(stderr, "korvalen: ending %s although the exit clean-up failed: %s\n",
                 display_connection_lost() ? "without a display" : "with the desktop session",
                 result.error().c_str());
    // Stored despite the failure; otherwise on_run_event would hold back the request below and
    // start the same clean-up again.
    state->exit_state.store(ExitState::Done);
    // A failed clean-up must not end with 0: no code or 0 becomes 1, while a code of 3 stays 3.
    request_app_exit(app, code && *code != 0 ? *code : kExitCleanupFailed);
    return;
  }
  // The proxy may already have been given back when the core refused to stop, so the status and
  // the tray are brought up to date before the window appears.
  emit_current_sysproxy_status(app);
  refresh_tray(app);
  present_main_window(app);
  Notice notice = make_notice(NoticeKind::Error, "app.exitBlocked", "app-exit");
  notice.details = result.error();
  notice.actions = {NoticeAction::Diagnostics};
  push_notice(app, std::move(notice));
  if (!state) return;
  // Restarts are allowed before Idle is stored. In the reverse order a new flow could start in
  // between and have its own hold undone here.
  hold_core_restarts(*state, false);
  state->exit_state.store(ExitState::Idle);
}

// Has three outcomes: a running core with complete details gives its pid, no process at all gives
// an empty success, and a process in any other phase is an error. The state lock is held
// throughout, so pid, port and secret belong to the same core.
Result<std::optional<std::uint32_t>, std::string> save_core_handoff(EngineManager& manager) {
  auto record = manager.state.lock();
  std::optional<std::uint32_t> pid = record->core_pid;
  // A child started by this process is the better source for the pid and overrides the recorded
  // one.
  if (record->child) pid = static_cast<std::uint32_t>(record->child->pid());
  if (record->state.phase == CoreState::Phase::Running) {
    if (!pid) {
      return unexpected(text::pick({"Running core is missing process info for safe handoff",
                                    "运行中的内核缺少进程信息，无法安全交接"}));
    }
    if (!record->controller_secret) {
      return unexpected(text::pick({"Core is missing controller info for safe handoff",
                                    "内核缺少控制器信息，无法安全交接"}));
    }
    const std::filesystem::path executable = record->expected_image.value_or(manager.binary_path);
    if (auto written = write_core_descriptor(manager, *pid, record->controller_port,
                                             *record->controller_secret, executable);
        !written) {
      return unexpected(text::format(
          {"Failed to save core handoff info: {}", "保存内核交接信息失败：{}"}, {written.error()}));
    }
    // Set once the descriptor is written, so a failed write leaves the core under normal
    // management.
    record->detached = true;
    return pid;
  }
  if (pid) {
    return unexpected(text::pick({"Core is not ready for safe handoff; retry the update shortly",
                                  "内核尚未就绪，无法安全交接；请稍后重试更新"}));
  }
  return std::optional<std::uint32_t>();
}

void quit_lightly(std::shared_ptr<App> app) {
  const auto state = app->state<AppState>();
  if (!state) return;
  if (!state->change_exit_state(ExitState::Idle, ExitState::Preparing)) {
    // "Application is already preparing to exit": not shown; the running flow goes on.
    (void)begin_exit_preparation(app, std::nullopt);
    return;
  }
  // Starts as an empty success, so that having no manager ends in the full exit below, as having
  // no core does.
  Result<std::optional<std::uint32_t>, std::string> handoff = std::optional<std::uint32_t>();
  {
    // Released before prepare_exit_cleanup, which locks the same mutex itself.
    auto exit_guard = state->exit_lock.lock();
    if (const auto manager = state->engine_manager_handle()) handoff = save_core_handoff(*manager);
  }
  // Idle has to come first: begin_exit_preparation starts nothing unless it can make the change
  // from Idle to Preparing.
  const auto fall_back = [&] {
    state->exit_state.store(ExitState::Idle);
    (void)begin_exit_preparation(app, std::nullopt);
  };
  if (!handoff || !*handoff) return fall_back();
  // Must precede the clean-up, which ignores keep_core and stops the core when this flag is not
  // set.
  state->ignore_next_exit_request.store(true);
  if (!prepare_exit_cleanup(*app, true)) return fall_back();
  show_light_quit_toast(*app, state->store.lock()->handle.store.ui.lang);
  spawn_thread("light-quit", [app] {
    std::this_thread::sleep_for(kLightQuitDelay);
    request_app_exit(*app, 0);
  }).detach();
}

// Runs only while no exit flow is active, since marking the core as detached would interfere with
// a flow about to stop it.
void release_main_webview(App& app, WindowShell& shell) {
  const auto state = app.state<AppState>();
  if (!state || state->exit_state.load() != ExitState::Idle) return;
  const auto manager = state->engine_manager_handle();
  const auto handoff =
      manager ? save_core_handoff(*manager) : Result<std::optional<std::uint32_t>, std::string>();
  if (!handoff || !*handoff) {
    (void)shell.hide_window(kMainWindowLabel);
    return;
  }
  // Set before the window is destroyed, so that the exit request this may cause is swallowed. With
  // the notifications window still open the flag is cleared, or it would swallow a later, real
  // request.
  state->ignore_next_exit_request.store(!shell.has_window(kNotificationsWindow));
  if (state->streams) {
    for (const char* key : {"traffic", "connections", "logs"}) {
      stop_stream_worker(state->streams->subscribers, state->streams->workers, key);
    }
  }
  (void)shell.destroy_window(kMainWindowLabel);
}

void handle_display_lost(App& app) {
  const auto state = app.state<AppState>();
  if (!state) {
    // Still starting: nothing was taken over yet.
    request_app_exit(app, 0);
    return;
  }
  // Done at once on this thread, ahead of the slower exit flow, which may not get to finish.
  give_back_at_session_end(app);
  const auto settings = window_settings(app);
  if (settings && settings->lightweight_close) {
    spawn_thread("light-quit", [handle = app.handle()] { quit_lightly(handle); }).detach();
    return;
  }
  // With an exit flow already under way, that one ends the program.
  (void)begin_exit_preparation(app.handle(), 0);
}

void handle_session_end(App& app) {
  // Stored before the give-back, so that a clean-up failing at the same moment already ends the
  // program instead of showing a notice.
  session_ending.store(true);
  give_back_at_session_end(app);
}

bool handle_main_window_close(App& app) {
  const auto channel = app.state<ShellChannel>();
  // Without a channel no window job can be posted, and the close is left to the shell.
  if (!channel) return false;
  const bool tray = tray_host_available(app);
  const auto settings = window_settings(app);
  const bool lightweight = settings && settings->lightweight_close;
  if (lightweight && !tray) {
    // Without a tray nothing could bring a released window back but a second launch: the
    // user's choice to keep the core running becomes a light quit.
    spawn_thread("light-quit", [handle = app.handle()] { quit_lightly(handle); }).detach();
    return true;
  }
  (void)channel->post_window_job([&app, tray, lightweight](WindowShell& shell) {
    // Light close implies a tray here, since the case without one has returned above. That leaves
    // releasing the window, hiding it when there is a tray, and minimising it when there is none.
    if (lightweight) {
      release_main_webview(app, shell);
    } else if (tray) {
      (void)shell.hide_window(kMainWindowLabel);
    } else {
      (void)shell.minimize_window(kMainWindowLabel);
    }
  });
  return true;
}

}  // namespace korvalen::desktop
