/*
 * Tests that tcp_peer_uid, given the accepted end of a loopback connection, names the user who
 * owns the client's socket. Each test opens a listener, connects a client, accepts the connection
 * and asks for the uid. The client belongs to this process, to a forked child that has switched to
 * another user, or is already closed when the question is asked. Every test runs once for IPv4 and
 * once for IPv6.
 */
#include "korvalen/platform/tcp_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "korvalen/platform/unique_fd.h"

namespace korvalen::platform {
namespace {

// The storage is large enough for either family; length tells how many of its bytes the address
// uses.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// A loopback listener on a free port of `family`.
UniqueFd listen_loopback(int family, Endpoint& bound) {
  UniqueFd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(bound.address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound.length = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(bound.address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    bound.length = sizeof v6;
  }
  // The port is still 0 from the zeroed storage, so bind lets the kernel choose one. getsockname
  // then writes the chosen port back into bound, which connect_to needs.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&bound.address), bound.length) != 0 ||
      ::listen(listener.get(), 4) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound.address), &bound.length) !=
          0) {
    return UniqueFd();
  }
  return listener;
}

UniqueFd connect_to(const Endpoint& server) {
  UniqueFd client(::socket(server.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&server.address), server.length) !=
      0) {
    return UniqueFd();
  }
  return client;
}

// A client of another user: a child that becomes `uid`, connects, says so, and holds the
// connection until the pipe it reads from closes.
struct ForeignClient {
  pid_t pid = -1;
  // It has to be closed before waiting for pid, otherwise the child stays blocked in its read and
  // the wait does not return.
  UniqueFd hold;  // closing it ends the child
};

std::optional<ForeignClient> connect_as(uid_t uid, gid_t gid, const Endpoint& server) {
  int ready[2];
  int hold[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    // The pipe's other ends are the parent's: the hold ends when the parent closes its end.
    ::close(ready[0]);
    ::close(hold[1]);
    // The order matters: once the uid is no longer root's, the process may not change its groups.
    // The supplementary list is cut down to the one gid.
    if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(2);
    }
    // Connects only after the switch, because a socket belongs to the user who created it.
    const UniqueFd client = connect_to(server);
    const char byte = client.valid() ? '1' : '0';
    (void)::write(ready[1], &byte, 1);
    // This read blocks while the parent holds its end and returns at end of file, keeping the
    // client socket open until then.
    char ignored;
    (void)::read(hold[0], &ignored, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char byte = '0';
  // If the child exits early, no writer is left, since the parent has closed its copy of ready[1].
  // The read then returns 0 instead of blocking, and that counts as not connected.
  const bool connected = ::read(ready[0], &byte, 1) == 1 && byte == '1';
  ::close(ready[0]);
  ForeignClient foreign{child, UniqueFd(hold[1])};
  if (!connected) {
    foreign.hold.reset();
    ::waitpid(child, nullptr, 0);
    return std::nullopt;
  }
  return foreign;
}

class TcpPeerUid : public ::testing::TestWithParam<int> {};

TEST_P(TcpPeerUid, NamesTheUserOfTheClientsSocket) {
  Endpoint server;
  const UniqueFd listener = listen_loopback(GetParam(), server);
  ASSERT_TRUE(listener.valid()) << std::strerror(errno);
  // Connecting before accept does not block this single thread: the kernel completes the handshake
  // for a listening socket and queues the connection.
  const UniqueFd client = connect_to(server);
  ASSERT_TRUE(client.valid());
  const UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  const auto uid = tcp_peer_uid(accepted.get());
  ASSERT_TRUE(uid.has_value()) << uid.error().to_string();
  EXPECT_EQ(*uid, ::geteuid());
}

TEST_P(TcpPeerUid, NamesAnotherUsersClient) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  Endpoint server;
  const UniqueFd listener = listen_loopback(GetParam(), server);
  ASSERT_TRUE(listener.valid());
  auto foreign = connect_as(nobody->pw_uid, nobody->pw_gid, server);
  ASSERT_TRUE(foreign.has_value());
  const UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  const auto uid = tcp_peer_uid(accepted.get());
  EXPECT_TRUE(uid.has_value() && *uid == nobody->pw_uid)
      << (uid ? std::to_string(*uid) : uid.error().to_string());
  // Released only after the uid was read, as the client's socket must still be open when its owner
  // is looked up.
  foreign->hold.reset();
  ::waitpid(foreign->pid, nullptr, 0);
}

// A client that already closed leaves no owner behind; a closed one must never read as root's.
TEST_P(TcpPeerUid, KnowsNoOwnerOnceTheClientClosed) {
  Endpoint server;
  const UniqueFd listener = listen_loopback(GetParam(), server);
  ASSERT_TRUE(listener.valid());
  UniqueFd client = connect_to(server);
  ASSERT_TRUE(client.valid());
  const UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  // The accepted end stays open while its peer is closed, so the lookup has a valid socket but no
  // owner to find.
  client.reset();
  const auto uid = tcp_peer_uid(accepted.get());
  ASSERT_FALSE(uid.has_value()) << *uid;
  EXPECT_EQ(uid.error().kind(), IoErrorKind::NotFound) << uid.error().to_string();
}

INSTANTIATE_TEST_SUITE_P(Families, TcpPeerUid, ::testing::Values(AF_INET, AF_INET6),
                         [](const ::testing::TestParamInfo<int>& family) {
                           // Gives readable test names, such as the suffix /IPv6 in place of an
                           // index.
                           return family.param == AF_INET ? "IPv4" : "IPv6";
                         });

}  // namespace
}  // namespace korvalen::platform
