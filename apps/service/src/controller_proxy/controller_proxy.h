#pragma once

// The loopback controller in front of a core the service hosts. It listens on the controller
// address the user's configuration names and forwards what the request policy allows to the
// core's own controller, a Unix socket in a directory only root can enter (so no other process
// can stand in for the core), with the internal secret. Blocking sockets and plain threads: one
// accept thread ("kv-ctrl-proxy"), one thread per connection ("kv-ctrl-conn", at most 128), one
// more per upgraded WebSocket connection. Connection threads share only reference-counted,
// read-only context and a few atomics.
//
// Any local user can reach a loopback port, but only the core's owner has the secret. So that
// nobody else can take the owner's places by holding connections open, connections of other
// users (the kernel names the user of a loopback client) share a small part of the places and
// have a short time to send their request.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "broker/core_config.h"
#include "controller_proxy/request_policy.h"
#include "controller_proxy/socket_io.h"
#include "korvalen/base/result.h"

namespace korvalen::service {

inline constexpr std::size_t kMaxControllerConnections = 128;
// Of those, what all users other than the core's owner hold together at most.
inline constexpr std::size_t kOtherUsersConnections = 16;

// How long a request, head and body together, may take to arrive: for the owner the 5 s a head
// has always had; for another user, who has nothing to ask without the secret, as long as a
// client that writes its request at once needs on this machine.
inline constexpr std::chrono::milliseconds kOwnerRequestTime{5000};
inline constexpr std::chrono::milliseconds kOtherUserRequestTime{1000};

// What every thread of one proxy shares.
struct ProxyContext {
  SocketAddress upstream;
  std::string user_secret;
  std::string internal_secret;
  uid_t owner = 0;  // the user who started the core
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> live_connections{0};
  std::atomic<std::size_t> other_users_connections{0};  // part of live_connections
};

class ControllerProxy {
 public:
  // Listens on `listen` (loopback only) and forwards to the core's controller socket
  // `upstream`; `owner` is the user who started the core.
  static Result<std::unique_ptr<ControllerProxy>, std::string> start(
      const ControllerAddress& listen, std::string user_secret,
      const std::filesystem::path& upstream, std::string internal_secret, uid_t owner);

  // Sets the stop flag and waits for the accept thread; connections end on their own (an
  // upgraded one within 200 ms).
  ~ControllerProxy();
  ControllerProxy(const ControllerProxy&) = delete;
  ControllerProxy& operator=(const ControllerProxy&) = delete;

  std::size_t live_connections() const { return context_->live_connections.load(); }

 private:
  ControllerProxy(std::shared_ptr<ProxyContext> context, std::thread accept_thread)
      : context_(std::move(context)), accept_thread_(std::move(accept_thread)) {}

  std::shared_ptr<ProxyContext> context_;
  std::thread accept_thread_;
};

// Reads one request head by `deadline` (5 s from now without one) and within 16384 bytes: the
// head without its blank line and the bytes after it. Also used on the core's answer to a
// WebSocket handshake.
struct RequestHead {
  std::string head;
  std::string leftover;
};
Result<RequestHead, PlainError> read_request_head(int socket,
                                                  std::chrono::steady_clock::time_point deadline);
Result<RequestHead, PlainError> read_request_head(int socket);

// Reads and judges the one request of a client connection; the whole request, its body
// included, must arrive within `request_time`.
ProxyVerdict check_proxy_request(int socket, std::string_view user_secret,
                                 std::chrono::milliseconds request_time = kOwnerRequestTime);

// The body of a connection thread: judge, then refuse, forward or relay; closes the socket.
void proxy_controller_connection(const std::shared_ptr<ProxyContext>& context, int client,
                                 std::chrono::milliseconds request_time = kOwnerRequestTime);

}  // namespace korvalen::service
