#pragma once

// An application for the update, snapshot and package tests: AppState on a temporary data
// directory with the core stopped (no engine manager), a recording window shell for the events,
// the notification centre and status hooks that count tray rebuilds.

#include <atomic>
#include <chrono>
#include <future>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../support/recording_shell.h"
#include "../support/shell_test_support.h"
#include "app/app_state.h"
#include "engine/core_status_callback.h"
#include "korvalen/store/message_language.h"
#include "korvalen/store/store_persistence.h"
#include "notifications/notice_store.h"
#include "updates/auto_update_marks.h"

namespace korvalen::desktop::testing {

// Submits one call and runs the main context's jobs (dialogs, events) until its reply comes.
inline CommandReply call_draining(CommandDispatcher& dispatcher, std::string name,
                                  std::string arguments = "{}") {
  auto promise = std::make_shared<std::promise<CommandReply>>();
  auto reply = promise->get_future();
  dispatcher.submit(CommandCall{std::move(name), "main", nullptr, std::move(arguments),
                                [promise](CommandReply answer) {
                                  promise->set_value(std::move(answer));
                                }});
  while (reply.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    drain_main_context();
  }
  drain_main_context();
  return reply.get();
}

inline void write_file_text(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class UpdatesApp {
 public:
  explicit UpdatesApp(store::StoreSchema store) {
    store::set_message_language("en");
    clear_all_auto_update_marks();
    app->manage(notifications);
    app->manage(shell.channel());
    auto hooks = std::make_shared<CoreStatusHooks>();
    hooks->refresh_tray = [this](App&) { ++tray_refreshes; };
    app->manage(hooks);
    AppStateParts parts;
    parts.data_dir = dir.path();
    parts.store.handle.path = dir.path() / "store.json";
    parts.store.handle.store = std::move(store);
    app->manage(std::make_shared<AppState>(*app, std::move(parts)));
  }
  ~UpdatesApp() {
    clear_all_auto_update_marks();
    store::set_message_language("");
  }

  AppState& state() { return *app->state<AppState>(); }
  store::StoreSchema live() { return state().store.lock()->handle.store; }
  store::StoreSchema on_disk() {
    return store::parse_store(read_text(dir.path() / "store.json")).value();
  }
  // Saves the live store once, so that later saves snapshot it.
  void save() {
    auto live_store = state().store.lock();
    (void)store::save_store(live_store->handle);
  }
  std::size_t snapshot_count() {
    const auto listed = store::list_snapshots(dir.path() / "store.json");
    return listed ? listed->size() : 0;
  }
  std::vector<std::string> events(std::string_view name) {
    drain_main_context();
    return shell.payloads("main", name);
  }
  std::vector<Notice> notices() {
    const auto held = notifications->store.lock();
    return {held->records.begin(), held->records.end()};
  }

  TempDir dir;
  RecordingShell shell;
  std::shared_ptr<App> app = std::make_shared<App>();
  std::shared_ptr<Notifications> notifications = std::make_shared<Notifications>();
  std::atomic<int> tray_refreshes{0};
};

}  // namespace korvalen::desktop::testing
