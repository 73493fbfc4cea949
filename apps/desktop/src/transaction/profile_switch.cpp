/*
 * Runs a profile switch as one configuration change and tells the windows about it. The profile's
 * name is looked up first, then the change runs between a begun and an ended event. The tray
 * refresh and the switched event follow only when the change succeeded.
 */
#include "transaction/profile_switch.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "engine/core_status_callback.h"
#include "korvalen/json/json_text.h"
#include "korvalen/store/record_edits.h"
#include "shell/window_shell.h"
#include "transaction/config_change.h"

namespace korvalen::desktop {

void emit_profile_switched(App& app, const std::string& id) {
  emit_to_all_windows(app, "profile://switched", json::dump_text(nlohmann::json(id)));
}

void emit_profile_switching(App& app, const std::string& id, const std::string& name, bool ended,
                            bool ok) {
  nlohmann::json payload = {{"id", id}, {"name", name}, {"ended", ended}};
  // `ok` is present only in the ended event; a begun one has no outcome to report.
  if (ended) payload["ok"] = ok;
  emit_to_all_windows(app, "profile://switching", json::dump_text(payload));
}

Result<void, std::string> switch_active_profile(App& app, AppState& state, const std::string& id) {
  const ConfigMutation mark = [id](store::StoreSchema& store) {
    return store::mark_active_profile(store, id);
  };
  std::optional<std::string> name;
  {
    // The block releases the store before run_config_change, which locks it again itself.
    const auto live = state.store.lock();
    if (const store::Profile* profile = store::find_profile(live->handle.store.profiles, id)) {
      name = profile->name;
    }
  }
  // A profile the store does not hold is refused by the change itself, announced as no switch.
  if (name) emit_profile_switching(app, id, *name, false, false);
  ConfigChange change{mark, mark};
  change.commit_takes_candidate = true;  // marking depends on the store alone
  auto changed = run_config_change(app, state, change);
  if (name) emit_profile_switching(app, id, *name, true, changed.has_value());
  // Returns the error only after the ended event, so a failed switch is still closed for the
  // windows.
  KV_TRY_VOID(std::move(changed));
  refresh_tray_hook(app);
  emit_profile_switched(app, id);
  return {};
}

}  // namespace korvalen::desktop
