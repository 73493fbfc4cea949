#pragma once

// Engine log lines in a form that can be shared: every line is replaced as a whole by a
// fixed-form summary made only of a closed set of words (level, network, rule type, DIRECT or
// REJECT as policy, connection direction, a short failure reason). Addresses, host names, node
// and group names and every other free text never reach the output. Only plain substring tests,
// no regular expressions.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen/base/result.h"

namespace korvalen::desktop {

inline constexpr std::size_t kMaxRedactedLines = 2000;
inline constexpr std::size_t kMaxRedactedBytes = 4'194'304;
inline constexpr std::string_view kLogSelectionTooLarge = "Log selection is too large";

// The summary of one line.
std::string redact_core_log_line(std::string_view line);

// The summaries of `lines` joined with line feeds (none after the last); refused whole with
// "Log selection is too large" past 2000 lines or 4 MiB of text.
Result<std::string, std::string> redact_log_selection(const std::vector<std::string>& lines);

}  // namespace korvalen::desktop
