#include "engine/core_readiness.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <string_view>
#include <utility>

#include "engine/core_mode.h"
#include "engine/ports.h"
#include "engine/readiness_probe.h"
#include "korvalen/platform/process_inspect.h"
#include "korvalen/platform/unique_fd.h"
#include "korvalen/text/bilingual.h"

namespace korvalen::desktop {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kMixedConnectTimeout = 250ms;
constexpr auto kStreamOpenTimeout = 800ms;
// mihomo writes the warning before it hangs up on the request, so once the request ended the
// line is a hand-over between two of its threads away.
constexpr auto kWarningWait = 50ms;
constexpr auto kSocksExchangeTimeout = 250ms;
constexpr std::size_t kLogMessageLimit = 1024 * 1024;
// mihomo's warning for a connection without a destination, written by its tunnel only.
constexpr std::string_view kTunnelWarning = "[Metadata] not valid";
// SOCKS5: no authentication offered, then CONNECT to a host name of length 0, port 0.
constexpr std::string_view kEmptyHostRequest{"\x05\x01\x00\x05\x01\x00\x03\x00\x00\x00", 10};

enum class SocksExchange { NotAccepted, ClosedUnanswered, Answered };

// Sends a SOCKS5 request for an empty host name to the mixed port and reads until the core hangs
// up, at most kSocksExchangeTimeout per step. A core that hangs up before it answers a byte
// turned the client away before any protocol ran (mihomo does so for an address its LAN lists
// leave out).
SocksExchange request_empty_host(std::uint16_t mixed_port) {
  const platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return SocksExchange::NotAccepted;
  const timeval limit{0, static_cast<suseconds_t>(
                             std::chrono::microseconds(kSocksExchangeTimeout).count())};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(mixed_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return SocksExchange::NotAccepted;
  }
  if (::send(socket.get(), kEmptyHostRequest.data(), kEmptyHostRequest.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kEmptyHostRequest.size())) {
    return SocksExchange::ClosedUnanswered;
  }
  bool answered = false;
  char answer[64];
  while (::recv(socket.get(), answer, sizeof answer, 0) > 0) answered = true;
  return answered ? SocksExchange::Answered : SocksExchange::ClosedUnanswered;
}

// Whether `listener` is up. The mixed port (and mihomo's own ports) must accept a connection.
// A sing-box profile's other inbound only has to be listening: its protocol handler would log
// the probe's bare connection as an error (the http inbound: "read http request: EOF"), which
// then reads as the core's own last error line. sing-box never runs under korvalen-service, so
// its sockets are this user's to look up.
bool listening(const render::ConfigListener& listener) {
  if (listener.kind != render::ConfigListener::Kind::Inbound) {
    return port_accepts_connection({listener.host, listener.port}, kMixedConnectTimeout);
  }
  return !platform::find_tcp_listeners(listener.port).empty();
}

std::string address_text(const std::string& host, std::uint16_t port) {
  const std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return shown + ":" + std::to_string(port);
}

// "the mixed port 127.0.0.1:7897 did not accept connections", and the like for the others.
std::string listener_refused(const render::ConfigListener& listener) {
  const std::string address = address_text(listener.host, listener.port);
  switch (listener.kind) {
    case render::ConfigListener::Kind::MixedPort:
      return text::format(
          {"the mixed port {} did not accept connections", "混合端口 {} 未接受连接"}, {address});
    case render::ConfigListener::Kind::MihomoPort:
      return text::format({"the {} {} did not accept connections", "{} {} 未接受连接"},
                          {listener.type, address});
    case render::ConfigListener::Kind::Inbound:
      break;
  }
  if (listener.tag.empty()) {
    return text::format({"the {} inbound at {} was not listening", "{} 入站（{}）未在监听"},
                        {listener.type, address});
  }
  return text::format(
      {"the {} inbound \"{}\" at {} was not listening", "{} 入站“{}”（{}）未在监听"},
      {listener.type, listener.tag, address});
}

}  // namespace

// The controller's /logs stream at level warning, over WebSocket (the form korvalen-service
// forwards as well), with one read outstanding between looks.
class EngineWarningStream {
 public:
  static std::unique_ptr<EngineWarningStream> open(std::uint16_t port, const std::string& secret) {
    std::unique_ptr<EngineWarningStream> stream(new EngineWarningStream());
    if (!stream->connect(port, secret)) return nullptr;
    return stream;
  }
  ~EngineWarningStream() {
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(socket_).socket();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    // The outstanding read ends with its abort before the members it writes go away.
    io_.restart();
    io_.run_for(1s);
  }
  EngineWarningStream(const EngineWarningStream&) = delete;
  EngineWarningStream& operator=(const EngineWarningStream&) = delete;

