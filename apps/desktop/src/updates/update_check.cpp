#include "updates/update_check.h"

#include <condition_variable>
#include <cstdio>
#include <future>
#include <thread>

#include "app/app_state.h"
#include "app/panic_log.h"
#include "engine/engine_manager.h"
#include "notifications/notice_store.h"
#include "updates/update_install.h"
#include "updates/update_state.h"

namespace korvalen::desktop {
namespace {

// The core's mixed port on loopback while the core runs; empty otherwise.
std::string update_proxy(App& app) {
  const auto state = app.state<AppState>();
  if (!state) return {};
  const auto manager = state->engine_manager_handle();
  if (!manager || manager->core_state().phase != CoreState::Phase::Running) return {};
  const std::uint16_t port = state->store.lock()->handle.store.engine.mixed_port;
  return "http://127.0.0.1:" + std::to_string(port);
}

// Runs the manifest request on a thread of its own so that the caller can give up on it; the
// thread holds only copies and ends by the request's own time-out.
Result<std::optional<UpdateHandle>, std::string> check_with_deadline(
    const UpdaterSettings& settings, std::chrono::milliseconds deadline) {
  auto promise = std::make_shared<std::promise<Result<std::optional<UpdateHandle>, std::string>>>();
  auto answer = promise->get_future();
  spawn_thread("update-check-request",
               [settings, promise] { promise->set_value(check_release(settings)); })
      .detach();
  if (answer.wait_for(deadline) != std::future_status::ready) {
    return unexpected(std::string(kUpdateCheckTimeoutText));
  }
  return answer.get();
}

void start_auto_download(App& app) {
  spawn_thread("update-download", [app_ref = app.shared_from_this()] {
    if (auto done = download_pending_update(*app_ref); !done) {
      std::fprintf(stderr, "update auto-download: %s\n", done.error().c_str());
    }
  }).detach();
}

// Whether the update-check thread goes on: the application still exists and has not finished
// its exit. An exit that is cancelled leaves the thread running.
std::shared_ptr<App> still_running(const std::weak_ptr<App>& weak) {
  auto app = weak.lock();
  if (!app) return nullptr;
  const auto state = app->state<AppState>();
  if (state && state->exit_state.load() == ExitState::Done) return nullptr;
  return app;
}

// One pass: the stored flags, then a check when auto_check is on and this installation can
// install what a check would offer.
void periodic_pass(App& app) {
  bool auto_check = true;
  bool auto_download = false;
  if (const auto state = app.state<AppState>()) {
    const auto live = state->store.lock();
    auto_check = live->handle.store.update.auto_check;
    auto_download = live->handle.store.update.auto_download;
  }
  if (auto_check && can_install_updates(app)) (void)check_for_update(app, auto_download, true);
}

}  // namespace

Result<std::optional<std::string>, std::string> check_for_update(App& app, bool auto_download,
                                                                 bool notify) {
  const auto slots = update_slots(app);
  // Only the entry of this installation's own kind of package is read: a release offered from
  // another one would be downloaded in full and only then refused.
  const UpdateRoad road = KV_TRY(installable_road(slots->dpkg_admin_dir));
  UpdaterSettings settings = slots->settings;
  settings.manifest_entry = std::string(manifest_entry_of(road));
  settings.proxy = update_proxy(app);
  // The deadline below decides; the request's own limit only ends an abandoned request.
  settings.manifest_timeout = slots->check_timeout + std::chrono::seconds(10);
  auto found = check_with_deadline(settings, slots->check_timeout);
  if (!found) return unexpected(std::move(found).error());
  if (!*found) {
    set_update_state(app, std::nullopt);
    return std::optional<std::string>();
  }
  UpdateHandle handle = std::move(**found);
  handle.before_exit = [weak = app.weak_from_this()] {
    if (const auto owner = weak.lock()) run_update_exit_cleanup(*owner);
  };
  const std::string version = handle.release.version;
  UpdateState published{version, handle.release.notes, false, std::nullopt};
  {
    auto slot = slots->pending.lock();
    *slot = std::move(handle);
  }
  set_update_state(app, std::move(published));
  if (notify) {
    Notice notice = make_notice(NoticeKind::Info, "update.available", "update-available");
    notice.description = "v" + version;
    notice.actions = {NoticeAction::Settings};
    push_notice(app, std::move(notice));
  }
  if (auto_download) start_auto_download(app);
  return std::optional<std::string>(version);
}

void start_update_check_thread(App& app) {
  const auto slots = update_slots(app);
  spawn_thread("update-check", [weak = app.weak_from_this(), first = slots->first_check_delay,
                                period = slots->check_period] {
    std::this_thread::sleep_for(first);
    while (const auto app_ref = still_running(weak)) {
      periodic_pass(*app_ref);
      std::this_thread::sleep_for(period);
    }
  }).detach();
}

void run_update_exit_cleanup(App& app) {
  const auto state = app.state<AppState>();
  const auto hooks = app.state<UpdateExitHooks>();
  if (!state || !hooks || !hooks->exit_cleanup) return;
  if (auto cleaned = hooks->exit_cleanup(app); !cleaned) {
    std::fputs(("updater exit cleanup failed after network preflight: " + cleaned.error() + "\n")
                   .c_str(),
               stderr);
    return;
  }
  // The installed program replaces this process and starts as a new instance: it must not find
  // our lock still held.
  state->lock_file.lock()->release();
}

}  // namespace korvalen::desktop
