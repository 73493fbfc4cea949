#pragma once

// The Unix socket the desktop talks to. One thread accepts each connection as it arrives and
// gives it a thread of its own; the connection is checked (the peer must be the installed
// korvalen-desktop) before a byte of it is read, then carries one request line and gets one reply
// line. Requests run one at a time, on one thread of their own (broker_thread.h).
//
// A caller that connects and then sends nothing holds its own thread for the 5 s a request may
// take, and never one another caller waits for: a fixed set of workers would serve connections
// in the order they came, so that a handful of idle ones made every later caller wait, whatever
// their number. What a user can hold at once is bounded instead: kConnectionsPerUser
// connections (kMaxServiceConnections in all); the next one is refused at once.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "broker/broker.h"
#include "korvalen/base/result.h"
#include "korvalen/platform/unique_fd.h"

namespace korvalen::service {

inline constexpr std::size_t kConnectionsPerUser = 8;
inline constexpr std::size_t kMaxServiceConnections = 64;

struct ServerSettings {
  std::filesystem::path socket_path = "/run/korvalen/service.sock";
  std::filesystem::path expected_client;  // the installed korvalen-desktop
  std::optional<gid_t> group;             // members may connect; none: anyone who can reach it
};

// The broker state behind its mutex. A request that ends abnormally while holding it marks the
// state poisoned for good: nothing after it can trust the record of the core.
struct SharedBroker {
  std::mutex mutex;
  bool poisoned = false;  // guarded by mutex
  BrokerState state;      // guarded by mutex
};

// Creates the listening socket: the directory must be a real root-owned directory that only
// root can write; a stale socket is replaced; the socket is root:group 0660 (0666 without a
// group).
Result<platform::UniqueFd, std::string> open_service_socket(const ServerSettings& settings);

// Serves until `stop` is set; returns when every connection has ended.
void serve_connections(int listener, const ServerSettings& settings, SharedBroker& broker,
                       const std::atomic<bool>& stop);

}  // namespace korvalen::service
