#pragma once

// A proxy node on 127.0.0.1 for the tests that run a real engine: the engine's outbound of type
// "http" (CONNECT) or "socks5" (no authentication) points here. It records every destination it
// is asked for, as the engine sent it (a name stays a name), and then:
// - a destination on loopback (127.0.0.0/8, localhost) is relayed to for real;
// - any other destination is answered by the node itself, as that site would answer: an HTTP
//   request on the tunnel gets "204 No Content" for /generate_204 (the engines' delay probe) and
//   "200 OK" with the body "node <name> answered for <host>" otherwise, so a test can tell which
//   node a request went through without any traffic leaving the machine.
// A stalling node accepts connections and never answers; a node made with Mode::Refuse closes
// every connection at once.
//
// Header-only, like loopback_server.h; plain POSIX sockets, one thread per connection.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvalen::platform::testing {

class LoopbackProxy {
 public:
  enum class Mode { Serve, Stall, Refuse };

  explicit LoopbackProxy(std::string name = "node", Mode mode = Mode::Serve)
      : name_(std::move(name)), mode_(mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("loopback proxy: socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ::close(listener_);
      throw std::runtime_error("loopback proxy: bind");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  ~LoopbackProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      const std::lock_guard lock(mutex_);
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& worker : workers_) worker.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  const std::string& name() const { return name_; }

  // Every destination asked for so far ("host:port"), in arrival order.
  std::vector<std::string> destinations() const {
    const std::lock_guard lock(mutex_);
    return destinations_;
  }
  bool was_asked_for(const std::string& host) const {
    for (const std::string& destination : destinations()) {
      if (destination.rfind(host + ":", 0) == 0) return true;
    }
    return false;
  }
  std::size_t connections() const { return connections_.load(); }

 private:
  static bool read_exact(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(data);
    while (size > 0) {
      const ssize_t got = ::recv(fd, bytes, size, 0);
      if (got <= 0) return false;
      bytes += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }
  static bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  // One HTTP head (up to the blank line), at most 64 KiB; what followed it stays in `rest`.
  static std::optional<std::string> read_head(int fd, std::string& rest) {
    std::string buffer = std::move(rest);
    rest.clear();
    char chunk[4096];
    while (buffer.find("\r\n\r\n") == std::string::npos) {
      if (buffer.size() > 65536) return std::nullopt;
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    const std::size_t end = buffer.find("\r\n\r\n") + 4;
    rest = buffer.substr(end);
    return buffer.substr(0, end);
  }

  static bool is_loopback(const std::string& host) {
    if (host == "localhost") return true;
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) == 1) {
      return (ntohl(address.s_addr) >> 24) == 127;
    }
    return host == "::1";
  }

  static int connect_loopback(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string numeric = host == "localhost" ? "127.0.0.1" : host;
    if (::getaddrinfo(numeric.c_str(), port.c_str(), &hints, &found) != 0) return -1;
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
      ::close(fd);
      ::freeaddrinfo(found);
      return -1;
    }
    ::freeaddrinfo(found);
    return fd;
  }

