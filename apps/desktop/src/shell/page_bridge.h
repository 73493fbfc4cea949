#pragma once

// The page side of the native bridge: the user script that installs `window.__korvalen` in every
// window before any page script runs, and the scripts the shell evaluates to deliver events.
// The contract is the web UI's (src/api/bridge.ts): invoke(command, argsJson) -> Promise<string>,
// subscribe(sink), appVersion().

#include <string>
#include <string_view>

namespace korvalen::desktop {

// The name of the script-message handler the bridge posts its calls to.
inline constexpr std::string_view kBridgeHandlerName = "korvalen";

// The bridge, with `app_version` as what appVersion() resolves to.
std::string page_bridge_script(std::string_view app_version);

// Hands one event to the page's sink; `payload_json` is passed on as text.
std::string event_delivery_script(std::string_view event, std::string_view payload_json);

// Automated test runs only: records every content-security-policy violation of the page in
// `window.__korvalenPolicyViolations`, from the very start of the document.
std::string policy_violation_recorder_script();

}  // namespace korvalen::desktop
