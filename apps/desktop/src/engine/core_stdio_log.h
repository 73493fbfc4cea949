#pragma once

// core-stdio.log in the runtime directory: the core's standard output and error, and the lines
// the program adds ("[korvalen] …"). The core writes to the file itself (its descriptors are the
// file, opened for appending), so the file goes on growing after this program ended when the
// core was left running. It is bounded: past kCoreStdioLogLimit it is copied to
// core-stdio.log.1 (replacing the older copy) and emptied, and the core's next line goes to its
// start. Readers look only at its tail.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvalen::desktop {

inline constexpr std::string_view kCoreStdioLogName = "core-stdio.log";
inline constexpr std::string_view kRotatedCoreStdioLogName = "core-stdio.log.1";
inline constexpr std::uint64_t kCoreStdioLogLimit = 4 * 1024 * 1024;
// Enough for the last error lines of any engine; a single line longer than this is cut.
inline constexpr std::size_t kCoreStdioTailBytes = 64 * 1024;

// Rotates the log once it is larger than `limit`. Lines the core writes between the copy and
// the emptying (a few microseconds) are lost. Failures are ignored: the log is a diagnostic aid.
void rotate_core_stdio_log(const std::filesystem::path& runtime_dir,
                           std::uint64_t limit = kCoreStdioLogLimit);

// The last `max_bytes` of the log, from the first line that starts inside them (the whole file
// when it is no larger; the cut end of one longer line when none starts inside them); none when
// the file is missing or unreadable.
std::optional<std::string> read_core_stdio_tail(const std::filesystem::path& runtime_dir,
                                                std::size_t max_bytes = kCoreStdioTailBytes);

// `text` without terminal control sequences (the colours an engine writes around its level
// words): CSI sequences ("ESC [ … final"), OSC strings (ending in BEL or "ESC \") and other
// escape sequences ("ESC ( B").
std::string strip_terminal_escapes(std::string_view text);

}  // namespace korvalen::desktop
