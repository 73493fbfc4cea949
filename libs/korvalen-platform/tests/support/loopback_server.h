#pragma once

// An HTTP or HTTPS server on 127.0.0.1 inside the test process, for tests of code that fetches
// over the network. It listens on an ephemeral port, serves from its own thread, answers every
// request through a handler the test sets, and stops in its destructor.
//
// Header-only, since the test binaries compile only their *_test.cpp files. Include it with a
// path relative to the including test, one directory below its tests/ folder:
//   from libs/korvalen-platform/tests/<dir>/: "../support/loopback_server.h"
//   from libs/korvalen-core/tests/<dir>/:
//     "../../../korvalen-platform/tests/support/loopback_server.h"
// The binary must link Boost::headers, OpenSSL::SSL and OpenSSL::Crypto.
//
// The namespace is korvalen::platform::testing: inside namespace korvalen::platform, name
// GoogleTest's namespace as ::testing.
//
// HTTPS servers present a fresh self-signed certificate (IP:127.0.0.1, DNS:localhost) whose PEM
// is at ca_file(): pass that as HttpRequest::extra_ca_file to trust it. Without it, or with the
// file of another server, the certificate is untrusted.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace korvalen::platform::testing {

namespace loopback_detail {

inline bool same_name(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace loopback_detail

struct Request {
  std::string method;
  std::string target;                                        // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // The first header named `name`, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (loopback_detail::same_name(key, name)) return value;
    }
    return std::nullopt;
  }
};

struct Response {
  int status = 200;
  // Sent in order after the status line. Content-Length follows the body unless set here (or
  // Transfer-Encoding is), so a test can also announce a length the body does not have.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Waited (without blocking other connections) before anything is sent.
  std::chrono::milliseconds delay{0};
  // Sent byte for byte instead of a formatted response: malformed status lines or headers,
  // truncated bodies. The connection is closed afterwards unless `hold` is set.
  std::optional<std::string> raw;
  // After the response (or the raw bytes), send nothing more and keep the connection open until
  // the client leaves or the server stops.
  bool hold = false;
  // Sent after the response (or the raw bytes), one byte every `drip_interval`: a server that
  // keeps a transfer alive without ever finishing it. The connection is held or closed
  // afterwards as above.
  std::string drip;
  std::chrono::milliseconds drip_interval{1000};

  static Response text(int status, std::string body) {
    Response response;
    response.status = status;
    response.body = std::move(body);
    return response;
  }
  static Response redirect(int status, std::string location) {
    Response response;
    response.status = status;
    response.headers.emplace_back("Location", std::move(location));
    return response;
  }
  // Reads the request and never answers it.
  static Response never_answer() {
    Response response;
    response.raw = std::string();
    response.hold = true;
    return response;
  }
  static Response raw_bytes(std::string bytes) {
    Response response;
    response.raw = std::move(bytes);
    return response;
  }
  // Sends `head` at once, then `body` one byte every `interval`.
  static Response dripping(std::string head, std::string body,
                           std::chrono::milliseconds interval = std::chrono::seconds(1)) {
    Response response;
    response.raw = std::move(head);
    response.drip = std::move(body);
    response.drip_interval = interval;
    return response;
  }
};

using Handler = std::function<Response(const Request&)>;

namespace loopback_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// What the server's thread and the test's thread share.
struct State {
  std::mutex mutex;
  Handler handler;
  std::vector<Request> requests;
};

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Cert = std::unique_ptr<X509, X509Deleter>;

inline void check_ssl(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("loopback server: ") + what + " failed");
}

inline void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check_ssl(extension != nullptr, "X509V3_EXT_conf_nid");
  const int added = X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
  check_ssl(added == 1, "X509_add_ext");
}

