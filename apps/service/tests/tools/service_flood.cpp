// korvalen-service-flood: the load the service's tests put on it, run as a process of its own so
// that it can run as another user (setpriv) and, for the service socket, from the path the
// service serves. Each mode prints one JSON object on standard output when it ends.
//
//   hold-tcp PORT COUNT     keep COUNT connections to 127.0.0.1:PORT open without sending a
//   hold-unix PATH COUNT    byte, opening a new one whenever one ends; prints "holding" once all
//                           COUNT were open at least once, the summary at SIGTERM or SIGINT
//   probe-tcp PORT SECRET COUNT   COUNT authenticated GET /version, one after the other
//   probe-unix PATH COUNT         COUNT "status" requests, one after the other
//   slow-body PORT SECRET INTERVAL_MS LENGTH
//                           an authenticated PUT /proxies/GLOBAL whose LENGTH-byte body goes
//                           out one byte every INTERVAL_MS, until the proxy answers or closes
//   idle-tcp PORT           one connection that sends nothing, until the proxy answers or closes
//   request-unix PATH LINE  one request line as the desktop sends it; prints the reply line
//
// A probe gives each request 15 s, as the desktop gives the service, and reports the answers,
// their latencies (p50 and max, in ms) and every kind of failure with its count.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kRequestLimit = 15s;

volatile sig_atomic_t g_stop = 0;
void request_stop(int) { g_stop = 1; }

struct Target {
  sockaddr_storage address{};
  socklen_t length = 0;
};

Target tcp_target(const std::string& port) {
  Target target;
  auto& v4 = reinterpret_cast<sockaddr_in&>(target.address);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(static_cast<std::uint16_t>(std::stoul(port)));
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.length = sizeof v4;
  return target;
}

Target unix_target(const std::string& path) {
  Target target;
  auto& un = reinterpret_cast<sockaddr_un&>(target.address);
  un.sun_family = AF_UNIX;
  std::strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
  target.length = sizeof un;
  return target;
}

// A non-blocking socket whose connect is under way (or done); -1 with errno on failure.
int start_connect(const Target& target) {
  const int fd = ::socket(target.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target.address), target.length) == 0 ||
      errno == EINPROGRESS) {
    return fd;
  }
  const int error = errno;
  ::close(fd);
  errno = error;
  return -1;
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Waits for `events` on `fd` until `deadline`: false when the deadline passed first.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, milliseconds_until(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;
  }
}

