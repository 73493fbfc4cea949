#include "listener.h"

#include <sys/socket.h>

#include <charconv>

namespace korvalen::test_engine {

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
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535) {
    return unexpected("invalid port " + port);
  }
  result.port = static_cast<std::uint16_t>(value);
  return result;
}

namespace {

asio::ip::address loopback_for(const std::string& host) {
  boost::system::error_code error;
  const asio::ip::address address = asio::ip::make_address(host, error);
  if (!error && is_loopback(address)) return address;
  return asio::ip::address_v4::loopback();
}

std::string shown_address(const tcp::endpoint& endpoint) {
  const std::string host = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

}  // namespace

Result<void, std::string> Listener::start(const std::string& host, std::uint16_t port,
                                          Handler handler) {
  stop();
  const tcp::endpoint wanted(loopback_for(host), port);
  auto acceptor = std::make_unique<tcp::acceptor>(socket_context());
  boost::system::error_code error;
  acceptor->open(wanted.protocol(), error);
  if (!error) acceptor->set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor->bind(wanted, error);
  if (error) {
    return unexpected("listen tcp " + shown_address(wanted) + ": bind: " + error.message());
  }
  acceptor->listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    return unexpected("listen tcp " + shown_address(wanted) + ": listen: " + error.message());
  }
  const tcp::endpoint bound = acceptor->local_endpoint();
  port_ = bound.port();
  address_ = shown_address(bound);
  acceptor_ = std::move(acceptor);
  thread_ = std::thread([acceptor = acceptor_.get(), handler = std::move(handler)] {
    for (;;) {
      tcp::socket socket(socket_context());
      boost::system::error_code accept_error;
      acceptor->accept(socket, accept_error);
      if (accept_error == asio::error::connection_aborted) continue;
      if (accept_error) return;  // stop() shut the acceptor down
      std::thread([handler, connection = std::move(socket)]() mutable {
        // One broken connection must not take the engine down with it.
        try {
          handler(std::move(connection));
        } catch (const std::exception&) {
        }
      }).detach();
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

}  // namespace korvalen::test_engine
