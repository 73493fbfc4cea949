/*
 * Picks the executable for the configured engine, renders its configuration and asks for a start,
 * through the service's core when TUN is on. ensure_core_running carries the work: it compares the
 * current executable with the wanted engine, swaps the manager in AppState's slot if they do not
 * fit, then renders and starts. start_core_if_needed and core_rebuild_task put phase and exit
 * checks in front of it. ensure_core_running does not take exit_lock itself; core_rebuild_task
 * holds it across the call.
 */
#include "engine/ensure_core_running.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "app/app_state.h"
#include "app/script_worker_path.h"
#include "engine/adoption.h"
#include "engine/core_mode.h"
#include "engine/core_status_callback.h"
#include "engine/engine_manager.h"
#include "engine/start_chain.h"
#include "engine/stop_core.h"
#include "korvalen/platform/desktop_open.h"
#include "korvalen/platform/process.h"
#include "korvalen/platform/process_inspect.h"
#include "korvalen/store/record_edits.h"
#include "korvalen/text/bilingual.h"
#include "service_client/service_client.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;

constexpr auto kRebuildDelay = std::chrono::milliseconds(300);

// A path whose status cannot be read counts as missing: the error_code overload returns false
// instead of throwing.
bool metadata_readable(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

StartError failed(std::string message) { return StartError::start_failed(std::move(message)); }

// Whether a manager built for `binary` may start the engine `label`: the executable carries the
// engine's name, or it is the one the lookup finds for the engine (a mihomo named in the
// environment may have any name).
bool serves_engine(const fs::path& binary, const fs::path& data_dir, std::string_view label) {
  // The name test comes first because it needs no lookup. Otherwise equivalent compares file
  // identity, so a symlink to the located file matches; an error gives false.
  if (is_engine_binary(binary, label)) return true;
  const std::optional<fs::path> located = locate_core_binary(data_dir, label);
  std::error_code error;
  return located && fs::equivalent(binary, *located, error);
}

// What the current manager runs (the recorded core's executable, else the manager's own); empty
// without a manager.
fs::path current_executable(AppState& state) {
  const auto manager = state.engine_manager_handle();
  if (!manager) return {};
  auto record = manager->state.lock();
  return record->expected_image.value_or(manager->binary_path);
}

// Replaces the slot's manager by one for `binary` once the old core is confirmed gone.
Result<void, StartError> switch_binary(App& app, AppState& state, std::string_view label) {
  // The lookup precedes the stop, so an engine that is not installed leaves the old core running
  // and the slot unchanged.
  const std::optional<fs::path> located = locate_core_binary(state.data_dir, label);
  if (!located) {
    return unexpected(failed(text::format({"Core \"{}\" is not installed; download it in Settings "
                                           "before starting",
                                           "内核「{}」未安装 — 到设置页下载对应内核后再启动"},
                                          {label})));
  }
  const std::shared_ptr<EngineManager> old = state.engine_manager_handle();
  StartSettings settings;
  if (old) {
    // A stop that is not confirmed keeps the old manager in the slot, so a core that may still run
    // does not lose its record.
    if (!stop_core_locked(*old)) {
      return unexpected(failed(text::pick(
          {"Previous core did not exit; core switch aborted", "旧内核未退出，已中止内核切换"})));
    }
    // Copying the old settings carries download_abort over, so a stop announced through the old
    // manager also ends downloads of the replacement.
    settings = old->settings();
  }
  // Set on both paths: without an old manager the default settings hold no pick, and the new one
  // would not follow the user's mode.
  settings.mode_pick = state.mode_cache;
  auto replacement = new_engine_manager(*located, state.data_dir / "runtime", std::move(settings));
  set_engine_event_sink(*replacement, make_core_status_listener(app.handle()));
  // Declared outside the block so that a last reference is dropped after the slot is unlocked: the
  // manager's destructor takes its own state lock and may terminate processes.
  std::shared_ptr<EngineManager> released;
  {
    auto slot = state.engine_manager.lock();
    released = std::exchange(*slot, std::move(replacement));
  }
  log_core_decision(state.data_dir / "runtime",
                    text::format_text("ensure: swapped to {}", {located->string()}));
  return {};
}

Result<void, StartError> start_with_tun(App& app, AppState& state, const fs::path& binary,
                                        StartConfig config,
                                        const render::RuntimeSettings& settings) {
  log_core_decision(
      state.data_dir / "runtime",
      text::format_text("tun: engine core {} → service pinned sibling", {binary.string()}));
  std::error_code error;
  // Symlinks are resolved first, so the name tested below is that of the real file; a path that
  // does not exist ends here with the system's message.
  const fs::path canonical = fs::canonical(binary, error);
  if (error) return unexpected(failed(error.message()));
  if (!is_engine_binary(canonical, "mihomo")) {
    return unexpected(failed(
        text::pick({"Linux TUN only supports mihomo; switch back from sing-box in Settings first",
                    "Linux TUN 仅支持 mihomo 内核；当前引擎是 sing-box，请先在设置中切换"})));
  }
  auto service_core = installed_tun_core_path();
  if (!service_core) return unexpected(failed(service_core.error()));
  const std::shared_ptr<EngineManager> manager = state.engine_manager_handle();
  const ServiceEndpoint endpoint = manager ? manager->settings().service : ServiceEndpoint{};
  // Only whether the service answers matters; the pid is dropped. Asking before the proxy step
  // means a failed query leaves the system proxy as it was.
  if (auto answered = query_service_core_pid(endpoint); !answered) {
    return unexpected(failed(answered.error()));
  }
  const auto hooks = app.state<CoreStatusHooks>();
  const bool proxy_on =
      hooks && hooks->system_proxy_port && hooks->system_proxy_port(app).has_value();
  if (!proxy_on && hooks && hooks->suspend_system_proxy_for_tun) {
    if (auto suspended = hooks->suspend_system_proxy_for_tun(app); !suspended) {
      return unexpected(failed(suspended.error()));
    }
  }
  // The service's core path is what is handed on; `binary` served for the engine check and the
  // log.
  return start_core(state.engine_manager_handle(), std::move(config), settings, *service_core);
}

}  // namespace

