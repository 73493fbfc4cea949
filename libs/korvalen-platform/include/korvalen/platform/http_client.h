#pragma once

// One blocking HTTP(S) request per call (libcurl), GET unless the request names another method.
// Only http and https, on the first request and on every redirect; no proxy from the environment or
// the system; server certificates verified; the body read up to a cap. A request that got no status
// fails with a named kind; the kind names are shown to users inside messages.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvalen/base/result.h"

namespace korvalen::platform {

enum class HttpFailureKind {
  InvalidUrl,        // the URL cannot be parsed
  UnknownScheme,     // neither http nor https (also on a redirect)
  Dns,               // the host name cannot be resolved
  ConnectionFailed,  // no TCP or TLS connection (certificate failures included)
  TooManyRedirects,  // more redirects in a row than allowed
  BadStatus,         // malformed status line
  BadHeader,         // malformed response header
  Io,                // reading or writing failed, time-outs included
  BodyTooLarge,      // the body is longer than the cap
  Aborted,           // the request's `abort` hook asked for its end
};

// "InvalidUrl", "UnknownScheme", "Dns", "ConnectionFailed", "TooManyRedirects", "BadStatus",
// "BadHeader", "Io", "BodyTooLarge", "Aborted".
std::string_view http_failure_kind_name(HttpFailureKind kind);

struct HttpFailure {
  HttpFailureKind kind;
  std::string detail;  // the transport's own description, for "read body: {}" texts
  // The status when the failure came while the body was being read (0: no status arrived).
  int status = 0;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // any token; a body is sent only when `body` is set
  std::string url;
  std::optional<std::string> body;
  std::string user_agent;
  std::vector<std::pair<std::string, std::string>> headers;  // extra request headers
  std::chrono::milliseconds total_timeout{30'000};           // the whole exchange, body included
  std::chrono::milliseconds connect_timeout{30'000};
  int max_redirects = 5;  // more in a row fail with TooManyRedirects; 0: redirects not followed
  std::size_t max_body_bytes = 10 * 1024 * 1024;
  // Plain http only: an https URL fails with UnknownScheme (loopback peers that never speak TLS).
  bool plain_http_only = false;
  // Https only, on the first request and on every redirect: an http URL fails with UnknownScheme.
  bool https_only = false;
  // An HTTP proxy ("http://host:port") the request goes through, https by CONNECT; empty: none.
  std::string proxy;
  // When set, the body of a final response below 400 is handed over block by block as it
  // arrives instead of being held (HttpResponse::body stays empty); the cap still counts every
  // byte. Returning false stops the transfer with an Io failure: the sink keeps its own reason.
  std::function<bool(std::string_view block)> body_sink;
  // Called once with the final response's headers, just before its first body block.
  std::function<void(const HttpHeaders& headers)> on_body_start;
  // Asked several times a second while the request runs, from the calling thread (also while
  // nothing arrives); true ends the transfer at once with an Aborted failure. A stop that must
  // not wait for a download sets what this reads.
  std::function<bool()> abort;
  // Whether a status of 400 or more still has its body read (otherwise the body is skipped).
  bool read_error_body = false;
  // Whether a body the server sent compressed though nothing asked for it (Content-Encoding
  // gzip, deflate, br or zstd) is handed over decoded, as a browser shows it; the cap then counts
  // the decoded bytes. No Accept-Encoding is sent either way. A compressed stream that stops
  // before its end fails as Io with the status, as a plain body shorter than its length does,
  // though its framing agreed. Otherwise compressed bytes stay as they came (an engine
  // download's .gz asset is checked by the digest of its own bytes).
  bool decode_content = false;
  // Tests only: a PEM file of the certificate authorities to trust instead of the system's
  // (the loopback test server's). Empty in the program: the system's store is used.
  std::string extra_ca_file;
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response, in order
  std::string body;  // raw bytes, at most max_body_bytes; empty when a body sink took them
  std::string final_url;

  // The value of the first header named `name` (compared without regard to ASCII case).
  std::optional<std::string> header(std::string_view name) const;
};

// Sends the request with its method and body. A response with any status (4xx and 5xx
// included) is a success here; callers decide what a status means.
Result<HttpResponse, HttpFailure> http_send(const HttpRequest& request);

// http_send with the method GET and no body, whatever `request` holds there.
Result<HttpResponse, HttpFailure> http_get(const HttpRequest& request);

}  // namespace korvalen::platform
