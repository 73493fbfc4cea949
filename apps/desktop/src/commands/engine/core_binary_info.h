#pragma once

// Which engine executable the next core start would use, where it comes from, and the version
// it reports; and the version probe itself.
//
// The probe runs the executable with "-v", then with "version", and takes the first non-blank
// first line of a run that exited with 0. Each run is bounded: an executable that has not ended
// after `timeout` is killed and counts as a failed run, so a hung binary cannot hold a worker.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "korvalen/store/settings_records.h"

namespace korvalen::desktop {

inline constexpr std::chrono::milliseconds kCoreVersionProbeTimeout{5000};

struct CoreBinaryInfo {
  std::string path;     // "" when no executable was found
  std::string source;   // "builtin", "data" or "missing"
  std::string version;  // "" when the probe yields nothing
};

// {"path":…,"source":…,"version":…}, compact, keys in this order.
std::string serialize_core_binary_info(const CoreBinaryInfo& info);

std::optional<std::string> probe_core_version(
    const std::filesystem::path& executable,
    std::chrono::milliseconds timeout = kCoreVersionProbeTimeout);

// The engine the UI names: "singbox" and "sing-box" are sing-box, anything else mihomo.
store::EngineKind engine_from_ui_name(std::string_view name);

// The executable located as the engine manager locates it, under `data_dir`.
CoreBinaryInfo core_binary_info(const std::filesystem::path& data_dir, store::EngineKind engine);

// Whether `path` lies inside `dir`, compared component by component.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& dir);

}  // namespace korvalen::desktop
