#pragma once

// The 128 UI commands: every name the web UI may call, with the way it runs. Synchronous
// commands work on in-memory state only and run in arrival order on the dispatcher thread;
// deferred ones (anything that writes a file or waits for the network or the core) run on the
// blocking worker pool.

#include <optional>
#include <span>
#include <string_view>

namespace korvalen::desktop {

enum class CommandMode { Sync, Deferred };

struct CommandSpec {
  std::string_view name;
  CommandMode mode;
};

std::span<const CommandSpec> command_table();

// The entry whose name equals `name` exactly (bytes, case included), or none.
std::optional<CommandSpec> find_command(std::string_view name);

}  // namespace korvalen::desktop
