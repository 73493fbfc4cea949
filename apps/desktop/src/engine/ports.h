#pragma once

// Port checks made before a core starts: whether the mixed port can be bound (waiting a little
// for a previous core to let it go), whether something already answers on it, a free loopback
// port for the controller, and who holds a port when it is taken.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/platform/io_error.h"
#include "korvalen/platform/process_inspect.h"

namespace korvalen::desktop {

// A numeric IPv4 or IPv6 address ("0.0.0.0", "127.0.0.1", "::1") and a TCP port.
struct SocketAddress {
  std::string ip;
  std::uint16_t port = 0;
};

using platform::PortOwner;

// Tries to bind a TCP listener on `address` at once and then every 100 ms until it succeeds
// (the listener is closed again at once) or `seconds` have passed; the error of the last
// attempt after that. 0 seconds makes exactly one attempt. The listener sets SO_REUSEADDR as the
// engines do, so connections of an earlier core lingering in TIME_WAIT do not count as taken.
Result<void, platform::IoError> wait_port_free(const SocketAddress& address, std::uint64_t seconds);

// Whether a TCP connection to `address` is accepted within `timeout`; it is closed at once.
bool port_accepts_connection(const SocketAddress& address,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(200));

// A port the kernel hands out for 127.0.0.1 right now, or none when no listener can be bound.
// It is free only at that moment: the core binds it later.
std::optional<std::uint16_t> pick_free_loopback_port();

// The processes listening on TCP `port`, each once; empty when none can be found.
std::vector<PortOwner> find_port_owners(std::uint16_t port);

}  // namespace korvalen::desktop
