#include "lifecycle/setup_application.h"

#include <array>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "app/log_trim.h"
#include "app/panic_log.h"
#include "app/single_instance_lock.h"
#include "app/verified_save.h"
#include "commands/stats/log_settings.h"
#include "engine/adoption.h"
#include "engine/core_status_callback.h"
#include "engine/engine_manager.h"
#include "engine/ensure_core_running.h"
#include "korvalen/platform/data_dir.h"
#include "korvalen/platform/files.h"
#include "korvalen/store/message_language.h"
#include "lifecycle/deep_link.h"
#include "lifecycle/engine_binary.h"
#include "lifecycle/exit_flow.h"
#include "lifecycle/health_monitor.h"
#include "notifications/notice_store.h"
#include "notifications/notification_actions.h"
#include "notifications/notification_window.h"
#include "shell/main_window.h"
#include "shell/window_icon.h"
#include "shell/window_settings.h"
#include "stats/stats_recorder.h"
#include "stats/traffic_stats_store.h"
#include "streams/stream_restart.h"
#include "streams/traffic_streams.h"
#include "sysproxy/recovery_retry.h"
#include "sysproxy/start_recovery.h"
#include "sysproxy/takeover_steps.h"
#include "sysproxy/tun_suspension.h"
#include "tray/tray_actions.h"
#include "tray/tray_icon.h"
#include "tray/tray_model.h"
#include "updates/activity_report.h"
#include "updates/update_check.h"
#include "updates/update_scheduler.h"
#include "updates/update_state.h"

