/*
 * Keeps the updater's shared slots in the application's managed state, publishes the update state
 * to the windows as JSON and downloads the pending update. A download first claims the downloading
 * flag, then copies the pending handle and streams the package while a throttled reporter turns
 * blocks into state events and notices. The finished package goes into its slot before the state
 * is marked as downloaded. Slots are locked only for short copies and writes, and the locks are
 * released before events or notices go out.
 */
#include "updates/update_state.h"

#include <cmath>
#include <cstdio>

#include "config/application_config.h"
#include "engine/core_status_callback.h"
#include "korvalen/json/json_writer.h"
#include "korvalen/text/bilingual.h"
#include "notifications/notice_store.h"
#include "shell/window_shell.h"

namespace korvalen::desktop {
namespace {

using SteadyClock = std::chrono::steady_clock;

// All notices of a download share this key, so the notification centre can treat its progress,
// failure and success as one item.
constexpr const char* kDownloadSource = "update-download";

UpdaterSettings configured_settings() {
  const ApplicationConfig config = build_application_config();
  UpdaterSettings settings;
  const auto& updater = config.plugins["updater"];
  // Only the first endpoint is used. A missing or empty list, like a missing public key, leaves
  // the default of the settings in place.
  if (updater.contains("endpoints") && !updater["endpoints"].empty()) {
    settings.manifest_url = updater["endpoints"][0].get<std::string>();
  }
  if (updater.contains("pubkey")) settings.public_key = updater["pubkey"].get<std::string>();
  settings.current_version = config.version;
  return settings;
}

void post(App& app, NoticeKind kind, std::string code, std::string description = {},
          std::string details = {}, std::optional<double> progress = std::nullopt,
          std::vector<NoticeAction> actions = {}) {
  Notice notice = make_notice(kind, std::move(code), kDownloadSource);
  notice.description = std::move(description);
  notice.details = std::move(details);
  notice.progress = progress;
  notice.actions = std::move(actions);
  push_notice(app, std::move(notice));
}

// Called for every block of the body on the download thread. State events and notices go out
// at most once per interval (the first block at once): a package arrives in thousands of
// blocks, and one event per block would flood the pages.
class ProgressReporter {
 public:
  ProgressReporter(App& app, std::chrono::milliseconds interval)
      : app_(app), interval_(interval) {}

  void on_chunk(std::size_t length, std::optional<std::uint64_t> total) {
    // Counted before the throttle, so bytes of blocks that report nothing still appear in the next
    // report.
    received_ += length;
    const auto now = SteadyClock::now();
    // With an interval of 250 ms, blocks at 0, 100 and 260 ms report at 0 and 260. The last block
    // may well go unreported; the end of the download publishes its own state.
    if (last_ && now - *last_ < interval_) return;
    last_ = now;
    // An unknown length is published as a total of 0, which also selects the notice without a
    // percentage below.
    const std::uint64_t known_total = total.value_or(0);
    std::optional<UpdateState> state = current_update_state(app_);
    if (state) {
      state->progress = std::pair<std::uint64_t, std::uint64_t>{received_, known_total};
      const auto slots = update_slots(app_);
      // `state` is a copy taken earlier. It is written back only while the slot still holds a
      // state, so one cleared in the meantime is not put back.
      if (auto slot = slots->state.lock(); *slot) *slot = state;
      emit_update_state(app_, state);
    }
    // This test also prevents a division by zero. For 5,000,000 of 20,000,000 bytes the notice
    // reads "5.0 MB / 20.0 MB" with a progress of 25.
    if (known_total != 0) {
      post(app_, NoticeKind::Progress, "update.download",
           download_size_text(received_) + " / " + download_size_text(known_total), {},
           static_cast<double>(received_) / static_cast<double>(known_total) * 100.0);
    } else {
      post(app_, NoticeKind::Progress, "update.download", download_size_text(received_));
    }
  }

 private:
  App& app_;
  std::chrono::milliseconds interval_;
  std::optional<SteadyClock::time_point> last_;  // none: the first block reports at once
  std::uint64_t received_ = 0;
};

// Clears the download flag on every way out.
class DownloadFlag {
 public:
  explicit DownloadFlag(std::atomic<bool>& flag) : flag_(flag) {}
  ~DownloadFlag() { flag_.store(false); }
  DownloadFlag(const DownloadFlag&) = delete;
  DownloadFlag& operator=(const DownloadFlag&) = delete;

