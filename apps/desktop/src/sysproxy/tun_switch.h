#pragma once

// Switching TUN capture on and off: the stored TUN flag changed as one guarded operation, with
// the service checked, the system proxy parked while TUN runs (tun_suspension.h), the core
// restarted, and capture proven before the switch counts: the core reports its TUN device
// "Korvalen", that link is up with a carrier, the route towards 1.1.1.1 leaves through it, and
// the mixed port accepts a connection. Every failure after the first change is rolled back, or
// reported together with whatever could not be put back.
//
// Callers: set_tun_locked (the UI command and the tray), the health monitor (set_tun_enabled
// without rollback after taking the exit mutex itself). Nothing here posts a notice or emits an
// event except the functions named for it.
//
// Locks, each held only briefly and never across the core start or the readiness wait: the
// configuration mutex (read or write and save the flag, read the mixed port), the engine-manager
// slot (copy the handle), the system-proxy manager's operation lock, then its state lock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "controller/controller_client.h"
#include "korvalen/base/result.h"
#include "sysproxy/tun_journal.h"

namespace korvalen::desktop {

class AppState;
class SysProxyManager;

inline constexpr std::string_view kTunDeviceName = "Korvalen";

using TunResult = Result<void, std::string>;

// How long the readiness wait of a switch on lasts and how often it looks. An application that
// registers none as managed state gets these values; tests register shorter ones.
struct TunReadiness {
  std::chrono::milliseconds deadline{15'000};
  std::chrono::milliseconds poll{300};
};

// The guarded entry shared with the tray: takes the exit mutex for the whole switch, refuses
// while an exit is being prepared, marks a change in progress and raises the configuration
// revision, then set_tun_enabled with rollback and refresh_core_status.
TunResult set_tun_locked(App& app, bool enable);

// The switch itself; the caller holds the exit mutex and marked the change in progress.
TunResult set_tun_enabled(App& app, AppState& state, bool enable, bool roll_back);

// Starts the core from the live store (and waits for it); with `tun_on` until capture is proven
// or 15 s have passed (a root core that ended meanwhile fails it at once with its own last error
// line), then until the mixed port accepts, within the same bound. Leaves whatever core was
// started running on failure.
TunResult start_tun_core_and_wait(App& app, AppState& state, bool tun_on);

// "Korvalen" when the running configuration has TUN enabled with exactly that device, none for
// anything else; the request's error when the controller does not answer.
Result<std::optional<std::string>, std::string> read_core_tun_config(
    const ControllerEndpoint& endpoint);

// korvalen-service exists as a regular file (not a link, not a directory) beside this program.
bool service_program_present();

// Emits "core://status" when the core is Crashed; nothing for other states.
void refresh_core_status(App& app, AppState& state);

// "tun://status" with the stored flag to every window; the emit failure is ignored.
void emit_tun_status(App& app, bool enabled);

// The result notice of a switch: one notice, chosen by the outcome, the flag now, the TUN journal
// and the core state.
void report_tun_switch_result(App& app, AppState& state, const std::string& source,
                              const std::string& code, const TunResult& outcome);

// Success: a success notice; failure: an error notice with the retry and diagnostics actions.
void push_sysproxy_result_notice(App& app, const std::string& source, const std::string& code,
                                 const TunResult& outcome);

// True when the TUN journal exists, or when that cannot be told.
bool tun_journal_exists(const SysProxyManager& manager);

// The caller holds the operation lock. Brings back what the TUN journal parked, unless this
// program's own proxy is on (then nothing is touched).
TunResult restore_pre_tun_proxy(SysProxyManager& manager);

}  // namespace korvalen::desktop
