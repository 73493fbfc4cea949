#pragma once

// The broker: runs one request of the desktop ("status", "stop", "start") against the one core
// the service can host. The core belongs to the user (uid) who started it; while it runs, every
// request of another user is refused. All calls run under the broker mutex of the server, so
// they never overlap.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"
#include "korvalen/json/json_value.h"
#include "korvalen/platform/process.h"
#include "server/peer_check.h"

namespace korvalen::service {

class ControllerProxy;

struct BrokerSettings {
  std::filesystem::path installed_core;  // the only core executable that may be started
  // The service, the desktop it serves and the core: a core starts only while none of them, nor
  // any directory above them, can be changed by anyone but root.
  std::vector<std::filesystem::path> trusted_programs;
  std::filesystem::path runtime_root;    // root-only; one directory per user below it
  // Directories below which user files may lie; empty: the caller's home directory.
  std::vector<std::filesystem::path> allowed_directories;
  // How long a stopped core may take to end after SIGTERM before it is killed.
  std::chrono::milliseconds stop_grace = std::chrono::seconds(5);
};

struct ServiceCore {
  platform::ChildProcess process;
  uid_t owner = 0;
  std::filesystem::path runtime_config;
  std::unique_ptr<ControllerProxy> proxy;

  ServiceCore(platform::ChildProcess child, uid_t owner_uid, std::filesystem::path config,
              std::unique_ptr<ControllerProxy> controller_proxy);
  ServiceCore(ServiceCore&&) noexcept;
  ServiceCore& operator=(ServiceCore&&) noexcept;
  ~ServiceCore();
};

struct BrokerState {
  BrokerSettings settings;
  std::optional<ServiceCore> core;
};

// The reply object of one request, or the text of its failure.
Result<nlohmann::json, std::string> handle_broker_request(BrokerState& state, const Caller& caller,
                                                          const json::Value& request);

// Forgets a core whose process has ended, removing its run-time configuration.
void reap_exited_core(BrokerState& state);

// Ends the running core: SIGTERM through its pidfd, then SIGKILL after the grace period.
void stop_service_core(BrokerState& state);

// The Linux form of the installed core's name: "mihomo" plus the platform's executable suffix.
std::string only_installed_core_text();

}  // namespace korvalen::service
