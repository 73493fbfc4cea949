#pragma once

// Applies one override to a configuration text. A merge override is deep-merged in this
// process; a script override runs in a fresh script worker process (the executable given,
// started with SCRIPT_WORKER_ARGUMENT) under the caller's deadline, the size limits of
// script_protocol.h and the worker's own loop, recursion and memory budget. Both return YAML.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "korvalen/base/result.h"
#include "korvalen/overrides/script_error.h"
#include "korvalen/store/profile_records.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::overrides {

using Deadline = std::chrono::steady_clock::time_point;

// The new configuration text, or an error text in the message language of the moment.
// `deadline` is shared by every override of one run: once it has passed, even a merge fails
// with the Timeout text. Blocks while a script runs, at most until the deadline, one poll
// interval and the time to kill the worker.
Result<std::string, std::string> apply_one_override(store::OverrideKind kind,
                                                    std::string_view content,
                                                    std::string_view config, Deadline deadline,
                                                    const std::filesystem::path& worker_executable);

// The patch of a merge override: YAML whose top level is a mapping, or empty.
Result<yaml::Node, std::string> read_merge_patch(std::string_view content);

// The merge override: `content` must be a YAML mapping or empty.
Result<std::string, std::string> apply_merge_override(std::string_view content,
                                                      std::string_view config);

// The script override through a worker process. An empty `worker_executable` is a Worker
// failure. The worker gets only its request file, its answer file and /dev/null, the inherited
// environment with the engine's own allocator switched to the system one, dies with the calling
// thread and can never gain privileges.
Result<std::string, ScriptError> run_script_override(
    std::string_view script, std::string_view config, Deadline deadline,
    const std::filesystem::path& worker_executable);

}  // namespace korvalen::overrides
