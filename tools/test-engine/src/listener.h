#pragma once

// A TCP listener whose connections are each served on their own thread with blocking I/O: the
// test engine serves a handful of clients, and plain threads keep the per-protocol code
// straight. It binds the address a configuration names, as the engine would (so that a
// configuration that opens the controller or the proxy to the LAN shows it), but serves only
// peers on this machine: loopback, or one of the machine's own addresses. Anybody else's
// connection is closed at once, so that no test run ever lends the network a proxy.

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

  // Binds `host`:`port` and starts accepting. "" and "::" mean every address of both families,
  // "0.0.0.0" every IPv4 one, "localhost" the loopback address, a name its first address. The
  // error is Go's text, as "listen tcp 127.0.0.1:7890: bind: address already in use".
  Result<void, std::string> start(const std::string& host, int port, Handler handler);
  // Stops accepting; connections already accepted go on.
  void stop();
  bool running() const { return acceptor_ != nullptr; }
  std::uint16_t port() const { return port_; }
  // The bound address as the engines print it: "127.0.0.1:7890", "[::]:9090".
  std::string address() const { return address_; }
  // The host it was asked to bind, as written.
  const std::string& host() const { return host_; }

 private:
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::string address_;
  std::string host_;
};

// A Unix stream socket listener, mihomo's `external-controller-unix`: each connection is handed
// to the handler as a stream socket like a TCP one (only read and write are used on it). Anyone
// who can open the path may connect; the directory it lives in decides who that is.
class UnixListener {
 public:
  UnixListener() = default;
  ~UnixListener() { stop(); }
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Binds `path`; the error is Go's text, as "listen unix /run/x.sock: bind: address already in
  // use". An existing file at the path is left alone.
  Result<void, std::string> start(const std::string& path, Listener::Handler handler);
  // Stops accepting and removes the socket file; connections already accepted go on.
  void stop();
  bool running() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::string path_;
};

}  // namespace korvalen::test_engine