// Foresees the executable without stopping or replacing anything. With TUN and mihomo it is the
// service's core, or the ordinary choice when that path is unavailable: the current executable if
// it exists and serves the engine, else whatever the lookup finds, possibly none.
std::optional<fs::path> next_start_executable(AppState& state, const store::EngineConfig& engine) {
  const std::string_view label = engine_label(engine.engine);
  if (engine.tun_enable && engine.engine == store::EngineKind::Mihomo) {
    if (auto service_core = installed_tun_core_path()) return std::move(service_core).value();
  }
  const fs::path current = current_executable(state);
  if (!current.empty() && metadata_readable(current) &&
      serves_engine(current, state.data_dir, label)) {
    return current;
  }
  return locate_core_binary(state.data_dir, label);
}

render::RuntimeSettings runtime_settings_for(const store::EngineConfig& engine,
                                             render::RoutingMode mode) {
  render::RuntimeSettings settings;
  settings.log_level = "info";
  settings.mixed_port = engine.mixed_port;
  settings.controller_port = 0;
  settings.engine = engine.engine;
  settings.allow_lan = engine.allow_lan;
  settings.tun = engine.tun_enable;
  settings.unified_delay = engine.unified_delay;
  settings.mode = mode;
  return settings;
}

std::string_view engine_label(store::EngineKind engine) {
  return engine == store::EngineKind::SingBox ? "sing-box" : "mihomo";
}

bool is_engine_binary(const fs::path& path, std::string_view label) {
  if (!path.has_filename()) return false;
  return path.filename().string() == std::string(label) + std::string(platform::kExecutableSuffix);
}