// A connected socket within `deadline`, or -1 with errno (ETIMEDOUT when it passed).
int connect_within(const Target& target, Clock::time_point deadline) {
  for (;;) {
    const int fd = start_connect(target);
    // A Unix listener with a full queue refuses at once: try again until the deadline.
    if (fd < 0 && errno == EAGAIN && Clock::now() < deadline) {
      ::usleep(2000);
      continue;
    }
    if (fd < 0) return -1;
    if (!wait_for(fd, POLLOUT, deadline)) {
      ::close(fd);
      errno = ETIMEDOUT;
      return -1;
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error == 0) return fd;
    ::close(fd);
    errno = error;
    return -1;
  }
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      wait_for(fd, POLLOUT, Clock::now() + 1s);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// What one request ended with: the bytes received, and the error that ended it (0: the peer
// closed, or the wanted line arrived; ETIMEDOUT: the deadline passed).
struct Received {
  std::string bytes;
  int error = 0;
};

Received receive(int fd, Clock::time_point deadline, bool until_line_feed) {
  Received received;
  char buffer[4096];
  for (;;) {
    if (until_line_feed && received.bytes.find('\n') != std::string::npos) return received;
    if (!wait_for(fd, POLLIN, deadline)) {
      received.error = ETIMEDOUT;
      return received;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      received.bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return received;
    } else if (errno != EINTR && errno != EAGAIN) {
      received.error = errno;
      return received;
    }
  }
}

std::string first_line(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

// The answers and failures of a run of requests.
class Tally {
 public:
  void answered(std::chrono::milliseconds latency) {
    ++answers_;
    latencies_.push_back(latency.count());
  }
  void failed(const std::string& why) { ++errors_[why]; }

  nlohmann::json summary() {
    std::sort(latencies_.begin(), latencies_.end());
    nlohmann::json out = {{"answers", answers_}, {"errors", errors_}};
    out["p50_ms"] = latencies_.empty() ? 0 : latencies_[latencies_.size() / 2];
    out["max_ms"] = latencies_.empty() ? 0 : latencies_.back();
    return out;
  }

 private:
  int answers_ = 0;
  std::vector<std::int64_t> latencies_;
  std::map<std::string, int> errors_;
};

std::string error_text(int error) {
  if (error == ETIMEDOUT) return "no answer within 15 s";
  return std::strerror(error);
}

// One request of a probe: the answer when it is `ok`, else why not.
void probe_once(const Target& target, const std::string& request, bool line_protocol,
                const std::string& ok_prefix, Tally& tally) {
  const auto begun = Clock::now();
  const auto deadline = begun + kRequestLimit;
  const int fd = connect_within(target, deadline);
  if (fd < 0) {
    tally.failed("connect: " + error_text(errno));
    return;
  }
  Received received;
  if (!send_all(fd, request)) {
    received.error = errno;
  } else {
    received = receive(fd, deadline, line_protocol);
  }
  if (line_protocol && received.error == 0) send_all(fd, "\n");
  ::close(fd);
  const std::string line = first_line(received.bytes);
  if (received.error == 0 && line.starts_with(ok_prefix)) {
    tally.answered(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun));
  } else if (!line.empty()) {
    tally.failed(line);
  } else {
    tally.failed(error_text(received.error == 0 ? ECONNRESET : received.error));
  }
}

int probe(const Target& target, const std::string& request, bool line_protocol,
          const std::string& ok_prefix, int count) {
  Tally tally;
  for (int i = 0; i < count && !g_stop; ++i) probe_once(target, request, line_protocol, ok_prefix, tally);
  std::cout << tally.summary().dump() << std::endl;
  return 0;
}

// Keeps `count` idle connections open, replacing each one that ends.
int hold(const Target& target, int count) {
  std::vector<pollfd> held(static_cast<std::size_t>(count), pollfd{-1, 0, 0});
  std::vector<bool> connected(held.size(), false);
  long opened = 0;
  long failed = 0;
  std::map<std::string, long> ended;  // by the first line the server sent, or "closed"
  std::size_t ever_connected = 0;
  bool announced = false;
  char buffer[4096];
  while (!g_stop) {
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (held[i].fd >= 0) continue;
      held[i].fd = start_connect(target);
      held[i].events = POLLOUT;
      if (held[i].fd < 0) ++failed;
    }
    if (::poll(held.data(), held.size(), 20) < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < held.size(); ++i) {
      pollfd& entry = held[i];
      if (entry.fd < 0 || entry.revents == 0) continue;
      if (entry.events == POLLOUT) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error == 0) {
          ++opened;
          entry.events = POLLIN;
          if (!connected[i]) {
            connected[i] = true;
            ++ever_connected;
          }
          continue;
        }
        ++failed;
      } else {
        const ssize_t n = ::recv(entry.fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        ++ended[n > 0 ? first_line(std::string(buffer, static_cast<std::size_t>(n)))
                      : (n == 0 ? "closed" : std::strerror(errno))];
      }
      ::close(entry.fd);
      entry.fd = -1;
    }
    if (!announced && ever_connected == held.size()) {
      std::cout << "holding" << std::endl;
      announced = true;
    }
  }
  for (const pollfd& entry : held) {
    if (entry.fd >= 0) ::close(entry.fd);
  }
  std::cout << nlohmann::json{{"opened", opened}, {"failed", failed}, {"ended", ended}}.dump()
            << std::endl;
  return 0;
}

