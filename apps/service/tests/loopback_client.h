#pragma once

// Plain blocking clients for loopback TCP servers, shared by the service's tests and the
// controller proxy benchmark: a port nobody uses yet, a connection, whole writes and a read to
// the end of the stream.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "korvalen/platform/unique_fd.h"

namespace korvalen::service::testing {

using platform::UniqueFd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline std::uint16_t free_port() {
  static std::mutex mutex;
  static std::set<std::uint16_t> given;
  const std::lock_guard lock(mutex);
  for (;;) {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t port = ntohs(address.sin_port);
    if (given.insert(port).second) return port;
  }
}

inline UniqueFd connect_tcp(std::uint16_t port) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  return socket;
}

inline void send_bytes(int socket, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Everything the peer sends until it closes, or until `limit` passes.
inline std::string read_until_closed(int socket, std::chrono::milliseconds limit = 15s) {
  const auto deadline = Clock::now() + limit;
  std::string out;
  char buffer[4096];
  while (Clock::now() < deadline) {
    pollfd readable{socket, POLLIN, 0};
    if (::poll(&readable, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace korvalen::service::testing