  static void relay(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char chunk[16384];
    while (::poll(fds, 2, 30000) > 0) {
      for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t got = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
        if (got <= 0) return;
        if (!write_all(fds[1 - i].fd, std::string_view(chunk, static_cast<std::size_t>(got)))) {
          return;
        }
      }
    }
  }

  // Plays the site `host` on the tunnel: answers each HTTP request on it until it closes.
  void answer_as_site(int fd, const std::string& host, std::string rest) const {
    while (const auto head = read_head(fd, rest)) {
      const std::size_t space = head->find(' ');
      const std::string target = head->substr(space + 1, head->find(' ', space + 1) - space - 1);
      std::string response;
      if (target.find("generate_204") != std::string::npos) {
        // Both engines count a probe measured at 0 ms as failed, and on loopback a whole probe
        // can take less than a millisecond: the played site takes a little time, as a real one
        // always does.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        response = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
      } else {
        const std::string body = "node " + name_ + " answered for " + host;
        response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body;
      }
      if (!write_all(fd, response)) return;
    }
  }

  void tunnel(int fd, const std::string& host, const std::string& port, std::string rest) {
    {
      const std::lock_guard lock(mutex_);
      destinations_.push_back(host + ":" + port);
    }
    if (!is_loopback(host)) {
      answer_as_site(fd, host, std::move(rest));
      return;
    }
    const int target = connect_loopback(host, port);
    if (target < 0) return;
    if (write_all(target, rest)) relay(fd, target);
    ::close(target);
  }

  void serve_http(int fd, std::string first) {
    std::string rest = std::move(first);
    const auto head = read_head(fd, rest);
    if (!head) return;
    const std::size_t space = head->find(' ');
    const std::string method = head->substr(0, space);
    const std::string target = head->substr(space + 1, head->find(' ', space + 1) - space - 1);
    if (method == "CONNECT") {
      const std::size_t colon = target.rfind(':');
      std::string host = target.substr(0, colon);
      if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
      if (!write_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
      tunnel(fd, host, target.substr(colon + 1), std::move(rest));
      return;
    }
    // An absolute-form request ("GET http://host/path HTTP/1.1"): played as the site.
    const std::size_t scheme = target.find("://");
    const std::string authority =
        scheme == std::string::npos ? "" : target.substr(scheme + 3, target.find('/', scheme + 3) -
                                                                         scheme - 3);
    {
      const std::lock_guard lock(mutex_);
      destinations_.push_back(authority);
    }
    answer_as_site(fd, authority.substr(0, authority.rfind(':')), *head + rest);
  }

  void serve_socks5(int fd) {
    unsigned char greeting[2];
    if (!read_exact(fd, greeting + 1, 1)) return;
    std::vector<unsigned char> methods(greeting[1]);
    if (!methods.empty() && !read_exact(fd, methods.data(), methods.size())) return;
    if (!write_all(fd, std::string("\x05\x00", 2))) return;
    unsigned char request[4];
    if (!read_exact(fd, request, 4) || request[1] != 1) return;
    std::string host;
    if (request[3] == 1) {
      unsigned char ip[4];
      if (!read_exact(fd, ip, 4)) return;
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, ip, text, sizeof text);
      host = text;
    } else if (request[3] == 3) {
      unsigned char length = 0;
      if (!read_exact(fd, &length, 1)) return;
      host.resize(length);
      if (!read_exact(fd, host.data(), length)) return;
    } else if (request[3] == 4) {
      unsigned char ip[16];
      if (!read_exact(fd, ip, 16)) return;
      char text[INET6_ADDRSTRLEN];
      ::inet_ntop(AF_INET6, ip, text, sizeof text);
      host = text;
    } else {
      return;
    }
    unsigned char port[2];
    if (!read_exact(fd, port, 2)) return;
    if (!write_all(fd, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10))) return;
    tunnel(fd, host, std::to_string(port[0] << 8 | port[1]), {});
  }

  void serve(int fd) {
    ++connections_;
    if (mode_ == Mode::Stall) {
      char sink[1024];
      while (!stopping_ && ::recv(fd, sink, sizeof sink, 0) > 0) {
      }
      return;
    }
    if (mode_ == Mode::Refuse) return;
    char first = 0;
    if (::recv(fd, &first, 1, 0) != 1) return;
    if (first == 0x05) {
      serve_socks5(fd);
    } else {
      serve_http(fd, std::string(1, first));
    }
  }

  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      const std::lock_guard lock(mutex_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] {
        serve(fd);
        const std::lock_guard done(mutex_);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        std::erase(open_, fd);
      });
    }
  }

  const std::string name_;
  const Mode mode_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> destinations_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace korvalen::platform::testing
