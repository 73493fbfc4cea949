#pragma once

#include "app/command_dispatcher.h"

namespace korvalen::desktop {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kNotificationsWindow = "notifications";

// Registers the ten synchronous notification commands: notification_publish, _snapshot,
// _dismiss, _pause, _mark_read, _resolve, _resize, _ack_navigation, _clear_completed and
// _restore_completed. None emits an event: a change raises the store's revision, which the
// notification pump sends on.
void register_notification_commands(CommandDispatcher& dispatcher);

}  // namespace korvalen::desktop
