#pragma once

// Taking over a core that an earlier run of the program left running (a lightweight quit or an
// update hand-over recorded it in the core descriptor): adopting it when it still answers as
// ours, killing a recorded core that does not, and watching an adopted core so that its death is
// reported like any crash. Also the start-up trim of core-stdio.log.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "engine/engine_manager.h"

namespace korvalen::desktop {

// Once at start-up, after the manager and its listener exist and before anything starts a core.
// True when a core was adopted (Running, detached, no status event).
bool adopt_detached_core(const std::shared_ptr<EngineManager>& manager, App& app);

// Whether `pid` answers GET /version on its controller as a live core of this identity within
// 2 s.
bool probe_detached_core(std::uint32_t pid, const std::optional<std::filesystem::path>& expected,
                         std::uint16_t port, const std::string& secret);

// Thread body: every 3 s, until the core is no longer the recorded one; its death becomes
// Crashed, and with TUN capture off a rebuild of the core starts.
void watch_adopted_core_and_rebuild(App& app, std::filesystem::path executable,
                                    std::shared_ptr<EngineManager> manager, std::uint32_t pid);

// The same watch without the rebuild, for a core the exit flow took back.
void watch_adopted_core(std::filesystem::path executable, std::shared_ptr<EngineManager> manager,
                        std::uint32_t pid);

// Trims core-stdio.log to its last 256 KiB, only when no descriptor file exists.
void trim_core_stdio_log(const EngineManager& manager);

}  // namespace korvalen::desktop
