#pragma once

// Starting the core for the current settings: which engine executable to use (replacing the
// engine manager when the engine or its binary changed), rendering the configuration, the TUN
// preconditions, then the start chain. Returns as soon as the process exists; callers that must
// know whether it came up wait with wait_core_running.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "engine/start_error.h"
#include "korvalen/base/result.h"
#include "korvalen/render/render_config.h"
#include "korvalen/render/runtime_settings.h"
#include "korvalen/store/store_schema.h"

namespace korvalen::desktop {

// "mihomo" or "sing-box".
std::string_view engine_label(store::EngineKind engine);

// Whether the final component of `path` is exactly the engine's executable name.
bool is_engine_binary(const std::filesystem::path& path, std::string_view label);

// Names a mihomo executable (any path that exists) for machines where it lives elsewhere.
inline constexpr const char* kMihomoBinaryVariable = "KORVALEN_MIHOMO_BIN";

// The folders an engine executable is looked for in, in order: beside our own executable,
// `base_dir`/binaries, and beside korvalen-service (installed: /usr/libexec/korvalen). Empty
// when our own executable cannot be found.
std::vector<std::filesystem::path> core_search_folders(const std::filesystem::path& base_dir);

// The executable the next start of the engine `label` runs: the one beside our own executable,
// else in `base_dir`/binaries, else (mihomo only) the one KORVALEN_MIHOMO_BIN names, else the
// first executable of that name in an absolute directory of PATH (a distribution's or a
// hand-installed engine). None when there is none anywhere.
std::optional<std::filesystem::path> locate_core_binary(const std::filesystem::path& base_dir,
                                                        std::string_view label);

// The executable the next start for `engine` would run: for TUN capture the mihomo korvalen-service
// runs (when it would run one); else the current manager's executable when it serves that
// engine, else the one locate_core_binary finds. None when there is none anywhere.
std::optional<std::filesystem::path> next_start_executable(AppState& state,
                                                           const store::EngineConfig& engine);

// The runtime settings of a start for `engine` in routing mode `mode`, without a controller (the
// start adds its own).
render::RuntimeSettings runtime_settings_for(const store::EngineConfig& engine,
                                             render::RoutingMode mode);

// render_document with the overrides' error bookkeeping in `store`; the runtime settings go into
// the document at the start.
Result<render::RenderedDocument, std::string> render_engine_config(store::StoreSchema& store,
                                                                   bool with_overrides);

// `candidate`: the store copy of a configuration change, rendered in place, so that the caller
// sees the overrides' last_error the rendering recorded; the live store when null. Waits first
// until the adoption of a detached core at start-up has decided. `app` must be owned by a
// shared handle (the listener of a new manager keeps one).
Result<void, StartError> ensure_core_running(App& app, store::StoreSchema* candidate = nullptr);

// Starts unless a core is running or starting (then waits for it).
Result<void, StartError> start_core_if_needed(App& app);

// Thread body: brings a core back after an adopted core died.
void core_rebuild_task(std::shared_ptr<App> app);

}  // namespace korvalen::desktop
