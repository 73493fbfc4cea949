#pragma once

// What the core wrote to core-stdio.log, read for the texts that tell the user why a core did
// not come up or ended: its latest error line, the line in which mihomo says that its TUN
// listener did not start, and the last line it wrote at all. The file is outside text: any
// bytes (read as UTF-8, invalid bytes replaced), any length (only its tail is read, and a
// detail is cut at kCoreDetailLimit characters).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace korvalen::desktop {

// An engine's message is kept whole up to this many characters (an address and the reason it
// failed fit well within it); a longer one is cut there and ends in "…".
inline constexpr std::size_t kCoreDetailLimit = 1000;

// The detail of the latest error line of core-stdio.log in `runtime_dir`, or none.
std::optional<std::string> scan_core_stdio_errors(const std::filesystem::path& runtime_dir);

// The detail of the first whole line in the first kCoreStdioTailBytes of core-stdio.log in
// `runtime_dir` (each start empties the log for the core it starts) in which mihomo says that
// its TUN listener did not start ("Start TUN listening error: …"), or none. mihomo runs on
// without TUN then: nothing but this line tells why the device never comes.
std::optional<std::string> scan_core_tun_failure(const std::filesystem::path& runtime_dir);

// The detail of the last line the core itself wrote (the program's own "[korvalen] …" lines are
// not the core's), or none when it wrote nothing.
std::optional<std::string> last_core_output_line(const std::filesystem::path& runtime_dir);

// Where the core's output is, for a text that sends the user there: the absolute path of
// core-stdio.log in `runtime_dir`.
std::filesystem::path core_output_file(const std::filesystem::path& runtime_dir);

// "No core error output (see Monitor → Logs)" in the current language.
std::string no_core_error_text();

}  // namespace korvalen::desktop