inline std::pair<Pkey, Cert> make_self_signed_certificate() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check_ssl(key != nullptr, "EC key generation");
  Cert cert(X509_new());
  check_ssl(cert != nullptr, "X509_new");
  check_ssl(X509_set_version(cert.get(), X509_VERSION_3) == 1, "X509_set_version");
  // Random serials keep two servers' certificates, same name and all, distinct.
  std::uint32_t serial = 0;
  check_ssl(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1,
            "RAND_bytes");
  check_ssl(ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), (serial >> 1) + 1) == 1,
            "serial");
  check_ssl(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "notBefore");
  check_ssl(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600) != nullptr, "notAfter");
  check_ssl(X509_set_pubkey(cert.get(), key.get()) == 1, "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check_ssl(X509_NAME_add_entry_by_txt(
                name, "CN", MBSTRING_ASC,
                reinterpret_cast<const unsigned char*>("korvalen loopback test"), -1, -1, 0) == 1,
            "subject");
  check_ssl(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_extension(cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), NID_subject_key_identifier, "hash");
  add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  check_ssl(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign");
  return {std::move(key), std::move(cert)};
}

inline std::string write_pem_file(X509* cert) {
  std::string path = (std::filesystem::temp_directory_path() / "korvalen-loopback-XXXXXX").string();
  const int fd = ::mkstemp(path.data());  // created 0600
  check_ssl(fd >= 0, "mkstemp");
  FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) ::close(fd);
  check_ssl(file != nullptr, "fdopen");
  const bool written = PEM_write_X509(file, cert) == 1;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) std::filesystem::remove(path);
  check_ssl(written && closed, "writing the certificate");
  return path;
}

// One accepted connection: reads requests and answers each through the handler, until the
// client leaves, a response closes it, or the server stops.
template <typename Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  Session(Stream stream, State& state)
      : stream_(std::move(stream)), state_(state), timer_(stream_.get_executor()) {}

  void start() {
    if constexpr (kTls) {
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code error) {
                                if (!error) self->read_request();
                              });
    } else {
      read_request();
    }
  }

 private:
  void read_request() {
    parser_.emplace();
    parser_->body_limit(1024 * 1024);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                       if (!error) self->answer();
                     });
  }

  void answer() {
    const auto& message = parser_->get();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = message.body();

    Handler handler;
    {
      std::lock_guard lock(state_.mutex);
      state_.requests.push_back(request);
      handler = state_.handler;
    }
    Response response;
    if (!handler) {
      response = Response::text(404, "no handler set");
    } else {
      try {
        response = handler(request);
      } catch (const std::exception& error) {
        response = Response::text(500, std::string("handler threw: ") + error.what());
      }
    }
    keep_alive_ = message.keep_alive();
    pending_ = std::move(response);

    if (pending_.delay.count() > 0) {
      timer_.expires_after(pending_.delay);
      timer_.async_wait([self = this->shared_from_this()](beast::error_code error) {
        if (!error) self->send();
      });
    } else {
      send();
    }
  }

  void send() {
    auto self = this->shared_from_this();
    if (pending_.raw) {
      asio::async_write(stream_, asio::buffer(*pending_.raw),
                        [self](beast::error_code error, std::size_t) {
                          if (!error) self->after_response(false);
                        });
      return;
    }
    formatted_ = {};
    formatted_.result(static_cast<unsigned>(pending_.status));
    formatted_.version(11);
    formatted_.keep_alive(keep_alive_);
    bool framed = false;
    for (const auto& [name, value] : pending_.headers) {
      formatted_.insert(name, value);
      framed = framed || same_name(name, "Content-Length") || same_name(name, "Transfer-Encoding");
    }
    formatted_.body() = pending_.body;
    if (!framed) formatted_.prepare_payload();
    http::async_write(stream_, formatted_, [self](beast::error_code error, std::size_t) {
      if (!error) self->after_response(self->formatted_.keep_alive());
    });
  }

  void after_response(bool keep_alive) {
    if (dripped_ < pending_.drip.size()) {
      timer_.expires_after(pending_.drip_interval);
      timer_.async_wait([self = this->shared_from_this(), keep_alive](beast::error_code error) {
        if (error) return;
        asio::async_write(self->stream_, asio::buffer(&self->pending_.drip[self->dripped_], 1),
                          [self, keep_alive](beast::error_code written, std::size_t) {
                            if (written) return;
                            ++self->dripped_;
                            self->after_response(keep_alive);
                          });
      });
      return;
    }
    dripped_ = 0;
    if (pending_.hold) {
      hold();
    } else if (keep_alive && !pending_.raw) {
      read_request();
    } else {
      close();
    }
  }

  // Discards whatever the client still sends until it leaves.
  void hold() {
    stream_.async_read_some(asio::buffer(sink_), [self = this->shared_from_this()](
                                                     beast::error_code error, std::size_t) {
      if (!error) self->hold();
    });
  }

  void close() {
    if constexpr (kTls) {
      // close_notify lets a client reading to the end of the stream tell the end from a cut.
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->stream_)
            .socket()
            .shutdown(tcp::socket::shutdown_both, ignored);
      });
    } else {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  Stream stream_;
  State& state_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keep_alive_ = false;
  Response pending_;
  std::size_t dripped_ = 0;
  http::response<http::string_body> formatted_;
  std::array<char, 4096> sink_{};
};

}  // namespace loopback_detail

