/*
 * Accepts TCP and Unix stream connections and hands each served one to a caller's handler. A
 * start() first stops any earlier run, binds and listens on the caller's thread so that errors can
 * be returned, then leaves the accept loop to a thread of its own. That loop gives each connection
 * a detached thread; TCP peers must first pass the local-address check. stop() shuts the listening
 * socket down to end the loop and joins its thread before releasing the socket. The sockets share
 * one io_context that outlives the listeners.
 */
#include "listener.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

namespace korvalen::test_engine {

// Listener threads may call this at the same moment: C++ initialises a local static exactly once,
// even under concurrent first calls.
asio::io_context& socket_context() {
  // Never destroyed: detached connection threads may still hold sockets at exit.
  static auto* context = new asio::io_context();
  return *context;
}

bool is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  }
  return v6.is_loopback();
}

Result<HostPort, std::string> split_host_port(const std::string& text) {
  // The last colon separates the port, so "[::1]:9090" gives "[::1]" and "9090"; the brackets are
  // then stripped. ":9090" gives an empty host, which Listener::start() takes as every address.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return unexpected("missing port in address " + text);
  HostPort result;
  result.host = text.substr(0, colon);
  if (result.host.size() >= 2 && result.host.front() == '[' && result.host.back() == ']') {
    result.host = result.host.substr(1, result.host.size() - 2);
  }
  const std::string port = text.substr(colon + 1);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is no digit, hence the check that it reached the
  // end: "80a" fails there, "70000" fails the range check, and a number too big for unsigned sets
  // the error. Port 0 passes.
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535) {
    return unexpected("invalid port " + port);
  }
  result.port = static_cast<std::uint16_t>(value);
  return result;
}

namespace {

std::string shown_address(const tcp::endpoint& endpoint) {
  const std::string host = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

// Works on the host as configured, which may be a name or empty, so a colon is what marks IPv6:
// "::" and 9090 give "[::]:9090". The port is an int because an out-of-range one must still appear
// in the error text.
std::string requested_address(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Go's words for a system error: the C library's, starting lower case.
std::string go_error_text(const boost::system::error_code& error) {
  std::string text = error.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// Tries an address literal, then the fixed answer for "localhost", and only then the system
// resolver, of whose results the first is used. No result at all gives nullopt.
std::optional<asio::ip::address> resolve_host(const std::string& host) {
  boost::system::error_code error;
  const asio::ip::address literal = asio::ip::make_address(host, error);
  if (!error) return literal;
  if (host == "localhost") return asio::ip::address_v4::loopback();
  addrinfo hints{};
  // Without a socket type getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  asio::ip::address address;
  if (found->ai_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    // The sockaddr holds the address in network byte order, while address_v4 takes a host-order
    // integer.
    address = asio::ip::address_v4(ntohl(v4->sin_addr.s_addr));
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
    asio::ip::address_v6::bytes_type bytes;
    std::copy(std::begin(v6->sin6_addr.s6_addr), std::end(v6->sin6_addr.s6_addr), bytes.begin());
    address = asio::ip::address_v6(bytes);
  }
  ::freeaddrinfo(found);
  return address;
}

// The machine's own addresses: peers there are this machine's programs.
bool is_own_address(const asio::ip::address& peer) {
  ifaddrs* list = nullptr;
  // When the interfaces can't be listed the peer counts as foreign, so its connection is refused.
  if (::getifaddrs(&list) != 0) return false;
  bool own = false;
  for (const ifaddrs* entry = list; entry != nullptr && !own; entry = entry->ifa_next) {
    // An interface without an address is listed with a null pointer here.
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET && peer.is_v4()) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      own = asio::ip::address_v4(ntohl(v4->sin_addr.s_addr)) == peer.to_v4();
    } else if (entry->ifa_addr->sa_family == AF_INET6 && peer.is_v6()) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(v6->sin6_addr.s6_addr), std::end(v6->sin6_addr.s6_addr), bytes.begin());
      own = asio::ip::address_v6(bytes) == peer.to_v6();
    }
  }
  ::freeifaddrs(list);
  return own;
}

void serve_on_own_thread(const Listener::Handler& handler, tcp::socket socket) {
  // The thread is detached and may outlive the listener, so it owns a copy of the handler and the
  // socket itself. The lambda is mutable because the socket is moved out of it again.
  std::thread([handler, connection = std::move(socket)]() mutable {
    // One broken connection must not take the engine down with it.
    try {
      handler(std::move(connection));
    } catch (const std::exception&) {
    }
  }).detach();
}

bool is_local_peer(const tcp::socket& socket) {
  boost::system::error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  // A peer that has already gone has no remote endpoint; it is treated as not local and dropped.
  if (error) return false;
  asio::ip::address address = peer.address();
  // A socket bound to both families reports an IPv4 peer as ::ffff:a.b.c.d. Unpacked, it can match
  // the IPv4 entries of the interface list.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return is_loopback(address) || is_own_address(address);
}

}  // namespace

