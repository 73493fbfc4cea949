#pragma once

// A TCP port for a server that a test has started later (an engine, the program's mixed port).
//
// A port the kernel hands out for port 0 lies in its range for ephemeral ports, which every
// outgoing connection on the machine draws its local port from: once the test has let the port
// go, another test's connection (or its TIME_WAIT for a minute after) may hold it when the server
// binds it, and the bind fails. A port below that range is never taken that way. Tests running in
// parallel in other processes pick from the same ports, so each port is reserved through a lock
// file that this process holds until it ends; a port is also given at most once per process.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>

namespace korvalen::platform::testing {

namespace test_ports_detail {

// Whether nothing on any address holds `port`: a dual-stack wildcard bind without SO_REUSEADDR
// fails on any listener, connection or TIME_WAIT there.
inline bool port_is_unused(std::uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
    ::close(fd);
    return bound;
  }
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // no IPv6 here
  if (fd < 0) return false;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(port);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
  ::close(fd);
  return bound;
}

}  // namespace test_ports_detail

// A port below the ephemeral range that no other test process holds and nothing uses now; none
// when the ephemeral range leaves too few ports below it (the caller then takes one from the
// kernel).
inline std::optional<std::uint16_t> reserve_test_port() {
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  unsigned ephemeral_low = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  if (ephemeral_low < 4096 || ephemeral_low > 65536) return std::nullopt;
  // The upper half of the ports below the ephemeral range; well-known ones stay clear.
  const unsigned first = ephemeral_low / 2;
  const unsigned count = ephemeral_low - first;

  const std::filesystem::path locks = std::filesystem::temp_directory_path() / "korvalen-test-ports";
  if (::mkdir(locks.c_str(), 01777) == 0) ::chmod(locks.c_str(), 01777);  // shared by every user

  static std::mt19937 random{std::random_device{}()};
  const unsigned start = std::uniform_int_distribution<unsigned>(0, count - 1)(random);
  for (unsigned step = 0; step < count; ++step) {
    const auto port = static_cast<std::uint16_t>(first + (start + step) % count);
    // flock() locks belong to the open file: a port this process reserved before is refused
    // here too. The descriptor stays open on purpose, and the lock with it.
    const int held =
        ::open((locks / std::to_string(port)).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (held < 0) return std::nullopt;
    if (::flock(held, LOCK_EX | LOCK_NB) != 0 || !test_ports_detail::port_is_unused(port)) {
      ::close(held);
      continue;
    }
    return port;
  }
  return std::nullopt;
}

}  // namespace korvalen::platform::testing
