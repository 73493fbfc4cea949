#pragma once

// Where korvalen-desktop finds korvalen-script-worker, the program that runs script overrides:
// beside its own executable (the build tree), else in the private libexec folder of the
// installed layout (bin/korvalen-desktop, libexec/korvalen/korvalen-script-worker).

#include <filesystem>
#include <string_view>

namespace korvalen::desktop {

inline constexpr std::string_view kScriptWorkerName = "korvalen-script-worker";

// The worker for a korvalen-desktop at `own_executable`; an empty path when neither place holds
// a regular file of that name (a script override then fails as a worker failure).
std::filesystem::path script_worker_beside(const std::filesystem::path& own_executable);

// script_worker_beside for the running program.
std::filesystem::path script_worker_executable();

}  // namespace korvalen::desktop
