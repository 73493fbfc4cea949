#pragma once

// The texts of a start that did not bring a core up. They say what happened and how long it
// took: a core that ended before it was ready says that it ended, after how long, how (its exit
// code or the signal that ended it, where that is known) and with the engine's own error line,
// or else with what the start still waited for and the last line the core wrote; only a start
// whose time ran out says that it timed out, with the time it really waited. Each names the file
// that holds the core's output, where a user finds the rest. A start that failed is Crashed with
// start_failed set: no core came up, so it is no crash of a core that ran.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/core_state.h"
#include "korvalen/platform/process.h"

namespace korvalen::desktop {

// "Core failed to start: {}" in the current language.
std::string start_failure_text(std::string_view detail);

// "TUN core failed to start: {}" (the core korvalen-service hosts) in the current language.
std::string tun_start_failure_text(std::string_view detail);

// How a process ended, for a text: "exit code 1", "killed by signal 9, SIGKILL".
std::string process_end_text(const platform::ExitStatus& status);

// Why a start ended without a ready core when its core ended `ran` after it was started: how it
// ended when `end` tells, and its error line, or what the start still waited for (`waiting_for`)
// and its last line; then where its output is.
std::string ended_during_start_detail(const std::filesystem::path& runtime_dir,
                                      std::chrono::steady_clock::duration ran,
                                      const std::optional<platform::ExitStatus>& end,
                                      const std::string& waiting_for);

// Why a start ended without a ready core when its time ran out after `waited`: what it still
// waited for, the core's last error line when it wrote one, and where its output is.
std::string start_timed_out_detail(const std::filesystem::path& runtime_dir,
                                   std::chrono::steady_clock::duration waited,
                                   const std::string& waiting_for);

// Crashed with `message`, as a failed start.
CoreState start_failed_state(std::string message);

}  // namespace korvalen::desktop
