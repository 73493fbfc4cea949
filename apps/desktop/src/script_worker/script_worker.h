#pragma once

// The script worker: korvalen-script-worker, started by korvalen-desktop with "--script-worker"
// for each script override. It reads one request from standard input, evaluates the user's
// script under the worker's limits, writes one answer line to standard output and ends with
// code 0, or with BUDGET_EXIT_CODE when its memory budget ran out. Limits, and what enforces
// each:
// - memory: the process allocator counts every byte requested while the script is evaluated
//   (budget_allocator.h); the engine's own allocator is switched to the process allocator;
//   memory the engine maps itself is capped by an address-space limit set before evaluation;
// - loops: SCRIPT_CPU_BUDGET of CPU time for the evaluation, watched by a CPU-time timer whose
//   signal handler answers "budget";
// - recursion: the engine's stack limit; its stack-overflow error answers "budget";
// - sizes: the input, script, configuration and result limits of script_protocol.h.

#include <chrono>

namespace korvalen::desktop {

// CPU time the evaluation may use, well below the parent's deadline (5 s of wall time shared by
// every script override of one rendering), so that a script that never ends is stopped by the
// worker itself with a "budget" answer.
inline constexpr std::chrono::milliseconds SCRIPT_CPU_BUDGET{1500};

// Never returns.
[[noreturn]] void run_script_worker();

}  // namespace korvalen::desktop
