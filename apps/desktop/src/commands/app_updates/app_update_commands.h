#pragma once

// The application-update commands (update state, check, download, settings, installation), the
// activity-reporting switch and the feedback page.

#include "app/command_dispatcher.h"

namespace korvalen::desktop {

// The issue tracker's page for choosing the kind of a new issue.
inline constexpr const char* kFeedbackPageUrl =
    "https://code.korvalen.invalid/korvalen/korvalen/issues/new/choose";

void register_app_update_commands(CommandDispatcher& dispatcher);

}  // namespace korvalen::desktop