class LoopbackServer {
 public:
  enum class Tls { Off, On };

  explicit LoopbackServer(Tls tls = Tls::Off) : tls_(tls == Tls::On) {
    namespace ld = loopback_detail;
    if (tls_) {
      auto [key, cert] = ld::make_self_signed_certificate();
      ld::check_ssl(SSL_CTX_use_certificate(ssl_context_.native_handle(), cert.get()) == 1,
                    "SSL_CTX_use_certificate");
      ld::check_ssl(SSL_CTX_use_PrivateKey(ssl_context_.native_handle(), key.get()) == 1,
                    "SSL_CTX_use_PrivateKey");
      ca_file_ = ld::write_pem_file(cert.get());
    }
    const ld::tcp::endpoint endpoint(ld::asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(ld::tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_context_.run(); });
  }

  ~LoopbackServer() {
    // Stopping abandons open connections; their sessions go with the io_context's pending
    // handlers, after the acceptor.
    io_context_.stop();
    if (thread_.joinable()) thread_.join();
    if (!ca_file_.empty()) {
      std::error_code ignored;
      std::filesystem::remove(ca_file_, ignored);
    }
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }

  // "http://127.0.0.1:PORT" or "https://..." followed by `path`.
  std::string url(std::string_view path = "/") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path);
  }

  // The PEM file of this server's certificate; empty for plain HTTP.
  const std::string& ca_file() const { return ca_file_; }

  void set_handler(Handler handler) {
    std::lock_guard lock(state_.mutex);
    state_.handler = std::move(handler);
  }

  std::size_t request_count() const {
    std::lock_guard lock(state_.mutex);
    return state_.requests.size();
  }

  // Every request received so far, in arrival order.
  std::vector<Request> requests() const {
    std::lock_guard lock(state_.mutex);
    return state_.requests;
  }

 private:
  void accept() {
    namespace ld = loopback_detail;
    acceptor_.async_accept([this](ld::beast::error_code error, ld::tcp::socket socket) {
      if (error) return;  // the acceptor is gone: the server is stopping
      if (tls_) {
        using Stream = ld::beast::ssl_stream<ld::beast::tcp_stream>;
        std::make_shared<ld::Session<Stream>>(Stream(std::move(socket), ssl_context_), state_)
            ->start();
      } else {
        std::make_shared<ld::Session<ld::beast::tcp_stream>>(
            ld::beast::tcp_stream(std::move(socket)), state_)
            ->start();
      }
      accept();
    });
  }

  // Declared in the order they must outlive each other: sessions, destroyed with the
  // io_context, use the state and the TLS context.
  bool tls_;
  mutable loopback_detail::State state_;
  boost::asio::ssl::context ssl_context_{boost::asio::ssl::context::tls_server};
  boost::asio::io_context io_context_;
  boost::asio::ip::tcp::acceptor acceptor_{io_context_};
  std::uint16_t port_ = 0;
  std::string ca_file_;
  std::thread thread_;
};

}  // namespace korvalen::platform::testing
