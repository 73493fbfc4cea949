#pragma once

// Blocking socket helpers of the controller proxy: time-outs per socket, whole writes, a
// connect with a time limit and the plain-text error reply every refusal uses.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "broker/core_config.h"
#include "controller_proxy/request_policy.h"
#include "korvalen/base/result.h"
#include "korvalen/platform/unique_fd.h"

namespace korvalen::service {

// A loopback TCP address or a Unix socket path, ready for bind or connect.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  std::string text;  // "127.0.0.1:9090", "[::1]:9090", "/var/lib/…/controller.sock"
};
SocketAddress to_socket_address(const ControllerAddress& address);
// "controller socket path too long: …" when the path does not fit a socket address.
Result<SocketAddress, std::string> unix_socket_address(const std::filesystem::path& path);

void set_timeouts(int fd, std::chrono::milliseconds receive, std::chrono::milliseconds send);
void set_receive_timeout(int fd, std::chrono::milliseconds receive);
void set_send_timeout(int fd, std::chrono::milliseconds send);
void set_no_delay(int fd);

// Writes every byte (retrying short and interrupted sends); the errno of a failure.
Result<void, int> send_all(int fd, std::string_view bytes);

// Receives up to `capacity` bytes, repeating interrupted calls: the count (0 at the end of the
// stream) or the errno.
Result<std::size_t, int> receive_some(int fd, char* buffer, std::size_t capacity);

// A connected blocking socket, or the errno; gives up after `limit`.
Result<platform::UniqueFd, int> connect_within(const SocketAddress& address,
                                               std::chrono::milliseconds limit);

// "HTTP/1.1 {status} {reason}" with a text/plain body; write failures are the caller's to ignore.
void write_plain_error(int fd, const PlainError& error);

}  // namespace korvalen::service
