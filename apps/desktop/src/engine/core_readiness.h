#pragma once

// When a started core can carry the user's traffic. Its controller answering /version is not
// enough: mihomo opens its controller first, binds its listeners tens of milliseconds later, and
// drops every proxied connection until its providers have loaded and its tunnel runs; none of
// that shows in the controller. So a core is ready once, in this order, its controller answers
// /version (800 ms per request), every TCP listener its file opens is up (the mixed port
// accepts a connection; a sing-box profile's own inbounds listen), and, for mihomo, its tunnel
// is seen taking a connection: a SOCKS5 request for an empty host name, which the tunnel alone
// answers (with the warning "[Metadata] not valid", read from the controller's /logs stream;
// nothing is dialled and the rules are never asked) and drops unseen before it runs. The core
// must then report the routing mode it is to run in (core_mode.h), which may have been picked
// after its configuration was written; one that reports another is set to it, and one that will
// not take it fails the start.
//
// One object per probe thread; not shared.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/engine_manager.h"

namespace korvalen::desktop {

class EngineWarningStream;

class CoreReadiness {
 public:
  // `manager` is the core's, and outlives this object.
  CoreReadiness(EngineManager& manager, std::uint16_t controller_port, std::string secret,
                CoreListeners listeners);
  ~CoreReadiness();
  CoreReadiness(const CoreReadiness&) = delete;
  CoreReadiness& operator=(const CoreReadiness&) = delete;

  // One step towards readiness (a request to the controller, a connection to the mixed port, or
  // one look at the tunnel, each bounded to well under a second); true once every step passed.
  // A step that passed is not repeated.
  bool try_once();

  // Set once the core answered in a way no further step changes (a mode it will not take): the
  // start's failure. A step that merely did not pass yet leaves it empty.
  const std::optional<std::string>& failure() const { return failure_; }

  // What the step that has not passed yet waits for, in the message language: "the controller
  // 127.0.0.1:9090 did not answer", "the mixed port 127.0.0.1:7897 did not accept
  // connections", "traffic through the mixed port did not pass: " and why.
  std::string waiting_for() const;

 private:
  enum class Stage { Controller, Listeners, Tunnel, Mode, Ready };
  // Why the last look at the tunnel failed.
  enum class TunnelFault { NotTried, NoLogStream, NotAccepted, ClosedUnanswered, NotTaken };

  bool tunnel_takes_connections();
  std::string tunnel_fault_text() const;

  EngineManager& manager_;
  const std::uint16_t controller_port_;
  const std::string secret_;
  const CoreListeners listeners_;
  Stage stage_ = Stage::Controller;
  std::size_t ports_open_ = 0;  // how many of listeners_.ports accepted a connection
  TunnelFault tunnel_fault_ = TunnelFault::NotTried;
  std::unique_ptr<EngineWarningStream> warnings_;
  std::optional<std::string> failure_;
};

}  // namespace korvalen::desktop
