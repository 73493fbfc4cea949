#pragma once

// Which engine executable the first engine manager is built for. The stored engine's own binary
// comes first; without it a mihomo named by KORVALEN_MIHOMO_BIN (any path that exists), then an
// installed mihomo, then an installed sing-box. Every core start still checks that the manager's
// binary is the stored engine's and looks it up again when it is not, so a fall-back of the
// other engine never runs a core for the stored one.

#include <filesystem>
#include <optional>

#include "engine/ensure_core_running.h"

namespace korvalen::desktop {

// `configured`: what locate_core_binary found for the stored engine. None when nothing fits.
std::optional<std::filesystem::path> resolve_engine_binary(
    const std::optional<std::filesystem::path>& configured, const std::filesystem::path& data_dir);

}  // namespace korvalen::desktop
