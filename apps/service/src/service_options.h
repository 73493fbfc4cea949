#pragma once

// The command line of korvalen-service. Everything has an installed default; tests point the
// socket, the expected desktop, the core, the run-time root and the allowed directories at
// temporary places.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/service/service_protocol.h"

namespace korvalen::service {

struct ServiceOptions {
  bool foreground = false;
  std::filesystem::path socket_path = "/run/korvalen/service.sock";
  std::optional<std::filesystem::path> desktop;  // default: korvalen-desktop beside us
  std::optional<std::filesystem::path> core;     // default: mihomo beside us
  std::filesystem::path runtime_root = "/var/lib/korvalen/service-runtime";
  std::string group{kServiceGroupName};  // "" lets anyone who reaches the socket connect
  std::vector<std::filesystem::path> allowed_directories;
  std::chrono::milliseconds stop_grace = std::chrono::seconds(5);
};

Result<ServiceOptions, std::string> parse_service_options(int argc, char** argv);

}  // namespace korvalen::service