  // Whether a message holding `needle` arrives within `wait`; earlier messages are skipped.
  bool wait_for(std::string_view needle, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (!broken_) {
      if (!reading_) start_read();
      while (!completed_ && io_.run_one_until(deadline) > 0) {
      }
      if (io_.stopped()) io_.restart();
      if (!completed_) return false;  // the read stays outstanding for the next look
      reading_ = false;
      if (error_) {
        broken_ = true;
        return false;
      }
      const std::string message = beast::buffers_to_string(buffer_.data());
      if (message.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  bool broken() const { return broken_; }

 private:
  EngineWarningStream() = default;

  bool connect(std::uint16_t port, const std::string& secret) {
    beast::error_code failure = asio::error::timed_out;
    auto& tcp_layer = beast::get_lowest_layer(socket_);
    tcp_layer.expires_after(kStreamOpenTimeout);
    tcp_layer.async_connect(
        asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
        [&failure](beast::error_code error) { failure = error; });
    io_.run();
    io_.restart();
    if (failure) return false;
    socket_.set_option(websocket::stream_base::decorator(
        [secret](websocket::request_type& request) {
          request.set(beast::http::field::authorization, "Bearer " + secret);
        }));
    socket_.read_message_max(kLogMessageLimit);
    failure = asio::error::timed_out;
    tcp_layer.expires_after(kStreamOpenTimeout);
    socket_.async_handshake("127.0.0.1:" + std::to_string(port), "/logs?level=warning",
                            [&failure](beast::error_code error) { failure = error; });
    io_.run();
    io_.restart();
    if (failure) return false;
    tcp_layer.expires_never();
    return true;
  }

  void start_read() {
    reading_ = true;
    completed_ = false;
    buffer_.clear();
    socket_.async_read(buffer_, [this](beast::error_code error, std::size_t) {
      error_ = error;
      completed_ = true;
    });
  }

  asio::io_context io_;
  websocket::stream<beast::tcp_stream> socket_{io_};
  beast::flat_buffer buffer_;
  bool reading_ = false;
  bool completed_ = false;
  bool broken_ = false;
  beast::error_code error_;
};

CoreReadiness::CoreReadiness(EngineManager& manager, std::uint16_t controller_port,
                             std::string secret, CoreListeners listeners)
    : manager_(manager),
      controller_port_(controller_port),
      secret_(std::move(secret)),
      listeners_(listeners) {}

CoreReadiness::~CoreReadiness() = default;

bool CoreReadiness::try_once() {
  if (failure_) return false;
  if (stage_ == Stage::Controller) {
    if (!controller_answers_version(controller_port_, secret_)) return false;
    stage_ = Stage::Listeners;
  }
  if (stage_ == Stage::Listeners) {
    for (; ports_open_ < listeners_.ports.size(); ++ports_open_) {
      if (!listening(listeners_.ports[ports_open_])) return false;
    }
    stage_ = listeners_.mihomo_tunnel && listeners_.mixed_port != 0 ? Stage::Tunnel : Stage::Mode;
  }
  if (stage_ == Stage::Tunnel) {
    if (!tunnel_takes_connections()) return false;
    stage_ = Stage::Mode;
  }
  if (stage_ == Stage::Mode) {
    const std::unique_lock hold = manager_.hold_routing_mode();
    auto settled = settle_core_mode(manager_, ControllerEndpoint{controller_port_, secret_});
    if (!settled) {
      failure_ = std::move(settled).error();
      return false;
    }
    stage_ = Stage::Ready;
  }
  return true;
}

bool CoreReadiness::tunnel_takes_connections() {
  if (warnings_ && warnings_->broken()) warnings_.reset();
  if (!warnings_) warnings_ = EngineWarningStream::open(controller_port_, secret_);
  if (!warnings_) {
    tunnel_fault_ = TunnelFault::NoLogStream;
    return false;
  }
  const SocksExchange exchange = request_empty_host(listeners_.mixed_port);
  if (warnings_->wait_for(kTunnelWarning, kWarningWait)) return true;
  tunnel_fault_ = exchange == SocksExchange::NotAccepted        ? TunnelFault::NotAccepted
                  : exchange == SocksExchange::ClosedUnanswered ? TunnelFault::ClosedUnanswered
                                                                : TunnelFault::NotTaken;
  return false;
}

std::string CoreReadiness::waiting_for() const {
  switch (stage_) {
    case Stage::Controller:
      return text::format({"the controller {} did not answer", "控制器 {} 未应答"},
                          {address_text("127.0.0.1", controller_port_)});
    case Stage::Listeners:
      if (ports_open_ < listeners_.ports.size()) {
        return listener_refused(listeners_.ports[ports_open_]);
      }
      break;
    case Stage::Tunnel:
      return text::format(
          {"traffic through the mixed port did not pass: {}", "经混合端口的流量未通过：{}"},
          {tunnel_fault_text()});
    case Stage::Mode:
    case Stage::Ready:
      break;
  }
  return text::pick({"the core did not report its routing mode", "内核未报告其路由模式"});
}

std::string CoreReadiness::tunnel_fault_text() const {
  switch (tunnel_fault_) {
    case TunnelFault::NoLogStream:
      return text::pick({"the controller's log stream did not open", "控制器的日志流未能打开"});
    case TunnelFault::NotAccepted:
      return text::pick({"the mixed port did not accept the connection", "混合端口未接受连接"});
    case TunnelFault::ClosedUnanswered:
      return text::pick(
          {"the core closed the connection without answering", "内核未作应答便关闭了连接"});
    case TunnelFault::NotTaken:
    case TunnelFault::NotTried:
      break;
  }
  return text::pick({"the core answered, but its tunnel did not take the connection",
                     "内核已应答，但其隧道未接收该连接"});
}

}  // namespace korvalen::desktop
