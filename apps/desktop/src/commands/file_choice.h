#pragma once

// The native file dialog for a command running on the worker pool: shown on the main thread,
// awaited here. No window shell (or an event loop that has ended) counts as no choice.

#include <filesystem>
#include <optional>

#include "app/app_handle.h"
#include "shell/dialogs.h"

namespace korvalen::desktop {

std::optional<std::filesystem::path> choose_file_for_command(App& app, FileDialog dialog);

}  // namespace korvalen::desktop
