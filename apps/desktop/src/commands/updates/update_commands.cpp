/*
 * Serves two independent groups of UI commands: listing and restoring configuration snapshots, and
 * redacting log lines to show or to save as a file. Both log commands pass the selection through
 * redact_log_selection first, so what they return or write is its output and not the raw lines.
 * Errors travel back as plain text.
 */
#include "commands/updates/update_commands.h"

#include <fcntl.h>

#include "app/app_state.h"
#include "commands/file_choice.h"
#include "korvalen/platform/fd_io.h"
#include "korvalen/platform/files.h"
#include "log_export/log_redaction.h"
#include "updates/config_snapshots.h"

namespace korvalen::desktop {
namespace {

CommandFailure failure(std::string text) { return CommandFailure::text(std::move(text)); }

CommandResult config_snapshots(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(require_state<AppState>(context, "AppState"));
  auto listed = list_config_snapshots(*state);
  if (!listed) return unexpected(failure(std::move(listed).error()));
  return std::move(listed).value();
}

CommandResult restore_config_snapshot_command(CommandContext& context, CommandArgs& args) {
  const auto id = KV_TRY(args.required<std::string>("id"));
  const auto state = KV_TRY(require_state<AppState>(context, "AppState"));
  auto restored = restore_config_snapshot(context.app, *state, id);
  // A failed restore gives its error text; success answers null, with no snapshot data.
  if (!restored) return unexpected(failure(std::move(restored).error()));
  return nullptr;
}

CommandResult redact_log_lines(CommandContext&, CommandArgs& args) {
  const auto lines = KV_TRY(args.required<std::vector<std::string>>("lines"));
  auto redacted = redact_log_selection(lines);
  if (!redacted) return unexpected(failure(std::move(redacted).error()));
  return std::move(redacted).value();
}

// Created or truncated, written whole: a plain text the user shares, not a state file.
Result<void, std::string> write_text_file(const std::filesystem::path& path,
                                          std::string_view text) {
  // An existing file at the path is emptied on opening, so a write that fails later does not bring
  // its old content back. Mode 0644 matters only when the file is created, and the umask still
  // applies to it.
  auto file = platform::open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!file) return unexpected(file.error().to_string());
  if (auto written = platform::write_all(file->get(), text); !written) {
    return unexpected(written.error().to_string());
  }
  return {};
}

CommandResult export_log_lines(CommandContext& context, CommandArgs& args) {
  const auto lines = KV_TRY(args.required<std::vector<std::string>>("lines"));
  // Redaction comes before the dialog, so a selection that cannot be redacted fails without asking
  // the user for a path.
  auto redacted = redact_log_selection(lines);
  if (!redacted) return unexpected(failure(std::move(redacted).error()));
  FileDialog dialog;
  dialog.mode = FileDialogMode::Save;
  dialog.suggested_name = "korvalen-logs-redacted.txt";
  dialog.filters = {FileFilter{"Text", {"*.txt"}}};
  const auto path = choose_file_for_command(context.app, std::move(dialog));
  // Without a chosen path the answer is false, which is not a failure; true means the text was
  // written.
  if (!path) return false;
  if (auto written = write_text_file(*path, *redacted); !written) {
    return unexpected(failure(std::move(written).error()));
  }
  return true;
}

}  // namespace

void register_update_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("config_snapshots", config_snapshots);
  dispatcher.register_command("restore_config_snapshot", restore_config_snapshot_command);
  dispatcher.register_command("redact_log_lines", redact_log_lines);
  dispatcher.register_command("export_log_lines", export_log_lines);
}

}  // namespace korvalen::desktop
