#pragma once

// The end of a core korvalen-service hosts, seen as soon as a direct core's: the core's process
// is watched through a pidfd (which needs no right over a root process), confirmed by the start
// time and executable the start recorded, and when it ends the service is asked whether it is
// still there. A core that ended while the service runs is Crashed with its own last error line;
// one that went with the service (a stopped service ends its core, a dead one takes it along) is
// Crashed with a message that names the service and how to start it again. The state change runs
// the state listener, so the user is told as after any crash. Nothing here restarts a core: a
// core through a service that is gone would only fail again.

#include <cstdint>
#include <string>

#include "engine/engine_manager.h"

namespace korvalen::desktop {

// What ended a service-hosted core.
enum class ServiceCoreEnd {
  CoreExited,   // the service runs on without it
  ServiceGone,  // the service stopped, or does not answer
};

// "korvalen-service stopped, and the TUN core with it: start it with `systemctl start
// korvalen-service` (…)" in the current language.
std::string service_gone_text();

// The current service-hosted core has ended: the service is asked to stop it all the same (the
// outcome does not matter) and the core is Crashed, with "the core exited: " and its own last
// error line, or with service_gone_text(). The caller holds operation_lock.
void record_service_core_exit(EngineManager& manager, ServiceCoreEnd end);

// For the Running service-hosted core `pid` with this controller: returns once the core ended
// (Crashed then, as above) or once it is no longer the manager's current core (a stop or a newer
// start took it; nothing is reported then).
void watch_service_core(EngineManager& manager, std::uint32_t pid, std::uint16_t port,
                        const std::string& secret);

}  // namespace korvalen::desktop