Result<void, std::string> Listener::start(const std::string& host, int port, Handler handler) {
  stop();
  const std::string requested = requested_address(host, port);
  if (port < 0 || port > 65535) {
    return unexpected("listen tcp " + requested + ": address " + std::to_string(port) +
                      ": invalid port");
  }
  // One IPv6 socket with v6_only switched off below serves both families.
  const bool everywhere = host.empty() || host == "::";
  const std::optional<asio::ip::address> resolved =
      everywhere ? std::optional<asio::ip::address>(asio::ip::address_v6::any())
                 : resolve_host(host);
  if (!resolved) {
    return unexpected("listen tcp " + requested + ": lookup " + host + ": no such host");
  }
  tcp::endpoint wanted(*resolved, static_cast<std::uint16_t>(port));
  auto acceptor = std::make_unique<tcp::acceptor>(socket_context());
  boost::system::error_code error;
  acceptor->open(wanted.protocol(), error);
  if (error && everywhere) {
    // No IPv6 on this machine: every IPv4 address then.
    wanted = tcp::endpoint(asio::ip::address_v4::any(), static_cast<std::uint16_t>(port));
    error.clear();
    acceptor->open(wanted.protocol(), error);
  } else if (!error && everywhere) {
    acceptor->set_option(asio::ip::v6_only(false), error);
  }
  // Lets a restarted engine bind its port again while old connections linger in TIME_WAIT. Each
  // step runs only while no error is set, so the first failure is the one reported.
  if (!error) acceptor->set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor->bind(wanted, error);
  if (error) return unexpected("listen tcp " + requested + ": bind: " + go_error_text(error));
  acceptor->listen(asio::socket_base::max_listen_connections, error);
  if (error) return unexpected("listen tcp " + requested + ": listen: " + go_error_text(error));
  // Read back from the socket because port 0 lets the system choose, and port() and address() must
  // tell the real one.
  const tcp::endpoint bound = acceptor->local_endpoint();
  port_ = bound.port();
  address_ = shown_address(bound);
  host_ = host;
  // Set only once listening has worked, so a failed start leaves running() false. The thread
  // borrows the raw pointer, which stays valid because stop() joins before it resets.
  acceptor_ = std::move(acceptor);
  thread_ = std::thread([acceptor = acceptor_.get(), handler = std::move(handler)] {
    for (;;) {
      tcp::socket socket(socket_context());
      boost::system::error_code accept_error;
      acceptor->accept(socket, accept_error);
      // The client gave up before it was accepted; the listener itself is still fine.
      if (accept_error == asio::error::connection_aborted) continue;
      if (accept_error) return;              // stop() shut the acceptor down
      if (!is_local_peer(socket)) continue;  // closed as `socket` goes
      serve_on_own_thread(handler, std::move(socket));
    }
  });
  return {};
}

void Listener::stop() {
  if (acceptor_ == nullptr) return;
  // shutdown() wakes the accept() blocked in the listener thread.
  ::shutdown(acceptor_->native_handle(), SHUT_RDWR);
  thread_.join();
  acceptor_.reset();
}

Result<void, std::string> UnixListener::start(const std::string& path, Listener::Handler handler) {
  stop();
  const auto failed = [&](const char* step, int code) -> Result<void, std::string> {
    return unexpected("listen unix " + path + ": " + step + ": " +
                      go_error_text(boost::system::error_code(code, boost::system::system_category())));
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that the zeroed struct supplies.
  if (path.empty() || path.size() >= sizeof address.sun_path) return failed("bind", EINVAL);
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed("socket", errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, because close() may overwrite errno. The path stays, since whatever occupies it
    // was not made here.
    const int code = errno;
    ::close(fd);
    return failed("bind", code);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    // Here bind() has already created the socket file, so it is removed along with the descriptor.
    const int code = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return failed("listen", code);
  }
  fd_ = fd;
  path_ = path;
  thread_ = std::thread([fd, handler = std::move(handler)] {
    for (;;) {
      const int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
      if (accepted < 0) return;  // stop() shut the socket down
      tcp::socket socket(socket_context());
      boost::system::error_code assign_error;
      // The stream code only reads and writes, which a Unix stream socket does alike.
      socket.assign(tcp::v4(), accepted, assign_error);
      // Until assign() succeeds the descriptor has no owner and must be closed by hand.
      if (assign_error) {
        ::close(accepted);
        continue;
      }
      serve_on_own_thread(handler, std::move(socket));
    }
  });
  return {};
}

void UnixListener::stop() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  // Joined before the close: a descriptor number freed earlier could be reused while the thread
  // still accepts on it.
  thread_.join();
  ::close(fd_);
  ::unlink(path_.c_str());
  fd_ = -1;
}

}  // namespace korvalen::test_engine