// Sends `head`, then `body` one byte every `interval`, until the proxy answers or closes; prints
// its answer's status line and message and when it came.
int trickle(const Target& target, const std::string& head, const std::string& body,
            std::chrono::milliseconds interval) {
  const auto begun = Clock::now();
  const int fd = connect_within(target, begun + kRequestLimit);
  if (fd < 0) {
    std::cout << nlohmann::json{{"error", std::strerror(errno)}}.dump() << std::endl;
    return 1;
  }
  send_all(fd, head);
  std::size_t sent = 0;
  Received received;
  while (!g_stop) {
    // Whatever the proxy says ends the trickle.
    if (wait_for(fd, POLLIN, Clock::now() + interval)) {
      received = receive(fd, Clock::now() + kRequestLimit, false);
      break;
    }
    if (sent < body.size() && !send_all(fd, body.substr(sent++, 1))) break;
  }
  ::close(fd);
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun);
  const std::size_t body_at = received.bytes.find("\r\n\r\n");
  std::cout << nlohmann::json{{"status", first_line(received.bytes)},
                              {"message", body_at == std::string::npos
                                              ? ""
                                              : received.bytes.substr(body_at + 4)},
                              {"after_ms", after.count()},
                              {"bytes_sent", sent}}
                   .dump()
            << std::endl;
  return 0;
}

int slow_body(const Target& target, const std::string& secret, int interval_ms, int length) {
  const std::string body =
      "{\"name\":\"" + std::string(static_cast<std::size_t>(std::max(length - 11, 0)), 'x') + "\"}";
  return trickle(target,
                 "PUT /proxies/GLOBAL HTTP/1.1\r\nAuthorization: Bearer " + secret +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
                 body, std::chrono::milliseconds(interval_ms));
}

int request_unix(const Target& target, const std::string& line) {
  const auto deadline = Clock::now() + kRequestLimit;
  const int fd = connect_within(target, deadline);
  if (fd < 0) {
    std::cout << nlohmann::json{{"error", std::strerror(errno)}}.dump() << std::endl;
    return 1;
  }
  const Received received = send_all(fd, line + "\n") ? receive(fd, deadline, true) : Received{};
  send_all(fd, "\n");
  ::close(fd);
  std::cout << first_line(received.bytes) << std::endl;
  return 0;
}

int usage() {
  std::cerr << "usage: korvalen-service-flood hold-tcp PORT COUNT | hold-unix PATH COUNT |\n"
               "  probe-tcp PORT SECRET COUNT | probe-unix PATH COUNT |\n"
               "  slow-body PORT SECRET INTERVAL_MS LENGTH | idle-tcp PORT | request-unix PATH LINE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction stop {};
  stop.sa_handler = request_stop;
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 3 && args[0] == "hold-tcp") return hold(tcp_target(args[1]), std::stoi(args[2]));
    if (args.size() == 3 && args[0] == "hold-unix") return hold(unix_target(args[1]), std::stoi(args[2]));
    if (args.size() == 4 && args[0] == "probe-tcp") {
      return probe(tcp_target(args[1]),
                   "GET /version HTTP/1.1\r\nAuthorization: Bearer " + args[2] + "\r\n\r\n", false,
                   "HTTP/1.1 200", std::stoi(args[3]));
    }
    if (args.size() == 3 && args[0] == "probe-unix") {
      return probe(unix_target(args[1]), "{\"cmd\":\"status\"}\n", true, "{\"ok\":true",
                   std::stoi(args[2]));
    }
    if (args.size() == 3 && args[0] == "request-unix") return request_unix(unix_target(args[1]), args[2]);
    if (args.size() == 2 && args[0] == "idle-tcp") return trickle(tcp_target(args[1]), "", "", 1s);
    if (args.size() == 5 && args[0] == "slow-body") {
      return slow_body(tcp_target(args[1]), args[2], std::stoi(args[3]), std::stoi(args[4]));
    }
  } catch (const std::exception&) {
  }
  return usage();
}
