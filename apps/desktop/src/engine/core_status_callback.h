#pragma once

// The state listener the application installs in every engine manager: a change of the core
// state becomes the "core://status" event, a restart of the controller streams, notices, the
// restoration of the system proxy after a crash and, once until safe mode is cleared again, a
// restart without overrides of a core that died on a configuration it could not parse.
//
// It runs synchronously on the thread that changed the state, possibly inside the manager's
// operation_lock: it never takes operation_lock, the exit mutex or the configuration mutex, and
// never waits for a thread that does. Whatever must wait runs on the safe-mode thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "app/core_state.h"
#include "engine/engine_manager.h"
#include "korvalen/base/result.h"
#include "notifications/notice.h"

namespace korvalen::desktop {

// What the callback asks of the subsystems that own the controller streams, the system proxy and
// the tray. They register one CoreStatusHooks as managed state and fill what they provide; an
// absent registration or an empty hook does nothing.
struct CoreStatusHooks {
  // Starts or stops the traffic-tray, statistics-connections and log streams for the new state.
  std::function<void(App&)> restart_streams;
  // The port this program points the system proxy at, none while its system proxy is off.
  std::function<std::optional<std::uint16_t>(App&)> system_proxy_port;
  // Before TUN capture: records the current proxy settings and switches the system proxy off.
  std::function<Result<void, std::string>(App&)> suspend_system_proxy_for_tun;
  // Restores the system proxy from its recovery journal.
  std::function<Result<void, std::string>(App&)> restore_system_proxy;
  // Enables the system proxy at `port` (TUN-aware when `tun` is set), journaled as a takeover
  // by the user.
  std::function<Result<void, std::string>(App&, std::uint16_t port, bool tun)> enable_system_proxy;
  // Emits "sysproxy://status" with the system proxy's current state.
  std::function<void(App&)> emit_sysproxy_status;
  std::function<void(App&)> refresh_tray;
};

// Rebuilds the tray menu through the registered hook; nothing without one.
void refresh_tray_hook(App& app);

// The listener for set_engine_event_sink. It holds the application weakly: the manager that
// holds the listener belongs to the application, and a listener called after the application
// ended does nothing.
std::shared_ptr<const StatusListener> make_core_status_listener(const std::shared_ptr<App>& app);

// `app` must be owned by a shared handle: the safe-mode restart keeps one.
void on_core_status_change(App& app, const CoreState& state);

// Thread body: overrides off and saved, the core started again, the system proxy re-applied when
// it was on, and the "core.safeMode" notice.
void safe_mode_restart(std::shared_ptr<App> app, CoreState crashed, bool proxy_was_on);

// Thread body: after a crash gave the system proxy back, the core runs again: the proxy is taken
// over again on the stored mixed port, as the user had it; when that cannot be done, an open
// "sysproxy.retakeFailed" notice says the proxy is off.
void retake_system_proxy_after_crash(std::shared_ptr<App> app);

// The "sysproxy.restoreFailed" notice for a failed restore with text `error`.
Notice sysproxy_recovery_notice(const std::string& error);

}  // namespace korvalen::desktop
