#pragma once

// Where korvalen-desktop finds its helper programs, korvalen-script-worker (runs script
// overrides) and korvalen-window (hosts the windows): beside its own executable (the build
// tree), else in the private libexec folder of the installed layout (bin/korvalen-desktop,
// libexec/korvalen/korvalen-script-worker).

#include <filesystem>
#include <string_view>

namespace korvalen::desktop {

inline constexpr std::string_view kScriptWorkerName = "korvalen-script-worker";
inline constexpr std::string_view kWindowProgramName = "korvalen-window";

// The helper program `name` for a korvalen-desktop at `own_executable`; an empty path when
// neither place holds a regular file of that name.
std::filesystem::path helper_program_beside(const std::filesystem::path& own_executable,
                                            std::string_view name);

// The worker for a korvalen-desktop at `own_executable`; an empty path when neither place holds
// a regular file of that name (a script override then fails as a worker failure).
std::filesystem::path script_worker_beside(const std::filesystem::path& own_executable);

// script_worker_beside for the running program.
std::filesystem::path script_worker_executable();

// The window program of the running program; an empty path when it is nowhere to be found.
std::filesystem::path window_program_executable();

}  // namespace korvalen::desktop
