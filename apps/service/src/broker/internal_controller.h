#pragma once

// The core's own controller, moved where only the service reaches it: a Unix socket in the
// run-time directory (root only), and a fresh random secret.

#include <string>

#include "korvalen/base/result.h"

namespace korvalen::service {

// The core's controller socket, in the caller's run-time directory.
inline constexpr const char* kControllerSocketName = "controller.sock";

// 64 lowercase hexadecimal digits from getrandom.
Result<std::string, std::string> generate_controller_secret();

}  // namespace korvalen::service
