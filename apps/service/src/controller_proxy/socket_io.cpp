/*
 * Wraps the socket calls of the proxy: building addresses, connecting within a time limit, setting
 * timeouts, and sending and receiving. An address from either builder goes to `connect_within`,
 * which returns a blocking socket, so that the timeouts set on it govern later transfers. Failures
 * of connecting and transferring come back as errno values.
 */
#include "controller_proxy/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace korvalen::service {
namespace {

// Splits into whole seconds and the remaining microseconds: 1500 ms becomes 1 s and 500000 µs. A
// zero duration gives a zero timeval, which the socket options take as no timeout.
timeval to_timeval(std::chrono::milliseconds duration) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(duration.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
  return value;
}

}  // namespace

SocketAddress to_socket_address(const ControllerAddress& address) {
  SocketAddress result;
  result.text = address.to_string();
  if (address.ipv6) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(address.port);
    ::inet_pton(AF_INET6, address.host.c_str(), &v6.sin6_addr);
    // Copying into the generic storage avoids accessing it through an unrelated type; `length`
    // then tells how much of it this family uses.
    std::memcpy(&result.storage, &v6, sizeof v6);
    result.length = sizeof v6;
  } else {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(address.port);
    ::inet_pton(AF_INET, address.host.c_str(), &v4.sin_addr);
    std::memcpy(&result.storage, &v4, sizeof v4);
    result.length = sizeof v4;
  }
  return result;
}

Result<SocketAddress, std::string> unix_socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // Equality is refused too, since one byte must remain for the terminating NUL. The
  // zero-initialised `address` supplies it, as only the text is copied.
  if (text.empty() || text.size() >= sizeof address.sun_path) {
    return unexpected("controller socket path too long: " + text);
  }
  std::memcpy(address.sun_path, text.data(), text.size());
  SocketAddress result;
  result.text = text;
  std::memcpy(&result.storage, &address, sizeof address);
  result.length = sizeof address;
  return result;
}

void set_receive_timeout(int fd, std::chrono::milliseconds receive) {
  const timeval value = to_timeval(receive);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

void set_send_timeout(int fd, std::chrono::milliseconds send) {
  const timeval value = to_timeval(send);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

void set_timeouts(int fd, std::chrono::milliseconds receive, std::chrono::milliseconds send) {
  set_receive_timeout(fd, receive);
  set_send_timeout(fd, send);
}

// Turns off Nagle's algorithm, so small writes leave without waiting for earlier data to be
// acknowledged.
void set_no_delay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Loops because `send` may accept only part of the bytes. After an error, some of them may already
// have gone out.
Result<void, int> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a SIGPIPE, which would by
    // default end the process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// A result of 0 for a non-zero capacity means the peer has finished sending; it is not an error.
Result<std::size_t, int> receive_some(int fd, char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, capacity, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return unexpected(errno);
  }
}

Result<platform::UniqueFd, int> connect_within(const SocketAddress& address,
                                               std::chrono::milliseconds limit) {
  // Non-blocking from the start, so that `connect` returns at once and `poll` can enforce the
  // limit.
  platform::UniqueFd socket(
      ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return unexpected(errno);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage),
                address.length) != 0) {
    if (errno != EINPROGRESS) return unexpected(errno);
    pollfd writable{socket.get(), POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&writable, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return unexpected(ETIMEDOUT);
    if (ready < 0) return unexpected(errno);
    // Writability only says the attempt has ended. SO_ERROR tells whether it succeeded, for
    // example giving ECONNREFUSED when nobody listens.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return unexpected(error);
  }
  // O_NONBLOCK is the only status flag the socket was made with.
  ::fcntl(socket.get(), F_SETFL, 0);
  return socket;
}

// Content-Length counts the message's bytes. If the head cannot be sent the message is skipped,
// and no failure is reported to the caller.
void write_plain_error(int fd, const PlainError& error) {
  const std::string head = "HTTP/1.1 " + std::to_string(error.status) + " " + error.reason +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                           std::to_string(error.message.size()) + "\r\nConnection: close\r\n\r\n";
  if (!send_all(fd, head)) return;
  if (!error.message.empty()) (void)send_all(fd, error.message);
}

}  // namespace korvalen::service