 private:
  std::atomic<bool>& flag_;
};

Result<std::string, std::string> fetch_pending(App& app, UpdateSlots& slots) {
  std::optional<UpdateHandle> pending;
  {
    auto slot = slots.pending.lock();
    // The handle is copied so that the lock is not held during the download. A poisoned slot
    // counts as no pending update.
    if (!slots.pending.is_poisoned()) pending = *slot;
  }
  if (!pending) {
    return unexpected(text::pick({"No pending update to download", "没有待下载的更新"}));
  }
  // The package is fetched only for the installation that will take it.
  const UpdateRoad road = KV_TRY(installable_road(slots.dpkg_admin_dir));
  // The entry was recorded in the settings when the update was found, while the road is determined
  // now. If they differ, the package would be of a kind that check_update_package refuses.
  if (manifest_entry_of(road) != pending->settings.manifest_entry) {
    return unexpected(
        text::pick({"The update was found for another kind of installation; check for updates "
                    "again",
                    "该更新是为另一种安装方式找到的，请重新检查更新"}));
  }
  ProgressReporter reporter(app, slots.progress_interval);
  DownloadObserver observer;
  // The observer refers to the local reporter, so it must not be used after this function returns.
  observer.on_chunk = [&reporter](std::size_t length, std::optional<std::uint64_t> total) {
    reporter.on_chunk(length, total);
  };
  observer.on_finished = [&app] { post(app, NoticeKind::Progress, "update.verifying"); };
  return download_update(*pending, observer);
}

}  // namespace

std::shared_ptr<UpdateSlots> update_slots(App& app) {
  if (auto slots = app.state<UpdateSlots>()) return slots;
  auto made = std::make_shared<UpdateSlots>();
  made->settings = configured_settings();
  app.manage(made);
  // Returns what the application has registered rather than `made`, so callers work on the managed
  // slots.
  return app.state<UpdateSlots>();
}

// No state gives the text null. Otherwise the four keys are always present, with null for absent
// notes or progress, for example
// {"version":"1.2.0","notes":null,"downloaded":false,"progress":[5000000,20000000]}.
std::string update_state_json(const std::optional<UpdateState>& state) {
  if (!state) return "null";
  json::JsonWriter writer(json::Layout::Compact);
  writer.begin_object();
  writer.key("version");
  writer.string(state->version);
  writer.key("notes");
  if (state->notes) {
    writer.string(*state->notes);
  } else {
    writer.null();
  }
  writer.key("downloaded");
  writer.boolean(state->downloaded);
  writer.key("progress");
  if (state->progress) {
    writer.begin_array();
    writer.unsigned_integer(state->progress->first);
    writer.unsigned_integer(state->progress->second);
    writer.end_array();
  } else {
    writer.null();
  }
  writer.end_object();
  return writer.take();
}

// Gives the caller a copy, so changing it has no effect until it is stored again. A poisoned slot
// reads as no state.
std::optional<UpdateState> current_update_state(App& app) {
  const auto slots = update_slots(app);
  auto slot = slots->state.lock();
  if (slots->state.is_poisoned()) return std::nullopt;
  return *slot;
}

void set_update_state(App& app, std::optional<UpdateState> state) {
  const auto slots = update_slots(app);
  {
    auto slot = slots->state.lock();
    if (!slots->state.is_poisoned()) *slot = state;
  }
  emit_update_state(app, state);
  refresh_tray_hook(app);
}

void emit_update_state(App& app, const std::optional<UpdateState>& state) {
  emit_to_all_windows(app, "update://state", update_state_json(state));
}

Result<void, std::string> download_pending_update(App& app) {
  const auto slots = update_slots(app);
  // A second caller gets success at once while a download is running, so success does not prove
  // that a package is ready.
  if (slots->downloading.exchange(true)) return {};
  // Created only after the flag was won: a guard in a caller that lost would clear the flag of the
  // running download. `slots` is declared earlier and so outlives the guard's reference.
  DownloadFlag flag(slots->downloading);
  post(app, NoticeKind::Progress, "update.download");
  auto bytes = fetch_pending(app, *slots);
  if (!bytes) {
    // Only the progress is dropped; the version and notes stay published, so the update is still
    // on offer for another try.
    if (std::optional<UpdateState> state = current_update_state(app)) {
      state->progress.reset();
      set_update_state(app, std::move(state));
    }
    post(app, NoticeKind::Error, "update.failed", {}, bytes.error(), std::nullopt,
         {NoticeAction::RetryDownload, NoticeAction::Settings});
    return unexpected(std::move(bytes).error());
  }
  {
    // The package is stored before the state says downloaded, so an installation started on that
    // news finds it. Replacing the shared pointer leaves a package already taken by update_install
    // intact.
    auto slot = slots->package.lock();
    *slot = std::make_shared<const std::string>(std::move(*bytes));
  }
  {
    auto slot = slots->state.lock();
    // Without a state there is nothing to mark, and none is made up; the package stays stored all
    // the same.
    if (*slot) {
      (*slot)->downloaded = true;
      (*slot)->progress.reset();
    }
  }
  emit_update_state(app, current_update_state(app));
  post(app, NoticeKind::Success, "update.ready", {}, {}, std::nullopt, {NoticeAction::Settings});
  return {};
}

// Units are decimal: 12,345,678 bytes give "12.3 MB". Just below the limit, 999,999 bytes give
// "1000 KB", and fewer than 500 bytes give "0 KB".
std::string download_size_text(std::uint64_t bytes) {
  char text[32];
  if (bytes < 1'000'000) {
    // Rounding first takes halves upwards, so 2,500 bytes give "3 KB"; the format alone would
    // normally round 2.5 to the even 2.
    std::snprintf(text, sizeof text, "%.0f KB", std::round(static_cast<double>(bytes) / 1000.0));
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1'000'000.0);
  }
  return text;
}

}  // namespace korvalen::desktop
