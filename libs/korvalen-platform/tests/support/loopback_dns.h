#pragma once

// A DNS server on 127.0.0.1 for the tests that run a real engine, on one port over UDP and over
// TCP (a query that an engine sends through a proxy node travels over TCP: the loopback nodes
// carry no UDP). It answers an A question for a name it was given with that name's address, any
// other A question with `fallback` (or, without one, "no such name"), and every other question
// with no record; it keeps every name it was asked, as the question spells it ("name.test.").
//
// Header-only, like loopback_server.h; plain POSIX sockets, one thread for UDP and the accepts,
// one per TCP connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvalen::platform::testing {

class LoopbackDns {
 public:
  // A name in lower case, without its final dot, and its IPv4 address.
  using Answers = std::map<std::string, std::string>;

  explicit LoopbackDns(Answers answers = {}, std::string fallback = {})
      : answers_(std::move(answers)), fallback_(std::move(fallback)) {
    // The UDP port first, then TCP on the same number; another port when that one is taken.
    for (int attempt = 0; attempt < 32 && tcp_ < 0; ++attempt) {
      close_sockets();
      udp_ = bound_socket(SOCK_DGRAM, 0);
      if (udp_ < 0) continue;
      tcp_ = bound_socket(SOCK_STREAM, port_);
      if (tcp_ >= 0 && ::listen(tcp_, 16) != 0) close_fd(tcp_);
    }
    if (tcp_ < 0) {
      close_sockets();
      throw std::runtime_error("loopback DNS: bind failed");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackDns() {
    stop_ = true;
    thread_.join();
    {
      const std::lock_guard lock(mutex_);
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& worker : workers_) worker.join();
    close_sockets();
  }
  LoopbackDns(const LoopbackDns&) = delete;
  LoopbackDns& operator=(const LoopbackDns&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> names() const {
    const std::lock_guard lock(mutex_);
    return names_;
  }
  bool was_asked_for(const std::string& name) const {
    for (const std::string& asked : names()) {
      if (asked == name + ".") return true;
    }
    return false;
  }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void close_sockets() {
    close_fd(udp_);
    close_fd(tcp_);
  }

  // A socket of `type` bound to 127.0.0.1:`port` (0: any free one, then kept in port_).
  int bound_socket(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ::close(fd);
      return -1;
    }
    port_ = ntohs(address.sin_port);
    return fd;
  }

  // The answer to one query, or nothing for bytes that hold no question.
  std::optional<std::string> answer(const unsigned char* query, std::size_t size) {
    if (size < 17) return std::nullopt;
    // The question: labels from byte 12 up to the empty one, then type and class.
    std::size_t at = 12;
    std::string name;
    while (at < size && query[at] != 0) {
      const std::size_t length = query[at];
      if (at + 1 + length > size) return std::nullopt;
      name.append(reinterpret_cast<const char*>(query) + at + 1, length).push_back('.');
      at += 1 + length;
    }
    const std::size_t question_end = at + 5;
    if (question_end > size) return std::nullopt;
    const bool type_a = query[at + 1] == 0 && query[at + 2] == 1;
    {
      const std::lock_guard lock(mutex_);
      names_.push_back(name);
    }
    std::string lower;
    for (const char c : name)
      lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (!lower.empty()) lower.pop_back();
    const auto found = answers_.find(lower);
    const std::string address = found != answers_.end() ? found->second : fallback_;
    in_addr ip{};
    const bool known = !address.empty() && ::inet_pton(AF_INET, address.c_str(), &ip) == 1;

    std::string reply(reinterpret_cast<const char*>(query), question_end);
    reply[2] = static_cast<char>(0x81);  // a response, recursion desired
    // Recursion available; "no such name" for a name nobody gave an address.
    reply[3] = static_cast<char>(known || !type_a ? 0x80 : 0x83);
    reply[5] = 1;  // one question
    reply[6] = 0;
    reply[7] = type_a && known ? 1 : 0;  // answers
    for (int i = 8; i < 12; ++i) reply[i] = 0;
    if (type_a && known) {
      const unsigned char record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      reply.append(reinterpret_cast<const char*>(record), sizeof record);
      reply.append(reinterpret_cast<const char*>(&ip.s_addr), 4);
    }
    return reply;
  }

  void serve_udp() {
    unsigned char query[1500];
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const ssize_t got =
        ::recvfrom(udp_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
    if (got <= 0) return;
    if (const auto reply = answer(query, static_cast<std::size_t>(got))) {
      ::sendto(udp_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from),
               from_size);
    }
  }

  // Queries on one TCP connection, each after its two-byte length, until it closes.
  void serve_tcp(int fd) {
    std::string buffer;
    char chunk[2048];
    while (true) {
      while (buffer.size() >= 2) {
        const std::size_t length =
            static_cast<unsigned char>(buffer[0]) << 8 | static_cast<unsigned char>(buffer[1]);
        if (buffer.size() < 2 + length) break;
        const auto reply =
            answer(reinterpret_cast<const unsigned char*>(buffer.data()) + 2, length);
        buffer.erase(0, 2 + length);
        if (!reply) continue;
        std::string framed;
        framed.push_back(static_cast<char>(reply->size() >> 8));
        framed.push_back(static_cast<char>(reply->size() & 0xFF));
        framed += *reply;
        if (::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(framed.size())) {
          return;
        }
      }
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
  }

  void accept_tcp() {
    const int fd = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const std::lock_guard lock(mutex_);
    open_.push_back(fd);
    workers_.emplace_back([this, fd] {
      serve_tcp(fd);
      const std::lock_guard done(mutex_);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
      std::erase(open_, fd);
    });
  }

  void serve() {
    while (!stop_) {
      pollfd ready[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      if (::poll(ready, 2, 50) <= 0) continue;
      if ((ready[0].revents & POLLIN) != 0) serve_udp();
      if ((ready[1].revents & POLLIN) != 0) accept_tcp();
    }
  }

  const Answers answers_;
  const std::string fallback_;
  int udp_ = -1;
  int tcp_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

}  // namespace korvalen::platform::testing
