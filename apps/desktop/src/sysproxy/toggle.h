#pragma once

// Switching this program's system proxy to the other state, shared by the tray item
// toggle-proxy and the sysproxy_toggle command; and the notice that reports its outcome.

#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "korvalen/base/result.h"

namespace korvalen::desktop {

// Off: starts the core when needed and waits until it runs, then takes the proxy over on the
// stored mixed port. On: gives the proxy back. Refused while the application prepares to exit.
// Holds the exit mutex from the decision to the end.
Result<void, std::string> toggle_system_proxy(App& app);

// A missing core executable becomes a "core.missing" notice with the settings action; anything
// else the "tray.proxy" outcome notice of `source`.
void push_sysproxy_toggle_notice(App& app, std::string_view source,
                                 const Result<void, std::string>& outcome);

}  // namespace korvalen::desktop