std::vector<fs::path> core_search_folders(const fs::path& base_dir) {
  auto own = platform::current_executable_path();
  // Without our own location the list is empty, base_dir included, and locate_core_binary then
  // finds nothing.
  if (!own || !own->has_parent_path()) return {};
  std::vector<fs::path> candidates = {own->parent_path(), base_dir / "binaries"};
  // Installed from the package, the engine an administrator put beside korvalen-service for TUN
  // capture (/usr/libexec/korvalen) serves the program's own starts as well.
  if (auto service = service_executable_path(); service && service->has_parent_path()) {
    candidates.push_back(service->parent_path());
  }
  // In a build tree (and wherever the service is not installed apart) the service's folder is
  // our own: each folder is named once, the first time, however it was spelled.
  std::vector<fs::path> folders;
  std::vector<fs::path> seen;
  for (fs::path& folder : candidates) {
    std::error_code error;
    // weakly_canonical accepts a folder that does not exist. The canonical form is for comparing;
    // the folder is returned as spelled. With program and service both in /opt/k and base_dir
    // /data, three candidates become /opt/k and /data/binaries.
    fs::path canonical = fs::weakly_canonical(folder, error);
    if (error) canonical = folder.lexically_normal();
    if (std::find(seen.begin(), seen.end(), canonical) != seen.end()) continue;
    seen.push_back(std::move(canonical));
    folders.push_back(std::move(folder));
  }
  return folders;
}

// Tries the folders in order, then for mihomo the file named in the environment, then PATH, so an
// engine in one of the folders wins. A variable naming a missing file is passed over, not
// reported.
std::optional<fs::path> locate_core_binary(const fs::path& base_dir, std::string_view label) {
  const std::string name = std::string(label) + std::string(platform::kExecutableSuffix);
  const std::vector<fs::path> folders = core_search_folders(base_dir);
  if (folders.empty()) return std::nullopt;
  for (const fs::path& folder : folders) {
    if (fs::path candidate = folder / name; metadata_readable(candidate)) return candidate;
  }
  if (label == "mihomo") {
    if (const char* named = std::getenv(kMihomoBinaryVariable); named && *named) {
      // Made absolute: the core's identity is later checked against the path of its
      // executable, which the system reports as an absolute one.
      std::error_code error;
      if (fs::exists(named, error)) {
        fs::path absolute = fs::absolute(named, error);
        if (!error) return absolute;
      }
    }
  }
  return platform::find_program_on_path(name);
}

Result<render::RenderedDocument, std::string> render_engine_config(store::StoreSchema& store,
                                                                   bool with_overrides) {
  auto rendered = render::render_document(store, with_overrides, script_worker_executable());
  if (rendered) {
    // Success clears every override's error, even when overrides were switched off for this
    // render, so an old failure does not linger.
    for (store::OverrideDef& override_def : store.overrides) override_def.last_error.reset();
    return std::move(rendered).value();
  }
  const render::RenderError& error = rendered.error();
  if (error.kind() == render::RenderError::Kind::Override) {
    // Records the failure in the store that was passed; other kinds of error leave the records as
    // they were. A caller passing the live store must hold its lock.
    store::set_override_last_error(store.overrides, error.override_id(), error.override_error());
    return unexpected(
        text::format({"Override failed: {}", "覆写执行失败：{}"}, {error.override_error()}));
  }
  return unexpected(render::render_error_message(error));
}

