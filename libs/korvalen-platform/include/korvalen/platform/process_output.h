#pragma once

// A bounded run of a program whose standard output is the answer (a version line, a file list):
// its output is read through a pipe until the program closes it, and a program that outlasts
// the deadline is killed rather than waited for.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "korvalen/base/result.h"
#include "korvalen/platform/io_error.h"
#include "korvalen/platform/process.h"

namespace korvalen::platform {

struct ProgramOutput {
  // How the program ended; none when it still ran at the deadline (it was killed then).
  std::optional<ExitStatus> status;
  // The first `max_output_bytes` of its standard output; the rest was read and dropped.
  std::string output;
};

// What of the program's output is read.
enum class OutputStreams {
  StandardOutput,
  // Standard error into the same pipe, interleaved as written: for a program that tells why it
  // failed on either stream (sing-box on standard error, mihomo on standard output).
  OutputAndError,
};

// Starts `request` with its standard output (and, when asked, its standard error) connected to
// a pipe (whatever the request maps to those descriptors is replaced), reads that output and
// waits for the program, for at most `timeout`. Errors: the program could not be started, or its
// output or end could not be read.
Result<ProgramOutput, IoError> run_for_output(
    SpawnRequest request, std::chrono::milliseconds timeout, std::size_t max_output_bytes,
    OutputStreams streams = OutputStreams::StandardOutput);

}  // namespace korvalen::platform
