#pragma once

// Which local program opened a connection to the core's own inbound: the connection's socket
// endpoints matched against the system's socket tables (established TCP, bound UDP), the owning
// process found through its socket descriptors, its executable path read from /proc. A lookup
// runs once on its own short-lived thread and answers once; every failure only narrows the
// answer (an unreadable table, a process of another user, a socket two processes hold).

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "korvalen/json/json_value.h"

namespace korvalen::desktop {

// A canonical socket address: an IPv4-mapped IPv6 address is held as IPv4.
struct ConnectionSocketAddress {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> address{};  // IPv4 in the first 4 bytes, the rest zero
  std::uint16_t port = 0;
  bool operator==(const ConnectionSocketAddress&) const = default;
};

struct ConnectionProcessKey {
  enum class Kind { Tcp, Udp };
  Kind kind = Kind::Tcp;
  ConnectionSocketAddress local;   // the program's own end
  ConnectionSocketAddress remote;  // Tcp: the core's inbound; Udp: unused (zero)
  bool operator==(const ConnectionProcessKey&) const = default;
};

struct ConnectionProcessRequest {
  std::string connection_id;
  ConnectionProcessKey key;
  bool operator==(const ConnectionProcessRequest&) const = default;
};

struct ConnectionProcessKeyHash {
  std::size_t operator()(const ConnectionProcessKey& key) const;
};
struct ConnectionProcessRequestHash {
  std::size_t operator()(const ConnectionProcessRequest& request) const;
};

// (process name, process path)
using ProcessIdentity = std::pair<std::string, std::string>;
using ConnectionProcessRequests =
    std::unordered_set<ConnectionProcessRequest, ConnectionProcessRequestHash>;
using ConnectionProcessAnswer =
    std::unordered_map<ConnectionProcessRequest, ProcessIdentity, ConnectionProcessRequestHash>;

// A port from metadata: a number 1…65535, or a text of an optional "+" and decimal digits of
// that value; none for anything else and for 0.
std::optional<std::uint16_t> read_port_field(const json::Value& metadata, std::string_view name);

// An IPv4 or IPv6 address text as a canonical socket address with `port`; none when it is not
// an address.
std::optional<ConnectionSocketAddress> socket_address_from(std::string_view address, std::uint16_t port);

// The request for a connection that a local program made to the core's HTTP or SOCKS inbound
// on loopback; none for every other connection.
std::optional<ConnectionProcessRequest> connection_process_request(const std::string& id,
                                                                   const json::Value& metadata);

// Thread body of "connection-process-lookup": reads the tables the requests need, resolves the
// owners and sends one answer (possibly empty).
void lookup_connection_processes(ConnectionProcessRequests requests,
                                 std::promise<ConnectionProcessAnswer> answer);

// The process-wide attribution state the connection rows fill from; its owner holds the lock
// while a snapshot is converted.
struct ConnectionProcessCache {
  std::optional<std::future<ConnectionProcessAnswer>> pending;
  std::optional<std::chrono::steady_clock::time_point> last_lookup_start;
  std::unordered_map<ConnectionProcessRequest, ProcessIdentity, ConnectionProcessRequestHash>
      entries;
  std::uint8_t miss_counter = 0;
};

}  // namespace korvalen::desktop
