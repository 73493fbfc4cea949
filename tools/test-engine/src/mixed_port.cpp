/*
 * Serves SOCKS5 and HTTP proxy clients on one port, telling them apart by the first byte, and
 * connects them to loopback targets alone. MixedPort guards its listener with a mutex and hands an
 * accepted socket to a MixedSession, which works with blocking calls until the client is done.
 * Within a session one buffer is shared by detection, handshake and relay, so bytes read early are
 * not lost. A request is dialled first, then routed and entered in the connection table by track,
 * then relayed or forwarded, and taken out by finish before its sockets close.
 */
#include "mixed_port.h"

#include <array>
#include <cstring>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "rules.h"

namespace korvalen::test_engine {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;

// 64 MiB, applied to a request body and to a forwarded response body, since both are held in
// memory whole. Tunnelled data is copied in chunks and is not bound by it.
constexpr std::size_t kBodyLimit = 64 * 1024 * 1024;

struct Target {
  std::string host;  // as requested
  std::uint16_t port = 0;
};

// The loopback address a target names, or nothing when it is not a loopback target.
std::optional<asio::ip::address> loopback_address(const std::string& host) {
  // The name is mapped directly and no lookup is made: another host name fails to parse as an
  // address and counts as not loopback.
  if (host == "localhost") return asio::ip::address_v4::loopback();
  error_code error;
  const asio::ip::address address = asio::ip::make_address(host, error);
  if (error || !is_loopback(address)) return std::nullopt;
  return address;
}

// Splits "host", "host:port", "[v6]" or "[v6]:port"; the default port applies when none is
// written. Gives nothing for an empty text, an unclosed bracket or a port that split_host_port
// refuses.
std::optional<Target> parse_authority(const std::string& authority, std::uint16_t default_port) {
  Target target;
  if (authority.empty()) return std::nullopt;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    target.host = authority.substr(1, close - 1);
    const std::string rest = authority.substr(close + 1);
    if (rest.empty()) {
      target.port = default_port;
      return target;
    }
    // A dummy host lets split_host_port check the port: "[::1]:8080" leaves ":8080" after the
    // bracket, which is parsed as "x:8080", while the host stays "::1".
    auto split = split_host_port("x" + rest);
    if (!split) return std::nullopt;
    target.port = split->port;
    return target;
  }
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) {
    target.host = authority;
    target.port = default_port;
    return target;
  }
  auto split = split_host_port(authority);
  if (!split) return std::nullopt;
  target.host = split->host;
  target.port = split->port;
  return target;
}

std::string endpoint_host(const tcp::endpoint& endpoint) { return endpoint.address().to_string(); }

