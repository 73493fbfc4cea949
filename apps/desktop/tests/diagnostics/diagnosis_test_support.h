#pragma once

// Diagnosis tests: an application state with in-memory proxy settings and, when asked, an engine
// manager that reports a test engine as its running core.

#include <memory>

#include "../controller/controller_test_support.h"
#include "../support/shell_test_support.h"
#include "../sysproxy/fake_proxy_settings.h"
#include "app/app_state.h"
#include "engine/engine_manager.h"
#include "sysproxy/sysproxy_manager.h"

namespace korvalen::desktop::testing {

// A manager that reports `phase` with the engine's controller recorded.
inline std::shared_ptr<EngineManager> manager_reporting(const RunningMihomo& engine,
                                                        CoreState::Phase phase) {
  auto manager = new_engine_manager("/nonexistent/mihomo", "/nonexistent/runtime");
  auto record = manager->state.lock();
  record->controller_port = engine.controller;
  record->controller_secret = test_engine::testing::kSecret;
  record->state.phase = phase;
  record->core_pid = 4242;
  return manager;
}

struct DiagnosisApp {
  explicit DiagnosisApp(std::shared_ptr<EngineManager> manager = nullptr,
                        store::StoreSchema store = store::default_store()) {
    settings->services["GNOME"] = platform::ProxyConfig{};
    AppStateParts parts;
    parts.data_dir = dir.path();
    parts.store.handle.path = dir.path() / "store.json";
    parts.store.handle.store = std::move(store);
    parts.engine_manager = std::move(manager);
    parts.sysproxy = std::make_shared<SysProxyManager>(dir.path() / "sysproxy-journal.json",
                                                       std::vector<std::string>{}, settings);
    state = std::make_shared<AppState>(*app, std::move(parts));
    app->manage(state);
  }

  TempDir dir;
  std::shared_ptr<FakeProxySettings> settings = std::make_shared<FakeProxySettings>();
  std::shared_ptr<App> app = std::make_shared<App>();
  std::shared_ptr<AppState> state;
};

}  // namespace korvalen::desktop::testing
