#include "lifecycle/engine_binary.h"

#include <cstdlib>
#include <system_error>

#include "engine/ensure_core_running.h"

namespace korvalen::desktop {

namespace fs = std::filesystem;

std::optional<fs::path> resolve_engine_binary(const std::optional<fs::path>& configured,
                                              const fs::path& data_dir) {
  if (configured) return configured;
  if (const char* named = std::getenv(kMihomoBinaryVariable)) {
    // Made absolute: the core's identity is later checked against the path of its executable,
    // which the system reports as an absolute one.
    std::error_code error;
    if (fs::exists(named, error)) return fs::absolute(named, error);
  }
  if (auto mihomo = locate_core_binary(data_dir, "mihomo")) return mihomo;
  return locate_core_binary(data_dir, "sing-box");
}

}  // namespace korvalen::desktop