// Copies one direction until it ends, then half-closes the destination so the peer sees the
// end too.
void pump(tcp::socket& from, tcp::socket& to, ConnectionTable& table, Connection& connection,
          bool upload) {
  std::array<char, 16384> chunk{};
  for (;;) {
    error_code error;
    const std::size_t got = from.read_some(asio::buffer(chunk), error);
    if (got > 0) {
      // The write reuses `error`, so from here it tells about the destination. Bytes are counted
      // after the whole chunk went out; a chunk that fails midway is not counted.
      asio::write(to, asio::buffer(chunk.data(), got), error);
      if (error) break;
      if (upload) {
        table.count_upload(connection, got);
      } else {
        table.count_download(connection, got);
      }
      continue;
    }
    if (error) break;
  }
  error_code ignored;
  // Shutting down the sending side alone leaves the opposite direction open, so a client that has
  // finished sending can still receive its answer. An error is ignored because the peer may
  // already be gone.
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

std::uint16_t MixedPort::port() const {
  std::lock_guard lock(mutex_);
  // 0 stands for "not listening", the same value that makes apply stop the listener.
  return listener_.running() ? listener_.port() : 0;
}

std::string MixedPort::address() const {
  std::lock_guard lock(mutex_);
  return listener_.address();
}

Result<void, std::string> MixedPort::apply(const std::string& host, int port) {
  std::lock_guard lock(mutex_);
  if (port == 0) {
    listener_.stop();
    return {};
  }
  // Reapplying the same host and port leaves the running listener alone, so a reload without a
  // change does not interrupt it.
  if (listener_.running() && listener_.port() == port && listener_.host() == host) return {};
  // The handler captures `this`, so the MixedPort must outlive the sessions it starts. serve does
  // not take mutex_.
  return listener_.start(host, port, [this](tcp::socket socket) { serve(std::move(socket)); });
}

namespace {

class MixedSession {
 public:
  // State, table and log are held by reference and must outlive the session; the client socket is
  // owned and closes with it.
  MixedSession(tcp::socket socket, EngineState& state, ConnectionTable& table, EngineLog& log)
      : client_(std::move(socket)), state_(state), table_(table), log_(log) {}

  void run() {
    error_code error;
    if (buffer_.size() == 0) {
      // Asks for a single byte and leaves it in the buffer, so the chosen protocol handler reads
      // it again as part of its own message.
      const std::size_t got = client_.read_some(buffer_.prepare(1), error);
      buffer_.commit(got);
      if (error || got == 0) return;
    }
    const auto first = static_cast<const unsigned char*>(buffer_.data().data())[0];
    // 0x05 is the SOCKS5 version byte. 0x04, SOCKS4, is closed without an answer, and other values
    // are taken as the start of an HTTP request.
    if (first == 0x05) {
      serve_socks5();
    } else if (first != 0x04) {
      serve_http();
    }
  }

 private:
  // Reads exactly `size` bytes, using what is buffered first.
  std::optional<std::string> take(std::size_t size) {
    while (buffer_.size() < size) {
      error_code error;
      // Requests no more than what is lacking, so data following the handshake stays in the
      // socket.
      const std::size_t got = client_.read_some(buffer_.prepare(size - buffer_.size()), error);
      buffer_.commit(got);
      if (error) return std::nullopt;
    }
    // The bytes are copied out before consume(), which gives up their place in the buffer.
    std::string bytes(static_cast<const char*>(buffer_.data().data()), size);
    buffer_.consume(size);
    return bytes;
  }

  // Leaves `upstream` connected on true. Both kinds of failure are logged here, so callers just
  // choose the reply for their protocol.
  bool dial(const Target& target, tcp::socket& upstream) {
    const auto address = loopback_address(target.host);
    if (!address) {
      log_.log(LogLevel::Warning, "refusing non-loopback target " + target.host);
      return false;
    }
    error_code error;
    upstream.connect(tcp::endpoint(*address, target.port), error);
    if (error) {
      log_.log(LogLevel::Warning, "dial " + target.host + ":" + std::to_string(target.port) +
                                      " error: " + error.message());
      return false;
    }
    return true;
  }

  std::shared_ptr<Connection> track(const Target& target, tcp::socket& upstream,
                                    const std::string& inbound_type) {
    auto connection = std::make_shared<Connection>();
    connection->id = random_uuid();
    connection->start = rfc3339_timestamp(std::chrono::system_clock::now());
    // A peer that already left yields empty endpoints rather than an exception.
    error_code gone;
    const tcp::endpoint source = client_.remote_endpoint(gone);
    const tcp::endpoint inbound = client_.local_endpoint(gone);
    const tcp::endpoint destination = upstream.remote_endpoint(gone);
    error_code not_an_address;
    asio::ip::make_address(target.host, not_an_address);
    const std::string host = not_an_address ? target.host : "";
    EngineKind kind;
    std::string inbound_tag;
    ConnectionFacts facts;
    facts.host = host;
    facts.destination = destination.address();
    facts.port = target.port;
    facts.source = source.address();
    facts.source_port = source.port();
    {
      // Kind, tag and route are taken under one lock so that they come from the same
      // configuration. The lock is released before the table and the log are used.
      std::lock_guard lock(state_.mutex);
      kind = state_.config.kind;
      inbound_tag = state_.config.mixed_tag;
      state_.route(facts, *connection);
    }
    nlohmann::ordered_json& meta = connection->metadata;
    meta["network"] = "tcp";
    if (kind == EngineKind::Mihomo) {
      meta["type"] = inbound_type;
      meta["sourceIP"] = endpoint_host(source);
      meta["destinationIP"] = endpoint_host(destination);
      meta["sourceGeoIP"] = nullptr;
      meta["destinationGeoIP"] = nullptr;
      meta["sourceIPASN"] = "";
      meta["destinationIPASN"] = "";
      meta["sourcePort"] = std::to_string(source.port());
      meta["destinationPort"] = std::to_string(target.port);
      meta["inboundIP"] = endpoint_host(inbound);
      meta["inboundPort"] = std::to_string(inbound.port());
      meta["inboundName"] = "DEFAULT-MIXED";
      meta["inboundUser"] = "";
      meta["host"] = host;
      meta["dnsMode"] = "normal";
      meta["uid"] = 0;
      meta["process"] = "";
      meta["processPath"] = "";
      meta["specialProxy"] = "";
      meta["specialRules"] = "";
      meta["remoteDestination"] = endpoint_host(destination);
      meta["dscp"] = 0;
      meta["sniffHost"] = "";
    } else {
      meta["type"] = "mixed/" + inbound_tag;
      meta["sourceIP"] = endpoint_host(source);
      meta["destinationIP"] = endpoint_host(destination);
      meta["sourcePort"] = std::to_string(source.port());
      meta["destinationPort"] = std::to_string(target.port);
      meta["host"] = host;
      meta["dnsMode"] = "normal";
      meta["processPath"] = "";
    }
    // The descriptors are recorded for closing the connection from outside; finish must therefore
    // run while both sockets are still open.
    connection->client_fd = client_.native_handle();
    connection->upstream_fd = upstream.native_handle();
    // Added after its fields are filled in, because other threads can find it from this point on.
    table_.add(connection);
    std::string using_text;
    // Writes the chain from its last entry to its first, nested in brackets: {HK, Auto, Proxy}
    // gives "Proxy[Auto[HK" and then two closing brackets, "Proxy[Auto[HK]]".
    for (auto it = connection->chains.rbegin(); it != connection->chains.rend(); ++it) {
      using_text += (using_text.empty() ? "" : "[") + *it;
    }
    for (std::size_t i = 1; i < connection->chains.size(); ++i) using_text += "]";
    if (kind == EngineKind::Mihomo) {
      log_.log(LogLevel::Info,
               "[TCP] " + endpoint_host(source) + ":" + std::to_string(source.port()) + " --> " +
                   target.host + ":" + std::to_string(target.port) + " match " +
                   (connection->rule.empty() ? "None" : connection->rule) + " using " + using_text);
    } else {
      log_.log(LogLevel::Info, "inbound/mixed[" + inbound_tag + "]: inbound connection to " +
                                   target.host + ":" + std::to_string(target.port));
    }
    return connection;
  }

  void relay(tcp::socket& upstream, Connection& connection) {
    // A client may send data right behind its CONNECT request, and the HTTP read can have pulled
    // it into the buffer. It has to go out before pump reads the socket directly, or it would be
    // lost.
    if (buffer_.size() > 0) {
      error_code error;
      const std::size_t pending = buffer_.size();
      asio::write(upstream, buffer_.data(), error);
      buffer_.consume(pending);
      if (error) return;
      table_.count_upload(connection, pending);
    }
    // Both directions block, so upload gets a thread of its own while download runs on this one.
    std::thread uploader([&] { pump(client_, upstream, table_, connection, true); });
    pump(upstream, client_, table_, connection, false);
    // The thread refers to the caller's socket and connection, so it must end before this returns.
    uploader.join();
  }

  void finish(const std::shared_ptr<Connection>& connection) {
    // Out of the table before the sockets close, so that a close from the controller can never
    // shut down a descriptor number that was reused meanwhile.
    table_.remove(connection->id);
  }

  void serve_socks5() {
    const auto greeting = take(2);
    if (!greeting) return;
    const auto methods = take(static_cast<unsigned char>((*greeting)[1]));
    if (!methods) return;
    error_code error;
    // Method 0x00, no authentication, is the one supported; a client that does not offer it gets
    // 0xFF, no acceptable method.
    if (methods->find('\0') == std::string::npos) {
      asio::write(client_, asio::buffer("\x05\xFF", 2), error);
      return;
    }
    // The explicit length 2 leaves out the literal's terminating zero, which would otherwise be
    // sent as a third byte.
    asio::write(client_, asio::buffer("\x05\x00", 2), error);
    if (error) return;
    // Version, command, a reserved byte and the address type; the address and port follow.
    const auto head = take(4);
    if (!head) return;
    Target target;
    const auto address_type = static_cast<unsigned char>((*head)[3]);
    if (address_type == 0x01) {
      const auto bytes = take(4);
      if (!bytes) return;
      asio::ip::address_v4::bytes_type raw{};
      std::memcpy(raw.data(), bytes->data(), 4);
      target.host = asio::ip::address_v4(raw).to_string();
    } else if (address_type == 0x04) {
      const auto bytes = take(16);
      if (!bytes) return;
      asio::ip::address_v6::bytes_type raw{};
      std::memcpy(raw.data(), bytes->data(), 16);
      target.host = asio::ip::address_v6(raw).to_string();
    } else if (address_type == 0x03) {
      const auto length = take(1);
      if (!length) return;
      const auto name = take(static_cast<unsigned char>((*length)[0]));
      if (!name) return;
      target.host = *name;
    } else {
      socks_reply(0x08, nullptr);
      return;
    }
    const auto port = take(2);
    if (!port) return;
    // The port arrives high byte first: 0x1F 0x90 is 7936 + 144 = 8080. The unsigned casts keep a
    // byte such as 0x90 from being sign-extended.
    target.port = static_cast<std::uint16_t>((static_cast<unsigned char>((*port)[0]) << 8) |
                                             static_cast<unsigned char>((*port)[1]));
    // The command is checked once the address and port have been consumed, so the reply follows a
    // fully read request. CONNECT is supported; others get 0x07.
    if ((*head)[1] != 0x01) {
      socks_reply(0x07, nullptr);
      return;
    }
    if (target.host.empty()) {
      // As mihomo's tunnel does with a connection that names no destination.
      log_.log(LogLevel::Warning, "[Metadata] not valid: no destination");
      return;
    }
    // dial makes the same test, but asking first allows reply 0x02, not allowed, to be told apart
    // from 0x05 for a failed connection.
    if (!loopback_address(target.host)) {
      log_.log(LogLevel::Warning, "refusing non-loopback target " + target.host);
      socks_reply(0x02, nullptr);
      return;
    }
    tcp::socket upstream(socket_context());
    if (!dial(target, upstream)) {
      socks_reply(0x05, nullptr);
      return;
    }
    // The client waits for this reply before it sends data, so it goes out before the relay
    // starts. A failure here leaves no table entry behind.
    if (!socks_reply(0x00, &upstream)) return;
    const auto connection = track(target, upstream, "Socks5");
    relay(upstream, *connection);
    finish(connection);
  }

  bool socks_reply(unsigned char code, tcp::socket* upstream) {
    // Built from a character list because a string literal would be cut at the zero byte.
    std::string reply = {'\x05', static_cast<char>(code), '\x00'};
    error_code error;
    const tcp::endpoint bound =
        upstream != nullptr ? upstream->local_endpoint(error) : tcp::endpoint();
    if (bound.address().is_v6()) {
      reply += '\x04';
      const auto bytes = bound.address().to_v6().to_bytes();
      reply.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
      reply += '\x01';
      const auto bytes = bound.address().to_v4().to_bytes();
      reply.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    reply += static_cast<char>(bound.port() >> 8);
    reply += static_cast<char>(bound.port() & 0xFF);
    asio::write(client_, asio::buffer(reply), error);
    return !error;
  }

  void serve_http() {
    for (;;) {
      // A parser handles one message, so a fresh one is made per request, while buffer_ persists
      // and keeps bytes of a following request.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      error_code error;
      http::read(client_, buffer_, parser, error);
      if (error) return;
      http::request<http::string_body> request = parser.release();
      if (request.method() == http::verb::connect) {
        serve_connect(request);
        return;
      }
      if (!forward(request)) return;
    }
  }

  void simple_response(unsigned version, http::status status) {
    http::response<http::empty_body> response{status, version};
    response.set(http::field::connection, "close");
    // States that the body is empty, so the client does not wait for one.
    response.content_length(0);
    error_code error;
    http::write(client_, response, error);
  }

  void serve_connect(const http::request<http::string_body>& request) {
    const auto target = parse_authority(std::string(request.target()), 443);
    tcp::socket upstream(socket_context());
    if (!target || !dial(*target, upstream)) {
      simple_response(request.version(), http::status::bad_gateway);
      return;
    }
    // Beast encodes the version as a number, 11 giving "HTTP/1.1". A successful CONNECT answer has
    // no body, and what follows the blank line is tunnel data.
    const std::string established = "HTTP/" + std::to_string(request.version() / 10) + "." +
                                    std::to_string(request.version() % 10) +
                                    " 200 Connection established\r\n\r\n";
    error_code error;
    asio::write(client_, asio::buffer(established), error);
    if (error) return;
    const auto connection = track(*target, upstream, "HTTPS");
    relay(upstream, *connection);
    finish(connection);
  }

  // Forwards one absolute-form request; false when the client connection is done.
  bool forward(http::request<http::string_body>& request) {
    const std::string target_text(request.target());
    const std::string scheme = "http://";
    // A proxy request must name its target in full; a path alone, such as "/a", is answered with
    // 400.
    if (target_text.compare(0, scheme.size(), scheme) != 0) {
      simple_response(request.version(), http::status::bad_request);
      return false;
    }
    const auto path_start = target_text.find('/', scheme.size());
    const std::string authority = target_text.substr(
        scheme.size(),
        path_start == std::string::npos ? std::string::npos : path_start - scheme.size());
    const std::string path = path_start == std::string::npos ? "/" : target_text.substr(path_start);
    const auto target = parse_authority(authority, 80);
    tcp::socket upstream(socket_context());
    if (!target || !dial(*target, upstream)) {
      simple_response(request.version(), http::status::bad_gateway);
      return false;
    }
    // Has to be read before the loop below erases the header. Without it the client connection is
    // closed after this response.
    const bool keep_alive = beast::iequals(request[http::field::proxy_connection], "keep-alive");
    for (const auto field :
         {http::field::proxy_connection, http::field::proxy_authorization, http::field::connection,
          http::field::keep_alive, http::field::te, http::field::trailer, http::field::upgrade}) {
      request.erase(field);
    }
    request.target(path);
    // A new upstream connection is made per request, so the target is told to close it afterwards.
    request.set(http::field::connection, "close");
    request.prepare_payload();
    const auto connection = track(*target, upstream, "HTTP");
    error_code error;
    const std::size_t sent = http::write(upstream, request, error);
    table_.count_upload(*connection, sent);
    http::response_parser<http::string_body> response_parser;
    response_parser.body_limit(kBodyLimit);
    // A HEAD response can announce a length without sending a body; without skip the read would
    // wait for bytes that do not come.
    if (request.method() == http::verb::head) response_parser.skip(true);
    beast::flat_buffer upstream_buffer;
    if (!error) http::read(upstream, upstream_buffer, response_parser, error);
    if (error) {
      finish(connection);
      simple_response(request.version(), http::status::bad_gateway);
      return false;
    }
    http::response<http::string_body> response = response_parser.release();
    for (const auto field :
         {http::field::connection, http::field::keep_alive, http::field::proxy_connection,
          http::field::transfer_encoding, http::field::trailer, http::field::upgrade}) {
      // The body has been collected whole, so the target's transfer encoding no longer describes
      // it; the connection headers concern the other link.
      response.erase(field);
    }
    response.keep_alive(keep_alive);
    // Sets the length from the collected body. For HEAD that body is empty, and the length
    // announced by the target would be replaced by 0.
    if (request.method() != http::verb::head) response.prepare_payload();
    const std::size_t received = http::write(client_, response, error);
    table_.count_download(*connection, received);
    finish(connection);
    return keep_alive && !error;
  }

  tcp::socket client_;
  // Bytes received from the client and not yet used; it outlives the single steps, from detection
  // through to relay.
  beast::flat_buffer buffer_;
  EngineState& state_;
  ConnectionTable& table_;
  EngineLog& log_;
};

}  // namespace

// Blocks until the session is over; the client socket closes when `session` goes out of scope.
void MixedPort::serve(tcp::socket socket) {
  MixedSession session(std::move(socket), state_, connections_, log_);
  session.run();
}

}  // namespace korvalen::test_engine
