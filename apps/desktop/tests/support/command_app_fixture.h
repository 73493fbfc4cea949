#pragma once

// The fixture of the command tests that drive an AppState over a temporary data directory
// through the real dispatcher: the notification centre, a recorded window shell and counted tray
// refreshes; the commands of the test's area registered when the state is built; the core, when
// a test started one, stopped at the end.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "engine/core_status_callback.h"
#include "engine/engine_manager.h"
#include "engine/stop_core.h"
#include "korvalen/store/message_language.h"
#include "notifications/notice_store.h"
#include "recording_shell.h"
#include "shell_test_support.h"

namespace korvalen::desktop::testing {

class CommandAppTest : public ::testing::Test {
 protected:
  using Registrar = void (*)(CommandDispatcher&);
  explicit CommandAppTest(Registrar registrar) : registrar_(registrar) {}

  void SetUp() override {
    store::set_message_language("en");
    app_->manage(std::make_shared<Notifications>());
    app_->manage(shell_.channel());
    auto hooks = std::make_shared<CoreStatusHooks>();
    hooks->refresh_tray = [this](App&) { ++tray_refreshes_; };
    app_->manage(hooks);
  }
  void TearDown() override {
    if (const auto state = app_->state<AppState>()) {
      if (const auto manager = state->engine_manager_handle()) (void)stop_core_locked(*manager);
    }
    store::set_message_language("");
  }

  void build_app(store::StoreSchema store = store::default_store(),
                 std::shared_ptr<EngineManager> manager = nullptr) {
    AppStateParts parts;
    parts.data_dir = data_dir_;
    parts.store.handle.path = data_dir_ / "store.json";
    parts.store.handle.store = std::move(store);
    parts.engine_manager = std::move(manager);
    std::filesystem::create_directories(data_dir_ / "runtime");
    app_->manage(std::make_shared<AppState>(*app_, std::move(parts)));
    registrar_(dispatcher_);
  }

  AppState& state() { return *app_->state<AppState>(); }
  store::StoreSchema live() { return state().store.lock()->handle.store; }
  std::vector<std::string> events(std::string_view name) {
    drain_main_context();
    return shell_.payloads("main", name);
  }

  TempDir dir_;
  std::filesystem::path data_dir_ = dir_.path() / "data";
  RecordingShell shell_;
  std::shared_ptr<App> app_ = std::make_shared<App>();
  CommandDispatcher dispatcher_{*app_};
  std::atomic<int> tray_refreshes_{0};

 private:
  Registrar registrar_;
};

}  // namespace korvalen::desktop::testing