namespace korvalen::desktop {
namespace {

constexpr std::string_view kDataDirMissing =
    "no data directory: neither XDG_DATA_HOME nor HOME is an absolute path";

Result<std::filesystem::path, std::string> data_directory() {
  const auto dir = platform::app_data_dir();
  if (!dir) return unexpected(std::string(kDataDirMissing));
  return *dir;
}

void post_recovery_notice(App& app, const store::RecoveryReport& report) {
  Notice notice = make_notice(NoticeKind::Warning, "store.recovered", "store-recovery");
  notice.title_key = "store.recovered";
  notice.description =
      report.source == "default"
          ? std::string(store::choose_message(
                "Primary file unavailable and no snapshot could be used; started with defaults",
                "主文件不可用，无可用快照，已从默认配置启动"))
          : std::string(store::choose_message("Primary file unavailable; restored from a snapshot",
                                              "主文件不可用，已从快照恢复"));
  notice.details =
      "source=" + report.source + "\nquarantined=" + report.quarantined.value_or("none");
  push_notice(app, std::move(notice));
}

// The first engine manager, for the binary of the stored engine or its fall-back (where the stored
// engine would be installed when there is none), with the core-status callback in it and the
// routing-mode pick it shares with AppState.
std::shared_ptr<EngineManager> first_engine_manager(App& app, const std::filesystem::path& data_dir,
                                                    store::EngineKind engine,
                                                    std::shared_ptr<RoutingModePick> mode_pick) {
  const std::string_view label = engine_label(engine);
  const std::filesystem::path binary =
      resolve_engine_binary(locate_core_binary(data_dir, label), data_dir)
          .value_or(data_dir / "binaries" / std::string(label));
  StartSettings settings;
  settings.mode_pick = std::move(mode_pick);
  auto manager = new_engine_manager(binary, data_dir / "runtime", std::move(settings));
  set_engine_event_sink(*manager, make_core_status_listener(app.handle()));
  return manager;
}

// The tray icon, with the same icon as the windows; every later rebuild comes through the hook.
Result<void, std::string> build_tray(App& app, const std::filesystem::path& data_dir) {
  set_default_window_icon();
  auto icon = create_tray_icon(
      build_tray_model(app), [&app](const std::string& id) { handle_tray_menu_event(app, id); },
      (data_dir / "icons").string());
  if (!icon) return unexpected(std::move(icon).error());
  *app.state<AppState>()->tray.lock() = std::move(icon).value();
  if (const auto hooks = app.state<CoreStatusHooks>()) hooks->refresh_tray = &refresh_tray;
  return {};
}

// No core was taken over, so none runs with TUN capture. What TUN capture parked is given back
// whenever its journal is there, whatever the stored flag says: a run killed between parking the
// settings and saving the flag, or between clearing the flag and giving them back, leaves the two
// apart. Then a flag left on is cleared; a failed save of it fails the start, with the user's
// settings already given back.
Result<void, std::string> settle_stale_tun(AppState& state, SysProxyManager& sysproxy) {
  if (auto restored = restore_tun_suspended_proxy_locked(sysproxy); !restored) {
    std::fprintf(stderr, "could not restore system proxy after stale TUN: %s\n",
                 restored.error().c_str());
  }
  if (!state.store.lock()->handle.store.engine.tun_enable) return {};
  KV_TRY_VOID(save_store_verified(state, {}, [](store::StoreSchema& candidate) {
    candidate.engine.tun_enable = false;
    return Result<void, std::string>{};
  }));
  std::fputs("cleared stale TUN flag: no running core was adopted\n", stderr);
  return {};
}

// What the steps hand on to each other.
struct SetupRun {
  App& app;
  WindowShell& shell;
  std::filesystem::path data_dir;
  AppStateParts parts;
  std::shared_ptr<AdoptionGate> adoption_gate;
};

using StepResult = Result<void, std::string>;

StepResult notification_centre(SetupRun& run) {
  // First, so that every later step can post.
  run.app.manage(std::make_shared<Notifications>());
  start_notification_pump(run.app, run.shell);
  return {};
}

StepResult data_directory_step(SetupRun& run) {
  run.data_dir = KV_TRY(data_directory());
  platform::migrate_legacy_data_dir(run.data_dir);
  if (auto made = platform::ensure_dir(run.data_dir); !made) {
    return unexpected(made.error().to_string());
  }
  return {};
}

Result<platform::InstanceLock, LockRefusal> take_instance_lock(App& app,
                                                               const std::filesystem::path& dir) {
  if (const auto early = app.state<EarlyInstanceLock>(); early && early->lock) {
    platform::InstanceLock lock = std::move(*early->lock);
    early->lock.reset();
    return lock;
  }
  return acquire_single_instance_lock(dir);
}

StepResult instance_lock(SetupRun& run) {
  auto lock = take_instance_lock(run.app, run.data_dir);
  if (!lock) return unexpected(std::move(lock.error().text));
  // On failure the lock goes with `lock` when this returns.
  KV_TRY_VOID(write_pid_file(run.data_dir));
  run.parts.lock_file = std::move(lock).value();
  return {};
}

StepResult left_over_files(SetupRun& run) {
  (void)platform::remove_file(run.data_dir / "node-quality.json");
  (void)trim_log_to_tail(run.data_dir / "webview.log");
  return {};
}

StepResult settings_store(SetupRun& run) {
  auto loaded = store::load_store(run.data_dir);
  if (!loaded) return unexpected("open store: " + loaded.error().to_string());
  store::set_message_language(loaded->handle.store.ui.lang);
  if (loaded->recovery) post_recovery_notice(run.app, *loaded->recovery);
  run.parts.store = std::move(loaded).value();
  return {};
}

StepResult main_window(SetupRun& run) {
  // SIGTERM, SIGHUP and SIGINT (the end of the desktop session among them) already reach the
  // shell as exit requests. The main thread keeps its own copy of the language and theme, so
  // that window work never waits for the configuration mutex; the main window takes the theme.
  const store::UiSettings& ui = run.parts.store.handle.store.ui;
  set_window_settings(run.app, run.shell, WindowSettings{ui.lang, ui.theme, ui.lightweight_close});
  return {};
}

StepResult engine_manager(SetupRun& run) {
  run.parts.mode_pick = std::make_shared<RoutingModePick>();
  run.parts.engine_manager = first_engine_manager(
      run.app, run.data_dir, run.parts.store.handle.store.engine.engine, run.parts.mode_pick);
  return {};
}

StepResult system_proxy_manager(SetupRun& run) {
  run.parts.sysproxy =
      new_sysproxy_manager(run.data_dir, run.parts.store.handle.store.engine.proxy_bypass);
  return {};
}

StepResult application_state(SetupRun& run) {
  App& app = run.app;
  register_sysproxy_core_status_hooks(app);
  register_sysproxy_recovery_retry(app);
  register_takeover_steps(app);
  register_stream_core_status_hooks(app);
  register_exit_flow_hooks(app);
  register_engine_main_window_hooks(app);
  run.parts.data_dir = run.data_dir;
  run.parts.streams =
      new_stream_state(app, run.data_dir, run.parts.store.handle.store.logs.save_enabled);
  run.parts.activity = load_activity_state(run.data_dir);
  run.parts.stats = load_traffic_stats(run.data_dir);
  run.parts.traffic_samples = std::make_shared<TrafficSamples>();
  register_stats_stream_hooks(app);
  // The gate is in place before the state that core starts reach it through.
  run.adoption_gate = std::make_shared<AdoptionGate>();
  app.manage(run.adoption_gate);
  app.manage(std::make_shared<AppState>(app, std::move(run.parts)));
  return {};
}

StepResult left_over_session(SetupRun& run) {
  // A core an earlier run left running is taken back before anything can start one, and with it
  // the system proxy that still points at it; without one, a proxy left behind is given back and
  // a TUN flag left on is cleared. The probing and killing (seconds at worst) happen off the
  // window's thread; every core start and the health monitor wait for the decision.
  const std::shared_ptr<AppState> state = run.app.state<AppState>();
  decide_adoption_in_background(
      run.app.handle(), state->engine_manager_handle(), run.adoption_gate,
      [state, channel = run.shell.channel()](bool adopted) {
        SysProxyManager& sysproxy = *state->sysproxy;
        if (adopted) {
          std::fputs("adopted detached core from previous lightweight session\n", stderr);
          if (const auto port = restore_sysproxy_state_from_journal(sysproxy)) {
            std::fprintf(stderr, "system proxy state restored :%u\n", static_cast<unsigned>(*port));
          }
          return;
        }
        if (recover_stale_system_proxy(sysproxy)) {
          std::fputs("recovered stale system proxy from previous session\n", stderr);
        }
        if (auto settled = settle_stale_tun(*state, sysproxy); !settled) {
          // Setup has returned by now: the failure ends the start from the main thread.
          (void)channel->post_window_job([text = std::move(settled).error()](WindowShell& shell) {
            end_failed_setup(shell, text);
          });
        }
      });
  return {};
}

StepResult health_monitor(SetupRun& run) {
  start_health_monitor(run.app);
  return {};
}

StepResult update_scheduler(SetupRun& run) {
  start_update_scheduler(run.app);
  return {};
}

StepResult launch_links(SetupRun& run) {
  // Links that arrive while this instance runs come through the second-launch listener.
  if (const auto launch = run.app.state<LaunchArguments>()) {
    for (const std::string& link : launch_deep_links(*launch)) start_deep_link_import(run.app, link);
  }
  return {};
}

StepResult tray(SetupRun& run) { return build_tray(run.app, run.data_dir); }

StepResult controller_streams(SetupRun& run) {
  // The background streams follow the core from here on; with no core running yet this only
  // settles their stopped state.
  restart_streams(run.app);
  return {};
}

StepResult log_retention(SetupRun& run) {
  start_log_retention(run.app);
  return {};
}

StepResult update_check(SetupRun& run) {
  // A notice's "retry download" button restarts the pending update's download.
  run.app.manage(std::make_shared<PendingUpdateDownload>(PendingUpdateDownload{
      [](std::shared_ptr<App> handle) { (void)download_pending_update(*handle); }}));
  start_update_check_thread(run.app);
  return {};
}

StepResult activity_reporter(SetupRun& run) {
  start_activity_reporter(run.app);
  return {};
}

struct SetupStep {
  std::string_view name;
  StepResult (*run)(SetupRun&);
};

constexpr std::array kSetupSteps = {
    SetupStep{"notification centre", &notification_centre},
    SetupStep{"data directory", &data_directory_step},
    SetupStep{"single-instance lock", &instance_lock},
    SetupStep{"left-over files", &left_over_files},
    SetupStep{"settings store", &settings_store},
    SetupStep{"main window", &main_window},
    SetupStep{"engine manager", &engine_manager},
    SetupStep{"system-proxy manager", &system_proxy_manager},
    SetupStep{"application state", &application_state},
    SetupStep{"left-over session", &left_over_session},
    SetupStep{"health monitor", &health_monitor},
    SetupStep{"update scheduler", &update_scheduler},
    SetupStep{"launch links", &launch_links},
    SetupStep{"tray", &tray},
    SetupStep{"controller streams", &controller_streams},
    SetupStep{"log retention", &log_retention},
    SetupStep{"update check", &update_check},
    SetupStep{"activity reporter", &activity_reporter},
};

}  // namespace

std::vector<std::string_view> setup_step_names() {
  std::vector<std::string_view> names;
  for (const SetupStep& step : kSetupSteps) names.push_back(step.name);
  return names;
}

void end_failed_setup(WindowShell& shell, const std::string& text) {
  const SourceLocation here = SourceLocation::current();
  log_panic(describe_panic(
      std::make_exception_ptr(
          Panic("Failed to setup app: error encountered during setup hook: " + text, here)),
      here));
  shell.handle_exit_request(kStartFailedCode);
}

Result<void, std::string> setup_application(App& app, WindowShell& shell) {
  SetupRun run{app, shell, {}, {}, {}};
  for (const SetupStep& step : kSetupSteps) KV_TRY_VOID(step.run(run));
  return {};
}

}  // namespace korvalen::desktop