Result<void, StartError> ensure_core_running(App& app, store::StoreSchema* candidate) {
  const auto state = app.state<AppState>();
  if (!state) return unexpected(failed("state AppState is not registered yet"));
  // Comes before the slot is read below, so the comparison with the current executable sees the
  // outcome of adoption.
  wait_for_adoption_decision(app);
  const bool with_overrides = !state->safe_mode.load();
  const store::EngineConfig engine =
      candidate ? candidate->engine : state->store.lock()->handle.store.engine;
  const std::string_view label = engine_label(engine.engine);
  const fs::path runtime_dir = state->data_dir / "runtime";

  fs::path current = current_executable(*state);
  const bool current_exists = !current.empty() && metadata_readable(current);
  log_core_decision(
      runtime_dir, text::format_text("ensure: need={} cur={} cur_exists={}",
                                     {label, current.string(), current_exists ? "true" : "false"}));
  // With label mihomo, an existing /a/mihomo keeps its manager, while /a/sing-box causes a swap
  // unless the lookup finds that same file. An executable deleted since also forces a swap.
  if (!current_exists || !serves_engine(current, state->data_dir, label)) {
    KV_TRY_VOID(switch_binary(app, *state, label));
    current = state->engine_manager_handle()->binary_path;
  }

  Result<render::RenderedDocument, std::string> rendered = unexpected(std::string());
  if (candidate) {
    rendered = render_engine_config(*candidate, with_overrides);
  } else {
    auto loaded = state->store.lock();
    rendered = render_engine_config(loaded->handle.store, with_overrides);
  }
  // Nothing has been started yet, but if the manager was swapped the old core is already stopped.
  if (!rendered) return unexpected(failed(rendered.error()));

  const render::RuntimeSettings settings =
      runtime_settings_for(engine, current_routing_mode(*state));
  if (!engine.tun_enable) {
    return start_core(state->engine_manager_handle(), std::move(rendered->document), settings,
                      std::nullopt);
  }
  return start_with_tun(app, *state, current, std::move(rendered->document), settings);
}

Result<void, StartError> start_core_if_needed(App& app) {
  const auto state = app.state<AppState>();
  if (!state) return unexpected(failed("state AppState is not registered yet"));
  if (state->exit_state.load() != ExitState::Idle) {
    return unexpected(failed(exit_refusal_text()));
  }
  // A core adopted at start-up is Running: it is not started a second time.
  wait_for_adoption_decision(app);
  const auto manager = state->engine_manager_handle();
  const CoreState current = manager ? manager->core_state() : CoreState{};
  switch (current.phase) {
    case CoreState::Phase::Starting:
      // Another start is under way, so its outcome is awaited and taken over instead of launching
      // a second core.
      if (auto waited = wait_core_running(app); !waited) return unexpected(failed(waited.error()));
      return {};
    case CoreState::Phase::Running:
      return {};
    case CoreState::Phase::Stopped:
    case CoreState::Phase::Crashed:
      break;
  }
  return ensure_core_running(app);
}

void core_rebuild_task(std::shared_ptr<App> handle) {
  App& app = *handle;
  std::this_thread::sleep_for(kRebuildDelay);
  const auto state = app.state<AppState>();
  if (!state) return;
  // Taken after the delay and before exit_state is read, so the checks see the present state. It
  // is held to the end, through a wait of up to 120 s for the core.
  auto exit_guard = state->exit_lock.lock();
  if (state->exit_state.load() != ExitState::Idle) return;
  // With TUN on the task ends here, without a start and without the proxy status event.
  if (state->store.lock()->handle.store.engine.tun_enable) return;
  const auto manager = state->engine_manager_handle();
  const CoreState current = manager ? manager->core_state() : CoreState{};
  Result<void, std::string> outcome;
  switch (current.phase) {
    case CoreState::Phase::Starting:
      outcome = wait_core_running(app);
      break;
    case CoreState::Phase::Running:
      break;
    case CoreState::Phase::Stopped:
    case CoreState::Phase::Crashed:
      if (auto started = ensure_core_running(app); !started) {
        outcome = unexpected(started.error().message);
      } else {
        outcome = wait_core_running(app);
      }
      break;
  }
  if (outcome) {
    std::fputs("[518] core rebuilt\n", stderr);
  } else {
    std::fprintf(stderr, "[518] core rebuild failed: %s\n", outcome.error().c_str());
  }
  // Reached after failure as well as success, so the proxy status is sent out in both cases.
  const auto hooks = app.state<CoreStatusHooks>();
  if (hooks && hooks->emit_sysproxy_status) hooks->emit_sysproxy_status(app);
}

}  // namespace korvalen::desktop
