/*
 * Answers the commands for application updates, activity reporting and the feedback page by
 * calling the update and store functions and turning their outcomes into command values or failure
 * texts. Both settings switches share one setter that goes through the verified save, while the
 * download runs on a thread of its own and reports nothing back to its caller.
 */
#include "commands/app_updates/app_update_commands.h"

#include <cstdio>
#include <thread>

#include "app/app_state.h"
#include "app/panic_log.h"
#include "app/verified_save.h"
#include "korvalen/platform/desktop_open.h"
#include "notifications/redaction.h"
#include "updates/activity_report.h"
#include "updates/update_check.h"
#include "updates/update_install.h"
#include "updates/update_state.h"

namespace korvalen::desktop {
namespace {

CommandFailure failure(std::string text) { return CommandFailure::text(std::move(text)); }

// For operations with nothing to return: success becomes a null value, and an error text becomes
// the command's failure unchanged.
CommandResult null_or(Result<void, std::string> outcome) {
  if (!outcome) return unexpected(failure(std::move(outcome).error()));
  return CommandValue(nullptr);
}

CommandResult update_state_get(CommandContext& context, CommandArgs&) {
  return CommandValue::parse(update_state_json(current_update_state(context.app)));
}

CommandResult update_start_download(CommandContext& context, CommandArgs&) {
  // The thread is detached and may outlive this call, so it holds a shared reference that keeps
  // the App alive until the download ends. The command has answered null by then, which is why a
  // failure can only go to stderr, with its text passed through redact_secrets first.
  spawn_thread("update-download", [app = context.app.shared_from_this()] {
    if (auto done = download_pending_update(*app); !done) {
      std::fprintf(stderr, "update download: %s\n", redact_secrets(done.error()).c_str());
    }
  }).detach();
  return CommandValue(nullptr);
}

CommandResult update_settings_get(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(require_state<AppState>(context, "AppState"));
  CommandValue answer = CommandValue::object();
  // Held until the return, so both flags come from the same state of the store.
  const auto live = state->store.lock();
  answer["auto_check"] = live->handle.store.update.auto_check;
  answer["auto_download"] = live->handle.store.update.auto_download;
  return answer;
}

// `flag` selects which boolean of the update settings to write, so one body serves both commands.
// A missing "enabled" argument ends the command before the store is touched.
CommandResult set_update_flag(CommandContext& context, CommandArgs& args,
                              bool store::UpdateSettings::*flag) {
  const bool enabled = KV_TRY(args.required<bool>("enabled"));
  const auto state = KV_TRY(require_state<AppState>(context, "AppState"));
  // No under-lock test is given, so the save goes ahead even when the flag already has this value.
  // The mutation runs before save_store_verified returns, which is what allows the captures by
  // reference.
  return null_or(save_store_verified(*state, nullptr, [&](store::StoreSchema& store) {
    store.update.*flag = enabled;
    return Result<void, std::string>{};
  }));
}

CommandResult update_check_now(CommandContext& context, CommandArgs&) {
  auto found = check_for_update(context.app, false, false);
  if (!found) return unexpected(failure(std::move(found).error()));
  // Two layers are unwrapped: a failed check is an error, while a check that succeeds with nothing
  // found is a null value.
  if (!*found) return CommandValue(nullptr);
  return CommandValue(**found);
}

CommandResult open_feedback_page(CommandContext&, CommandArgs&) {
  auto opened = platform::open_url(kFeedbackPageUrl);
  if (!opened) {
    return unexpected(failure("Could not open feedback page: " + opened.error().detail));
  }
  return CommandValue(nullptr);
}

}  // namespace

void register_app_update_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("update_state_get", update_state_get);
  dispatcher.register_command("update_start_download", update_start_download);
  dispatcher.register_command("update_settings_get", update_settings_get);
  dispatcher.register_command("set_update_auto_check", [](CommandContext& c, CommandArgs& a) {
    return set_update_flag(c, a, &store::UpdateSettings::auto_check);
  });
  dispatcher.register_command("set_update_auto_download", [](CommandContext& c, CommandArgs& a) {
    return set_update_flag(c, a, &store::UpdateSettings::auto_download);
  });
  dispatcher.register_command("update_check_now", update_check_now);
  dispatcher.register_command("update_install", [](CommandContext& c, CommandArgs&) {
    return null_or(update_install(c.app));
  });
  dispatcher.register_command("get_activity_reporting", [](CommandContext& c, CommandArgs&) {
    return CommandResult(CommandValue(get_activity_reporting(c.app)));
  });
  dispatcher.register_command("set_activity_reporting",
                              [](CommandContext& c, CommandArgs& a) -> CommandResult {
                                const bool enabled = KV_TRY(a.required<bool>("enabled"));
                                return null_or(set_activity_reporting(c.app, enabled));
                              });
  dispatcher.register_command("open_feedback_page", open_feedback_page);
}

}  // namespace korvalen::desktop
