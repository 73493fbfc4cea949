#pragma once

// The web UI's own diagnostic trail ("diag_log": one time-stamped line per call appended to
// webview.log) and the opener of the troubleshooting guide's fixed sections.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/command_dispatcher.h"
#include "korvalen/base/result.h"

namespace korvalen::desktop {

inline constexpr std::string_view kGuideOrigin = "https://korvalen.tamsell.com";

// Appends "{seconds} {line}\n" to `log` in one write; every file problem is swallowed.
void append_diag_line(const std::filesystem::path& log, std::string_view line,
                      std::uint64_t unix_seconds);

// The normalised guide URL when `url` is one of the guide's sections; none otherwise.
std::optional<std::string> guide_section_url(std::string_view url);

// Opens `url` with `opener` (xdg-open when none is given). Failures: the system's text when the
// opener cannot run, "{failure_text}: exit code: {code}" when it exits with another code than 0.
Result<void, std::string> open_external_url(const std::string& url, const std::string& failure_text,
                                            std::optional<std::filesystem::path> opener = {});

void register_diag_log_commands(CommandDispatcher& dispatcher);

}  // namespace korvalen::desktop
