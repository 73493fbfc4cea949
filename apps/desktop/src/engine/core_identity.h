#pragma once

// What makes a process a core of this program. An engine executable alone proves little: the
// program's own directory (often /usr/local/bin) may hold the mihomo a user runs by hand. A
// process is one of our cores only when it runs one of our engine executables AND its command
// line gives our runtime directory as the engine's directory ("-d DIR" for mihomo, "-D DIR" for
// sing-box), as every core this program starts does.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core_descriptor.h"

namespace korvalen::desktop {

// Whether `arguments` (the program name first) give `runtime_dir` as the directory of the
// engine `executable` (sing-box when its file name is "sing-box", mihomo otherwise). The flag may
// carry its value after "=" as well; a relative directory never counts.
bool command_line_names_runtime_dir(const std::vector<std::string>& arguments,
                                    const std::filesystem::path& executable,
                                    const std::filesystem::path& runtime_dir);

// command_line_names_runtime_dir for the running process `pid`; false when its command line
// cannot be read.
bool process_names_runtime_dir(std::uint32_t pid, const std::filesystem::path& executable,
                               const std::filesystem::path& runtime_dir);

// Whether the process a descriptor names may still be the core it describes. Its start time
// settles that in every identity check; a descriptor without one (written by an earlier version)
// names a process that is not our core when that process runs without `runtime_dir` on its
// command line: the pid was reused, perhaps by the user's own engine.
bool descriptor_may_name_our_core(const CoreDescriptor& descriptor,
                                  const std::filesystem::path& runtime_dir);

}  // namespace korvalen::desktop
