#pragma once

// What passes between korvalen-desktop and its script worker, korvalen-script-worker started
// with SCRIPT_WORKER_ARGUMENT. Its standard input is a file holding one request, its standard
// output a file in which the answer is the only line that begins with SCRIPT_RESULT_MARKER; exit
// code 0 follows an answer, BUDGET_EXIT_CODE a memory budget that ran out, anything else is a
// failure of the worker.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "korvalen/base/result.h"
#include "korvalen/overrides/script_error.h"

namespace korvalen::overrides {

inline constexpr std::string_view SCRIPT_WORKER_ARGUMENT = "--script-worker";
inline constexpr std::string_view SCRIPT_RESULT_MARKER = "KORVALEN_SCRIPT_RESULT ";
inline constexpr int BUDGET_EXIT_CODE = 86;

inline constexpr std::size_t MAX_SCRIPT_BYTES = 262'144;
inline constexpr std::size_t MAX_CONFIG_BYTES = 8'388'608;
inline constexpr std::size_t MAX_RESULT_BYTES = 8'388'608;
// Six times the largest configuration, plus room for the answer's own text.
inline constexpr std::size_t MAX_WORKER_OUTPUT_BYTES = 6 * MAX_CONFIG_BYTES + 4'096;
// Six times the largest script and configuration, plus room for the request's own text.
inline constexpr std::size_t MAX_WORKER_INPUT_BYTES =
    6 * (MAX_SCRIPT_BYTES + MAX_CONFIG_BYTES) + 4'096;
inline constexpr std::chrono::milliseconds WORKER_POLL_INTERVAL{10};

// {"script":…,"config":…}, compact, members in that order, no line feed after it.
std::string script_request_json(std::string_view script, std::string_view config);

// {"ok":true,"result":…} with the YAML text as the result.
std::string worker_success_json(std::string_view yaml_text);
// {"kind":…,"ok":false}.
std::string worker_failure_json(ScriptErrorKind kind);
// What the worker writes: a line feed, the marker, the answer, a line feed.
std::string worker_answer_line(std::string_view answer_json);

// Reads the worker's whole standard output: the result text of the one answer line, or the
// failure it names. No answer line, a second one, or an answer that is not what the worker
// writes is a Worker failure; a result over MAX_RESULT_BYTES is a Budget failure.
Result<std::string, ScriptError> parse_worker_output(std::string_view text);

}  // namespace korvalen::overrides
