#pragma once

// The buttons of a notice: the UI command notification_action. The navigation actions work out
// which page, section and control of the main window a notice is about (from its source), leave
// that target in the notification store for the UI and bring the main window forward;
// "retryDownload" starts the pending update's download again; the other actions run what the
// subsystem that owns them registered ("retrySystemProxy": the system-proxy code retries giving
// back the system proxy for a notice that reported a failed or pending recovery).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "app/command_dispatcher.h"
#include "app/guarded.h"
#include "korvalen/base/result.h"
#include "notifications/notice.h"

namespace korvalen::desktop {

// The pending update's download, filled by the update code when it registers (managed state).
struct PendingUpdateDownload {
  std::function<void(std::shared_ptr<App>)> download;
};

// Runs a notice action for the notice `id` (none when the UI sent no id) on the calling thread;
// an error is the command's failure text.
using NoticeActionHandler =
    std::function<Result<void, std::string>(App& app, const std::optional<std::string>& id)>;

// The actions that neither navigate nor download, each registered by the subsystem that carries
// it out (managed state, filled at setup).
struct NoticeActionHandlers {
  Guarded<std::map<NoticeAction, NoticeActionHandler>> handlers;
};

// Registers `handler` for `action`, replacing an earlier one; creates the registry when the
// application has none yet.
void register_notice_action(App& app, NoticeAction action, NoticeActionHandler handler);

// The navigation target of a navigation action for a notice from `source`; none for the
// other actions.
std::optional<nlohmann::json> navigation_target(NoticeAction action, std::string_view source);

void register_notification_action_commands(CommandDispatcher& dispatcher);

}  // namespace korvalen::desktop
