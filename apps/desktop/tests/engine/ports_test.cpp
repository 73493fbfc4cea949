/*
 * Exercises the port helpers against real sockets of this machine rather than fakes. Tests that
 * need an occupied port open their own listener on a port the kernel picks, so no fixed number can
 * clash with another program. The listener's lifetime decides the outcome: while it lives its port
 * counts as held, and once it is destroyed the port must read as free or closed.
 */
#include "engine/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "korvalen/platform/unique_fd.h"

namespace korvalen::desktop {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;

// A listener on 127.0.0.1 at a port the kernel chose.
struct Listener {
  UniqueFd socket;
  std::uint16_t port = 0;
};

// Binding with port 0 lets the kernel choose, and getsockname then reads the choice back,
// converted to host byte order. The checks are EXPECT because ASSERT needs a function that returns
// void.
Listener listen_on_loopback() {
  Listener listener{UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), 0};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listener.socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address),
            0);
  EXPECT_EQ(::listen(listener.socket.get(), 4), 0);
  socklen_t length = sizeof address;
  EXPECT_EQ(::getsockname(listener.socket.get(), reinterpret_cast<sockaddr*>(&address), &length),
            0);
  listener.port = ntohs(address.sin_port);
  return listener;
}

TEST(WaitPortFree, AFreePortSucceedsAtOnce) {
  const auto port = pick_free_loopback_port();
  ASSERT_TRUE(port.has_value());
  EXPECT_TRUE(wait_port_free({"127.0.0.1", *port}, 0).has_value());
  EXPECT_TRUE(wait_port_free({"::1", *port}, 0).has_value());
}

TEST(WaitPortFree, AHeldPortGivesTheBindErrorAfterTheDeadline) {
  const Listener listener = listen_on_loopback();
  // With a deadline of 0 or of 1 second the caller must get the bind's own EADDRINUSE, not a
  // separate timeout error.
  for (const std::uint64_t seconds : {0u, 1u}) {
    auto result = wait_port_free({"127.0.0.1", listener.port}, seconds);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().os_code(), EADDRINUSE);
  }
  // 0.0.0.0 conflicts with a listener on any IPv4 address of the machine.
  EXPECT_FALSE(wait_port_free({"0.0.0.0", listener.port}, 0).has_value());
}

TEST(WaitPortFree, APortReleasedWhileWaitingIsReportedFree) {
  auto listener = std::make_unique<Listener>(listen_on_loopback());
  const std::uint16_t port = listener->port;
  // The thread resets the pointer it captured by reference, so the port is copied beforehand and
  // the listener is left alone until the join. The release comes after about 300 ms; the 60
  // seconds are only an upper bound.
  std::thread releaser([&listener] {
    std::this_thread::sleep_for(300ms);
    listener.reset();
  });
  const auto result = wait_port_free({"127.0.0.1", port}, 60);
  releaser.join();
  EXPECT_TRUE(result.has_value()) << result.error().to_string();
}

TEST(WaitPortFree, RefusesAnAddressThatIsNoIp) {
  auto result = wait_port_free({"localhost", 1}, 0);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), platform::IoErrorKind::InvalidInput);
}

TEST(PortAcceptsConnection, OnlyWhereSomethingListens) {
  std::uint16_t closed_port = 0;
  {
    // Leaving this block closes the socket, so the same port number can be tried again with nobody
    // listening.
    const Listener listener = listen_on_loopback();
    closed_port = listener.port;
    EXPECT_TRUE(port_accepts_connection({"127.0.0.1", listener.port}));
  }
  EXPECT_FALSE(port_accepts_connection({"127.0.0.1", closed_port}));
  EXPECT_FALSE(port_accepts_connection({"not an address", closed_port}));
}

TEST(PickFreeLoopbackPort, HandsOutABindablePort) {
  const auto port = pick_free_loopback_port();
  ASSERT_TRUE(port.has_value());
  // Checked separately because binding to port 0 succeeds too, which would let a zero pass the
  // next check.
  EXPECT_NE(*port, 0);
  EXPECT_TRUE(wait_port_free({"127.0.0.1", *port}, 0).has_value());
}

TEST(FindPortOwners, NamesTheListeningProcess) {
  const Listener listener = listen_on_loopback();
  const auto owners = find_port_owners(listener.port);
  // Must stop the test on failure, since the lines below index the first owner.
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0].pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_FALSE(owners[0].image_name.empty());
}

}  // namespace
}  // namespace korvalen::desktop
