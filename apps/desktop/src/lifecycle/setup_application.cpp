#include "lifecycle/setup_application.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "app/app_state.h"
#include "app/single_instance_lock.h"
#include "commands/stats/log_settings.h"
#include "engine/adoption.h"
#include "engine/core_status_callback.h"
#include "engine/engine_manager.h"
#include "engine/ensure_core_running.h"
#include "korvalen/platform/data_dir.h"
#include "korvalen/platform/files.h"
#include "korvalen/store/message_language.h"
#include "lifecycle/deep_link.h"
#include "lifecycle/health_monitor.h"
#include "lifecycle/log_trim.h"
#include "notifications/notice_store.h"
#include "notifications/notification_actions.h"
#include "shell/main_window.h"
#include "shell/notification_window.h"
#include "shell/window_settings.h"
#include "stats/stats_recorder.h"
#include "stats/traffic_stats_store.h"
#include "streams/stream_restart.h"
#include "streams/traffic_streams.h"
#include "sysproxy/start_recovery.h"
#include "sysproxy/takeover_steps.h"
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

// The first engine manager, for the binary of the stored engine (where it would be installed when
// it is not yet), with the core-status callback in it.
std::shared_ptr<EngineManager> first_engine_manager(App& app, const std::filesystem::path& data_dir,
                                                    store::EngineKind engine) {
  const std::string_view label = engine_label(engine);
  const std::filesystem::path binary =
      locate_core_binary(data_dir, label).value_or(data_dir / "binaries" / std::string(label));
  auto manager = new_engine_manager(binary, data_dir / "runtime");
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

}  // namespace

Result<void, std::string> setup_application(App& app, WindowShell& shell) {
  // The notification centre comes first so that every later step can post.
  app.manage(std::make_shared<Notifications>());
  start_notification_pump(app, shell);

  const std::filesystem::path data_dir = KV_TRY(data_directory());
  platform::migrate_legacy_data_dir(data_dir);
  if (auto made = platform::ensure_dir(data_dir); !made)
    return unexpected(made.error().to_string());

  auto lock = acquire_single_instance_lock(data_dir);
  if (!lock) return unexpected(std::move(lock.error().text));
  // On failure the lock goes with `lock` when this returns.
  KV_TRY_VOID(write_pid_file(data_dir));

  (void)platform::remove_file(data_dir / "node-quality.json");
  (void)trim_log_to_tail(data_dir / "webview.log");

  auto loaded = store::load_store(data_dir);
  if (!loaded) return unexpected("open store: " + loaded.error().to_string());
  store::set_message_language(loaded->handle.store.ui.lang);
  if (loaded->recovery) post_recovery_notice(app, *loaded->recovery);
  // SIGTERM, SIGHUP and SIGINT (the end of the desktop session among them) already reach the
  // shell as exit requests. The main thread keeps its own copy of the language and theme, so
  // that window work never waits for the configuration mutex; the main window takes the theme.
  const store::UiSettings& ui = loaded->handle.store.ui;
  set_window_settings(app, shell, WindowSettings{ui.lang, ui.theme, ui.lightweight_close});

  AppStateParts parts;
  parts.data_dir = data_dir;
  parts.store = std::move(loaded).value();
  parts.lock_file = std::move(lock).value();
  register_sysproxy_core_status_hooks(app);
  register_takeover_steps(app);
  register_stream_core_status_hooks(app);
  parts.streams = new_stream_state(app, data_dir, parts.store.handle.store.logs.save_enabled);
  parts.traffic_samples = std::make_shared<TrafficSamples>();
  parts.stats = load_traffic_stats(data_dir);
  register_stats_stream_hooks(app);
  parts.engine_manager =
      first_engine_manager(app, data_dir, parts.store.handle.store.engine.engine);
  parts.sysproxy = new_sysproxy_manager(data_dir, parts.store.handle.store.engine.proxy_bypass);
  parts.activity = load_activity_state(data_dir);
  const std::shared_ptr<EngineManager> manager = parts.engine_manager;
  const std::shared_ptr<SysProxyManager> sysproxy = parts.sysproxy;
  // A core an earlier run handed over is taken back before anything can start one, and with it
  // the system proxy that still points at it; without one, a proxy left behind is given back.
  // The gate is in place before the state that starts reach it through, and the probing and
  // killing (seconds at worst) happen off the window's thread.
  const auto adoption_gate = std::make_shared<AdoptionGate>();
  app.manage(adoption_gate);
  app.manage(std::make_shared<AppState>(app, std::move(parts)));
  start_health_monitor(app);
  start_update_scheduler(app);
  decide_adoption_in_background(app.handle(), manager, adoption_gate, [sysproxy](bool adopted) {
    if (adopted) {
      std::fputs("adopted detached core from previous lightweight session\n", stderr);
      if (const auto port = restore_sysproxy_state_from_journal(*sysproxy)) {
        std::fprintf(stderr, "system proxy state restored :%u\n", static_cast<unsigned>(*port));
      }
    } else if (recover_stale_system_proxy(*sysproxy)) {
      std::fputs("recovered stale system proxy from previous session\n", stderr);
    }
  });

  KV_TRY_VOID(build_tray(app, data_dir));

  // The background streams follow the core from here on; with no core running yet this only
  // settles their stopped state.
  restart_streams(app);
  start_log_retention(app);
  // A notice's "retry download" button restarts the pending update's download.
  app.manage(std::make_shared<PendingUpdateDownload>(PendingUpdateDownload{
      [](std::shared_ptr<App> handle) { (void)download_pending_update(*handle); }}));
  start_update_check_thread(app);
  start_activity_reporter(app);

  // Links that arrive while this instance runs come through the second-launch listener.
  if (const auto launch = app.state<LaunchArguments>()) {
    for (const std::string& link : launch_deep_links(*launch)) start_deep_link_import(app, link);
  }
  return {};
}

}  // namespace korvalen::desktop
