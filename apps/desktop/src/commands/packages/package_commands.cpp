/*
 * Lets the user write, inspect, import or cancel a configuration package. Export and preview first
 * ask for a path and then work on the chosen file, while import and cancel take an id from the
 * caller. Apart from cancel, the package work runs inside guarded, which turns an exception into a
 * fixed code, whereas expected errors pass on the code they came with.
 */
#include "commands/packages/package_commands.h"

#include "app/app_state.h"
#include "app/panic_log.h"
#include "commands/file_choice.h"
#include "korvalen/time/clock.h"
#include "packages/package_exchange.h"

namespace korvalen::desktop {
namespace {

constexpr const char* kDefaultPackageName = "korvalen-config-package.json";

FileFilter json_filter() { return FileFilter{"JSON", {"*.json"}}; }

CommandFailure code_failure(std::string code) { return CommandFailure::text(std::move(code)); }

// A package command whose body ends abnormally is logged as a panic and answers `code`, so the
// UI still gets a code it can translate.
template <typename Body>
CommandResult guarded(const char* code, Body&& body) {
  // Catches every exception type, not only std::exception. A failure returned by the body is no
  // exception and passes through unchanged.
  try {
    return body();
  } catch (...) {
    log_panic(describe_panic(std::current_exception(), SourceLocation::current()));
    return unexpected(code_failure(code));
  }
}

CommandResult export_config_package(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(require_state<AppState>(context, "AppState"));
  FileDialog dialog;
  dialog.mode = FileDialogMode::Save;
  dialog.suggested_name = kDefaultPackageName;
  dialog.filters = {json_filter()};
  const auto path = choose_file_for_command(context.app, std::move(dialog));
  // A dismissed dialog is no failure: false means nothing was chosen, true that the export
  // succeeded.
  if (!path) return false;
  // The dialog stays outside the guard, so this code stands for trouble while exporting only.
  return guarded("pkg.errorWrite", [&]() -> CommandResult {
    auto exported = export_config_package_to(*state, *path, now_unix_secs());
    if (!exported) return unexpected(code_failure(std::move(exported).error()));
    return true;
  });
}

CommandResult preview_config_package(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(require_state<AppState>(context, "AppState"));
  FileDialog dialog;
  dialog.mode = FileDialogMode::Open;
  dialog.filters = {json_filter()};
  const auto path = choose_file_for_command(context.app, std::move(dialog));
  // A dismissed dialog answers null, which the caller can tell from a preview object.
  if (!path) return nullptr;
  return guarded("pkg.errorRead", [&]() -> CommandResult {
    auto preview = preview_config_package_file(*state, *path);
    if (!preview) return unexpected(code_failure(std::move(preview).error()));
    return package_preview_json(*preview);
  });
}

CommandResult import_config_package_command(CommandContext& context, CommandArgs& args) {
  const auto id = KV_TRY(args.required<std::string>("id"));
  const auto state = KV_TRY(require_state<AppState>(context, "AppState"));
  return guarded("pkg.errorCommit", [&]() -> CommandResult {
    auto imported = import_config_package(context.app, *state, id);
    if (!imported) return unexpected(code_failure(std::move(imported).error()));
    return nullptr;
  });
}

CommandResult cancel_config_package_command(CommandContext& context, CommandArgs& args) {
  const auto id = KV_TRY(args.required<std::string>("id"));
  const auto state = KV_TRY(require_state<AppState>(context, "AppState"));
  // The command answers null whatever the id was; no outcome is passed on.
  cancel_config_package(*state, id);
  return nullptr;
}

}  // namespace

void register_package_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("export_config_package", export_config_package);
  dispatcher.register_command("preview_config_package", preview_config_package);
  dispatcher.register_command("import_config_package", import_config_package_command);
  dispatcher.register_command("cancel_config_package", cancel_config_package_command);
}

}  // namespace korvalen::desktop
