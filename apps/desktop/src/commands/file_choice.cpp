/*
 * Hands a file dialog to the window shell and blocks the calling thread until the choice arrives.
 */
#include "commands/file_choice.h"

#include <utility>

#include "shell/window_shell.h"

namespace korvalen::desktop {

std::optional<std::filesystem::path> choose_file_for_command(App& app, FileDialog dialog) {
  const auto channel = app.state<ShellChannel>();
  if (!channel) return std::nullopt;
  return choose_file(*channel, std::move(dialog)).get();
}

}  // namespace korvalen::desktop
