#pragma once

// The desktop's side of korvalen-service, the root daemon that runs mihomo when TUN capture needs
// privileges the desktop lacks. Each call opens its own connection to the service's Unix socket,
// makes sure the peer really is the root service before anything is written, sends one request
// and reads one reply. Calls share nothing and may come from any thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "korvalen/base/result.h"
#include "korvalen/service/service_protocol.h"

namespace korvalen::desktop {

// Where the service listens and who it must be. Only tests point elsewhere: a program that is
// not root could otherwise pose as the service and be handed the engine's paths.
struct ServiceEndpoint {
  std::filesystem::path socket_path = "/run/korvalen/service.sock";
  uid_t server_uid = 0;
  // How long a reply may take after the request was written.
  std::chrono::milliseconds reply_timeout = std::chrono::seconds(15);
};

// How to bring a stopped korvalen-service back, in the current language: "start it with
// `systemctl start korvalen-service` (`systemctl status korvalen-service` tells why it stopped)".
std::string service_start_advice();

// korvalen-service beside korvalen-desktop's own executable; the system's error text when our
// own path is unknown, "no install directory" when it has no parent directory.
Result<std::filesystem::path, std::string> service_executable_path();

// One exchange: connect, check the peer, write the request line, read the reply line, send the
// acknowledgement. The reply is returned unchecked (see service::check_service_reply).
Result<service::ServiceReply, std::string> send_service_request(
    const service::ServiceRequest& request, const ServiceEndpoint& endpoint = {});

// The pid of the core the service holds, none when it holds none.
Result<std::optional<std::uint32_t>, std::string> query_service_core_pid(
    const ServiceEndpoint& endpoint = {});

// Asks the service to stop the core it holds.
Result<void, std::string> request_service_stop(const ServiceEndpoint& endpoint = {});

// Asks the service to start mihomo `binary` with `config`, its output going to `log`; the pid of
// the new core, or "service returned no pid".
Result<std::uint32_t, std::string> start_core_via_service(const std::filesystem::path& binary,
                                                          const std::filesystem::path& config,
                                                          const std::filesystem::path& log,
                                                          const ServiceEndpoint& endpoint = {});

}  // namespace korvalen::desktop
