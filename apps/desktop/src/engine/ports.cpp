/*
 * Answers questions about TCP ports by trying them with real sockets: binding and listening shows
 * whether an address can be taken, connecting shows whether something answers there. The textual
 * address is first turned into its native form, which both kinds of check share. Sockets are owned
 * by UniqueFd, so each check closes its own on every way out, and no port stays reserved for the
 * caller.
 */
#include "engine/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "korvalen/platform/unique_fd.h"

namespace korvalen::desktop {
namespace {

using platform::IoError;
using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr auto kBindRetryInterval = std::chrono::milliseconds(100);

// The storage has room for either address family; length says how much of it the socket calls
// should read.
struct NativeAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Tries IPv4 first and then IPv6. inet_pton takes numeric text only, so "localhost" ends in the
// error. Ports are stored in network byte order, and the family stays at its AF_INET default
// unless the IPv6 branch sets it.
Result<NativeAddress, IoError> to_native(const SocketAddress& address) {
  NativeAddress native;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&native.storage);
  if (::inet_pton(AF_INET, address.ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(address.port);
    native.length = sizeof(sockaddr_in);
    return native;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&native.storage);
  if (::inet_pton(AF_INET6, address.ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(address.port);
    native.length = sizeof(sockaddr_in6);
    native.family = AF_INET6;
    return native;
  }
  return korvalen::unexpected(IoError::invalid_input("invalid IP address syntax"));
}

// A TCP listener on `address` (closed when the result ends); the error of the step that failed.
Result<UniqueFd, IoError> listen_on(const NativeAddress& address) {
  // SOCK_CLOEXEC keeps a program started meanwhile from inheriting the listener and holding the
  // port after it is closed here.
  UniqueFd socket(::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return korvalen::unexpected(IoError::from_errno(errno));
  const int on = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Listening is part of the test: with SO_REUSEADDR a bind alone can succeed on Linux beside
  // another bound socket. The error is built from errno before the socket's destructor runs, whose
  // close could change it.
  if (::bind(socket.get(), address.get(), address.length) != 0 ||
      ::listen(socket.get(), SOMAXCONN) != 0) {
    return korvalen::unexpected(IoError::from_errno(errno));
  }
  return socket;
}

Result<void, IoError> try_bind(const SocketAddress& address) {
  const NativeAddress native = KV_TRY(to_native(address));
  // The listener is discarded here, which closes it and leaves the port free for the core.
  KV_TRY_VOID(listen_on(native));
  return {};
}

}  // namespace

Result<void, IoError> wait_port_free(const SocketAddress& address, std::uint64_t seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    auto bound = try_bind(address);
    if (bound) return {};
    // The deadline is looked at after an attempt, so 0 seconds still makes one. With 1 second and
    // quick failures there are about 11, at 0, 100 and so on up to 1000 ms.
    if (Clock::now() >= deadline) return bound;
    std::this_thread::sleep_for(kBindRetryInterval);
  }
}

bool port_accepts_connection(const SocketAddress& address, std::chrono::milliseconds timeout) {
  auto native = to_native(address);
  if (!native) return false;
  const UniqueFd socket(::socket(native->family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return false;
  if (::connect(socket.get(), native->get(), native->length) == 0) return true;
  // A non-blocking connect normally reports EINPROGRESS while the handshake runs; other errors are
  // final.
  if (errno != EINPROGRESS) return false;

  pollfd waiting{socket.get(), POLLOUT, 0};
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Worked out anew on each pass, so a poll interrupted by a signal (EINTR) goes on with the
    // remaining time instead of the full timeout. Less than a millisecond rounds down to 0 and
    // ends the wait, and a negative value, which would make poll wait forever, is never passed on.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    const int ready = ::poll(&waiting, 1, static_cast<int>(left));
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) return false;
  }
  // The socket also becomes ready when the connection was refused; SO_ERROR tells the two apart,
  // with 0 for an established connection.
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

std::optional<std::uint16_t> pick_free_loopback_port() {
  // Port 0 asks the kernel to choose; getsockname below reads back the choice. The listener closes
  // on return, so another process can take the port before the core binds it.
  auto native = to_native(SocketAddress{"127.0.0.1", 0});
  if (!native) return std::nullopt;
  auto listener = listen_on(*native);
  if (!listener) return std::nullopt;
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return std::nullopt;
  }
  return ntohs(bound.sin_port);
}

std::vector<PortOwner> find_port_owners(std::uint16_t port) {
  return platform::find_tcp_listeners(port);
}

}  // namespace korvalen::desktop
