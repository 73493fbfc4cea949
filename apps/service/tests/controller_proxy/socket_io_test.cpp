// The sockets the controller proxy hands to its blocking reads and writes: an upstream connection
// is blocking once connected, and the request head reader bounds its own reads by the head's
// deadline whatever time-out the socket had before.

#include "controller_proxy/socket_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "controller_proxy/controller_proxy.h"
#include "service_harness.h"

namespace korvalen::service {
namespace {

using namespace testing;

UniqueFd listen_unix(const fs::path& path) {
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 4) != 0) {
    return UniqueFd();
  }
  return listener;
}

UniqueFd listen_tcp(std::uint16_t port) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const SocketAddress address = to_socket_address({"127.0.0.1", port, false});
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) !=
          0 ||
      ::listen(listener.get(), 4) != 0) {
    return UniqueFd();
  }
  return listener;
}

struct ConnectCase {
  std::string name;
  SocketAddress address;
  std::optional<int> error;  // nothing: connected
};

TEST(UpstreamConnect, AConnectedSocketBlocksAndIsClosedOnExec) {
  char pattern[] = "/tmp/korvalen-socket-io-test-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const UniqueFd unix_listener = listen_unix(dir / "controller.sock");
  ASSERT_TRUE(unix_listener.valid());
  const std::uint16_t tcp_port = free_port();
  const UniqueFd tcp_listener = listen_tcp(tcp_port);
  ASSERT_TRUE(tcp_listener.valid());
  const std::vector<ConnectCase> cases = {
      {"unix socket", *unix_socket_address(dir / "controller.sock"), std::nullopt},
      {"missing unix socket", *unix_socket_address(dir / "missing.sock"), ENOENT},
      {"tcp", to_socket_address({"127.0.0.1", tcp_port, false}), std::nullopt},
      {"tcp, nobody listening", to_socket_address({"127.0.0.1", free_port(), false}), ECONNREFUSED},
  };
  for (const ConnectCase& one : cases) {
    auto connected = connect_within(one.address, 2000ms);
    if (one.error) {
      ASSERT_FALSE(connected.has_value()) << one.name;
      EXPECT_EQ(connected.error(), *one.error) << one.name;
      continue;
    }
    ASSERT_TRUE(connected.has_value()) << one.name << ": " << std::strerror(connected.error());
    const int fd = connected->get();
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << one.name;
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << one.name;
    int error = -1;
    socklen_t length = sizeof error;
    EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length), 0) << one.name;
    EXPECT_EQ(error, 0) << one.name;
  }
  fs::remove_all(dir);
}

// The receive time-out a socket carries, in milliseconds (0: none).
long receive_timeout_ms(int fd) {
  timeval value{};
  socklen_t length = sizeof value;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, &length);
  return value.tv_sec * 1000 + value.tv_usec / 1000;
}

TEST(RequestHeadRead, BoundsItsReadsByTheHeadDeadlineWhateverTheSocketHad) {
  const std::vector<std::pair<std::string, long>> cases = {
      {"no time-out", 0},
      {"a longer time-out", 35000},
      {"a shorter time-out", 200},
  };
  for (const auto& [name, before] : cases) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const UniqueFd client(pair[0]);
    const UniqueFd server(pair[1]);
    set_receive_timeout(server.get(), std::chrono::milliseconds(before));
    ASSERT_EQ(receive_timeout_ms(server.get()), before) << name;
    send_bytes(client.get(), "GET /version HTTP/1.1\r\nHost: x\r\n\r\nrest");
    auto head = read_request_head(server.get());
    ASSERT_TRUE(head.has_value()) << name;
    EXPECT_EQ(head->head, "GET /version HTTP/1.1\r\nHost: x") << name;
    EXPECT_EQ(head->leftover, "rest") << name;
    const long after = receive_timeout_ms(server.get());
    // The head's deadline is 5 s from the start of the read.
    EXPECT_GT(after, 200) << name;
    EXPECT_LE(after, 5000) << name;
  }
}

}  // namespace
}  // namespace korvalen::service
