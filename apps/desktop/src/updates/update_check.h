#pragma once

// The update check: asks the release manifest (through the core's mixed port while the core
// runs), keeps a newer release as the pending update and publishes the update state. Runs at
// once for update_check_now and from the update-check thread (30 s after start, then every 6
// hours while update.auto_check is on and the installation can install updates).

#include <functional>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "korvalen/base/result.h"

namespace korvalen::desktop {

inline constexpr const char* kUpdateCheckTimeoutText = "UPDATE_CHECK_TIMEOUT";

// The offered version, none when there is no newer release, or the failure text. Blocks the
// calling thread for at most the check time-out; an abandoned check has no later effect.
Result<std::optional<std::string>, std::string> check_for_update(App& app, bool auto_download,
                                                                 bool notify);

// Starts the update-check thread once. It runs for the life of the application (a cancelled
// exit does not end it) and checks only where the installation can install updates.
void start_update_check_thread(App& app);

// The exit clean-up belongs to the exit flow, which sits above the updates: it registers one
// UpdateExitHooks as managed state at setup.
struct UpdateExitHooks {
  // Gives the system proxy back, stops the core, tells the stream workers to stop and deletes
  // app.pid; succeeds at once when it already ran.
  std::function<Result<void, std::string>(App&)> exit_cleanup;
};

// What the installation runs once the package is verified, before the installer: stops the
// core and releases the instance. A failure is written to standard error only; without the
// application state or the exit clean-up nothing is done.
void run_update_exit_cleanup(App& app);

}  // namespace korvalen::desktop
