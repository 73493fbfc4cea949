// Edits of one profile: its name and its automatic update interval (store-only; the running core
// keeps its configuration, also for the active profile), and the update-now action.

#include "app/verified_save.h"
#include "updates/auto_update_marks.h"
#include "commands/profiles/profile_command_support.h"
#include "engine/core_status_callback.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/utf8.h"
#include "notifications/notice_store.h"
#include "updates/profile_update.h"

namespace korvalen::desktop {
namespace {

// Changes the first profile with `id` in a copy of the live store and saves it; the caller holds
// the configuration mutex.
Result<void, std::string> edit_profile(store::LoadedStore& live, const std::string& id,
                                       const std::function<void(store::Profile&)>& edit) {
  store::StoreHandle candidate{live.handle.path, live.handle.store};
  for (store::Profile& profile : candidate.store.profiles) {
    if (profile.id != id) continue;
    edit(profile);
    return save_store_with_rollback(live, std::move(candidate));
  }
  return unexpected(std::string("profile not found"));
}

CommandResult rename_profile(CommandContext& context, CommandArgs& args) {
  const auto id = KV_TRY(args.required<std::string>("id"));
  const auto name = KV_TRY(args.required<std::string>("name"));
  const auto state = KV_TRY(profile_app_state(context));
  const std::string trimmed(text::trim_white_space(name));
  if (trimmed.empty()) {
    return unexpected(CommandFailure::text(text::pick({"Name cannot be empty", "名称不能为空"})));
  }
  const Result<void, std::string> renamed = [&] {
    auto live = state->store.lock();
    return edit_profile(*live, id, [&trimmed](store::Profile& profile) { profile.name = trimmed; });
  }();
  if (renamed) refresh_tray_hook(context.app);
  return command_outcome(renamed);
}

CommandResult set_profile_interval(CommandContext& context, CommandArgs& args) {
  const auto id = KV_TRY(args.required<std::string>("id"));
  const auto interval = KV_TRY(args.required<std::uint32_t>("intervalMin"));
  const auto state = KV_TRY(profile_app_state(context));
  auto live = state->store.lock();
  const auto changed = edit_profile(
      *live, id, [interval](store::Profile& profile) { profile.update_interval_min = interval; });
  // Judged by the new interval from the scheduler's next pass on, also after failed retries.
  if (changed) clear_auto_update_mark(id);
  return command_outcome(changed);
}

// Refreshes a profile now; a success also settles the automatic side: its failure mark and the
// notices its failed automatic updates left open.
CommandResult update_profile(CommandContext& context, CommandArgs& args) {
  const auto id = KV_TRY(args.required<std::string>("id"));
  const auto state = KV_TRY(profile_app_state(context));
  auto updated = update_profile_and_apply(context.app, *state, id);
  if (!updated) return unexpected(CommandFailure::text(std::move(updated).error()));
  clear_auto_update_mark(id);
  resolve_notices_by_key(context.app, "profile-auto-update-" + id);
  refresh_tray_hook(context.app);
  return profile_json(*updated);
}

}  // namespace

void register_profile_edit_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("rename_profile", rename_profile);
  dispatcher.register_command("set_profile_interval", set_profile_interval);
  dispatcher.register_command("update_profile", update_profile);
}

}  // namespace korvalen::desktop
