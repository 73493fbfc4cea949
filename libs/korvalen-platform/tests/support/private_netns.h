#pragma once

// Moves the calling test process into a network namespace of its own, so that it can make links
// and routes without touching the machine's network. Call it first in a test body, before any
// thread starts: threads and children made afterwards share the namespace. Each test runs in a
// process of its own (ctest), so nothing outlives the test.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "korvalen/platform/unique_fd.h"

namespace korvalen::platform::testing {

// None on success; else why the namespace could not be made, for GTEST_SKIP.
inline std::optional<std::string> enter_private_network_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("cannot make a private network namespace: ") + std::strerror(errno);
  }
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  request.ifr_flags = IFF_UP;
  const bool up = socket >= 0 && ::ioctl(socket, SIOCSIFFLAGS, &request) == 0;
  if (socket >= 0) ::close(socket);
  if (!up) return std::string("cannot bring loopback up in the private namespace");
  return std::nullopt;
}

// Runs an iproute2 command line in the namespace; true on exit code 0.
inline bool ip(const std::string& arguments) {
  return std::system(("ip " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

// A TUN device named `name`, made in the namespace and held by the descriptor returned: while it
// is open the device has its carrier. Invalid when the device cannot be made.
inline UniqueFd open_tun_device(const char* name) {
  UniqueFd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (!tun.valid() || ::ioctl(tun.get(), TUNSETIFF, &request) != 0) return {};
  return tun;
}

}  // namespace korvalen::platform::testing
