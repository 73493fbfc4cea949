#pragma once

// The "retrySystemProxy" button of a notice that reported a failed or pending give-back of the
// system proxy: the give-back tried again, refused while it cannot be done safely.

#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "korvalen/base/result.h"

namespace korvalen::desktop {

class SysProxyManager;

// Which give-back a notice's source asks for: the plain journal ("sysproxy-core-recovery") or,
// for the TUN sources, also the settings parked for TUN capture.
enum class RecoverySource { Plain, TunRelated };
Result<RecoverySource, std::string> classify_recovery_source(std::string_view source);

// Retries for the notice `id`; resolves the notice on success, posts a new error notice with
// the same buttons on failure.
Result<void, std::string> retry_sysproxy_recovery(App& app, const std::optional<std::string>& id);

// Under the manager's operation lock: with the core stopped, the journal (and for TUN sources
// the parked settings) given back; with it running, the settings from before TUN capture when
// their journal is there, refused while this program's system proxy is on.
Result<void, std::string> run_sysproxy_recovery(App& app, SysProxyManager& manager,
                                                bool core_running, bool tun_related);

// Registers retry_sysproxy_recovery as the notices' RetrySystemProxy action.
void register_sysproxy_recovery_retry(App& app);

}  // namespace korvalen::desktop
