#pragma once

// The switch of the active profile, shared by the profile commands, the tray's profile items and
// the removal of the active profile: one configuration change that marks the profile active, the
// tray rebuilt and the windows told.

#include <string>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "korvalen/base/result.h"

namespace korvalen::desktop {

// Makes `id` the active profile through one configuration change, then rebuilds the tray once
// more and emits "profile://switched". Blocks until done; callable from any thread.
Result<void, std::string> switch_active_profile(App& app, AppState& state, const std::string& id);

// "profile://switched" with the profile now active ("" when none is left).
void emit_profile_switched(App& app, const std::string& id);

// "profile://switching": a switch to the profile `id` called `name` has begun (`ended` false) or
// has ended (`ended` true, `ok` its outcome). Every window hears it, whatever started the switch
// (a window, the tray, a command), so the pages can say that the core is changing profiles.
void emit_profile_switching(App& app, const std::string& id, const std::string& name, bool ended,
                            bool ok);

}  // namespace korvalen::desktop
