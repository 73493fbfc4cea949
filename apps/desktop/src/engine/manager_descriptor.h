#pragma once

// The core descriptor as the engine manager writes and clears it: the file's values come from
// the caller and the manager's applied configuration; clearing also forgets the recorded pid.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/engine_manager.h"
#include "korvalen/base/result.h"

namespace korvalen::desktop {

// Writes core-descriptor.json (0600) for `pid`, `port`, `secret` and `binary_path` with the
// manager's current applied configuration (null when it has none) and the start time of `pid`
// as /proc shows it now; the error text of a failure.
Result<void, std::string> write_core_descriptor(EngineManager& manager, std::uint32_t pid,
                                                std::uint16_t port, const std::string& secret,
                                                const std::filesystem::path& binary_path);

// The bytes write_core_descriptor would write with `config` as the applied configuration, made
// without the manager: a caller that knows the text the core is about to run can prepare them
// while the core loads it.
std::string core_descriptor_bytes(std::uint32_t pid, std::uint16_t port, const std::string& secret,
                                  const std::filesystem::path& binary_path,
                                  const std::optional<std::string>& config);

// Under state_lock forgets core_pid and expected_image and clears detached; then deletes the
// file (a failure is ignored). The controller and the state are left alone.
void clear_core_descriptor(EngineManager& manager);

}  // namespace korvalen::desktop
