#pragma once

// Our text for a controller request the engine refused or could not serve, with the engine's
// own reason after it ("DNS section is disabled", "get delay: all proxies timeout", "Must be a
// Selector"), so that a user sees why, not only a status code.

#include <string>
#include <string_view>

namespace korvalen::desktop {

// `text`, then ": " and engine_error_reason(body) when the answer's body gives one.
std::string with_engine_message(std::string text, std::string_view body);

}  // namespace korvalen::desktop
