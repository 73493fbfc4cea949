#pragma once

// The core's own controller, moved where only the service reaches it: a loopback port that is
// neither the user's controller port nor the mixed port, guarded by a fresh random secret.

#include <cstdint>
#include <string>

#include "broker/core_config.h"
#include "korvalen/base/result.h"

namespace korvalen::service {

// 127.0.0.1 with a port the system handed out (at least 1024, not one of the two given);
// "could not allocate available internal controller port >= 1024" after 32 unusable ports.
Result<ControllerAddress, std::string> allocate_internal_controller_port(
    std::uint16_t user_controller_port, std::uint16_t mixed_port);

// 64 lowercase hexadecimal digits from getrandom.
Result<std::string, std::string> generate_controller_secret();

}  // namespace korvalen::service
