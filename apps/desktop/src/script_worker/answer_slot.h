#pragma once

// The worker writes exactly one answer and then ends, with code 0. Two paths can answer: the
// worker's main line, and the CPU watchdog's signal handler, which may fire at any moment on any
// thread. Whoever claims the slot first answers; the other never writes.

#include <chrono>
#include <string_view>

#include "korvalen/base/result.h"
#include "korvalen/platform/io_error.h"

namespace korvalen::desktop {

// Writes `line` to standard output and ends the process with code 0, unless the watchdog has
// already claimed the answer, in which case this waits for the process to end. Never returns.
[[noreturn]] void answer_and_exit(std::string_view line);

// Starts the CPU watchdog: once the process has used `budget` more CPU time (all its threads
// together), the watchdog's signal handler writes `line` (kept by the watchdog) as the answer
// and ends the process with code 0. Process-wide; call at most once.
Result<void, platform::IoError> arm_cpu_watchdog(std::chrono::milliseconds budget,
                                                 std::string line);

// Stops the watchdog; harmless when it was never started.
void disarm_cpu_watchdog();

// Ends the process with `code` at once: no exit handlers, no flushing.
[[noreturn]] void end_process(int code);

}  // namespace korvalen::desktop
