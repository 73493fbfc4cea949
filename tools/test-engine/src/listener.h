#pragma once

// A TCP listener on loopback whose connections are each served on their own thread with
// blocking I/O: the test engine serves a handful of clients, and plain threads keep the
// per-protocol code straight. The test engine never listens beyond loopback: any other address
// in a configuration is served on 127.0.0.1 instead.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "korvalen/base/result.h"

namespace korvalen::test_engine {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The io_context that owns every socket; sockets are only used synchronously, so it never runs.
// It lives until the process ends, as do the connection threads that use it.
asio::io_context& socket_context();

// True for 127.0.0.0/8 and ::1 (an IPv4-mapped loopback address too).
bool is_loopback(const asio::ip::address& address);

// "host:port", "[v6]:port" or ":port" split; the port must be a number up to 65535.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
Result<HostPort, std::string> split_host_port(const std::string& text);

class Listener {
 public:
  using Handler = std::function<void(tcp::socket)>;

  Listener() = default;
  ~Listener() { stop(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds `host`:`port` (a non-loopback host means 127.0.0.1) and starts accepting. The error is
  // the system's text, as "listen tcp 127.0.0.1:7890: bind: Address already in use".
  Result<void, std::string> start(const std::string& host, std::uint16_t port, Handler handler);
  // Stops accepting; connections already accepted go on.
  void stop();
  bool running() const { return acceptor_ != nullptr; }
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:7890" as the engines print it.
  std::string address() const { return address_; }

 private:
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::string address_;
};

}  // namespace korvalen::test_engine
