#pragma once

// A display server's end of one client's connection, taken from the running server process
// (pidfd_getfd) and held by the test as well: once the server has gone, that connection stays
// open until the test lets it go, as when the end of a display server reaches its clients one
// after another. Meanwhile the test reads what the client sends on it.

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "korvalen/platform/process.h"
#include "korvalen/platform/unique_fd.h"
#include "webdriver_session.h"

namespace korvalen::desktop::testing {

class HeldDisplayConnection {
 public:
  // The end of the connection `client` made to the display server `server` (a child of the test,
  // so that the test may take its descriptors).
  HeldDisplayConnection(const platform::ChildProcess& server, pid_t client) {
    const std::filesystem::path descriptors = "/proc/" + std::to_string(server.pid()) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(descriptors, error)) {
      const int number = std::atoi(entry.path().filename().c_str());
      platform::UniqueFd taken(
          static_cast<int>(::syscall(SYS_pidfd_getfd, server.pidfd(), number, 0)));
      if (!taken.valid()) {
        refusal_ = "pidfd_getfd refused the display server's descriptors: " +
                   std::string(std::strerror(errno));
        continue;
      }
      ucred peer{};
      socklen_t size = sizeof peer;
      if (::getsockopt(taken.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
          peer.pid == client) {
        connection_ = std::move(taken);
        return;
      }
    }
    if (refusal_.empty()) refusal_ = "the display server holds no connection of the program";
  }

  bool held() const { return connection_.valid(); }
  // Why the connection could not be held.
  const std::string& refusal() const { return refusal_; }

  // Waits until the bytes `request` arrive from the client (as one request of its protocol
  // encodes it); false when the client closed first or the deadline passed.
  bool wait_for_request(std::string_view request) {
    const auto deadline = deadline_from_now();
    while (std::chrono::steady_clock::now() < deadline) {
      if (received_.find(request) != std::string::npos) return true;
      pollfd readable{connection_.get(), POLLIN, 0};
      if (::poll(&readable, 1, 100) <= 0) continue;
      char chunk[4096];
      // A descriptor the client sends with a request is closed at once.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 28)];
      iovec data{chunk, sizeof chunk};
      msghdr message{};
      message.msg_iov = &data;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t got = ::recvmsg(connection_.get(), &message, MSG_CMSG_CLOEXEC);
      if (got <= 0) return false;
      for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr;
           part = CMSG_NXTHDR(&message, part)) {
        if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int fd = -1;
          std::memcpy(&fd, CMSG_DATA(part) + i * sizeof(int), sizeof fd);
          ::close(fd);
        }
      }
      received_.append(chunk, static_cast<std::size_t>(got));
    }
    return false;
  }

  // The connection ends for the client too.
  void release() { connection_.reset(); }

  // The connection ends for the client and the server alike, as when the server drops the
  // client (or xkill does) while it goes on serving every other one.
  void cut() {
    (void)::shutdown(connection_.get(), SHUT_RDWR);
    release();
  }

 private:
  platform::UniqueFd connection_;
  std::string refusal_;
  std::string received_;
};

}  // namespace korvalen::desktop::testing
