#pragma once

// The buttons of a notice: the UI command notification_action. The navigation actions work out
// which page, section and control of the main window a notice is about (from its source), leave
// that target in the notification store for the UI and bring the main window forward;
// "retryDownload" starts the pending update's download again; "retrySystemProxy" retries giving
// back the system proxy for a notice that reported a failed or pending recovery.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "app/command_dispatcher.h"
#include "korvalen/base/result.h"
#include "notifications/notice.h"

namespace korvalen::desktop {

class SysProxyManager;

// The pending update's download, filled by the update code when it registers (managed state).
struct PendingUpdateDownload {
  std::function<void(std::shared_ptr<App>)> download;
};

// The navigation target of a navigation action for a notice from `source`; none for the
// other actions.
std::optional<nlohmann::json> navigation_target(NoticeAction action, std::string_view source);

enum class RecoverySource { Plain, TunRelated };
Result<RecoverySource, std::string> classify_recovery_source(std::string_view source);

Result<void, std::string> retry_sysproxy_recovery(App& app, const std::optional<std::string>& id);

Result<void, std::string> run_sysproxy_recovery(App& app, SysProxyManager& manager,
                                                bool core_running, bool tun_related);

void register_notification_action_commands(CommandDispatcher& dispatcher);

}  // namespace korvalen::desktop
