#pragma once

// The HTTP side of the core's controller: where it is, how a request to it is addressed and
// authenticated, and one JSON GET with fixed error texts. Every call is blocking, keeps no state
// between calls and opens a connection of its own; a controller that does not answer holds a
// caller for at most the request's time-out (5 s unless the caller asks otherwise; reads of the
// whole running state take kStateReadAgent's).
//
// Errors exist in English only: "GET <path>: HTTP <status>" (then ": <reason>" when the engine
// gave one), "GET <path>: <client error>", "read <path>: <error>", "decode <path>: <error>".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "korvalen/base/result.h"
#include "korvalen/json/json_value.h"
#include "korvalen/platform/http_client.h"

namespace korvalen::desktop {

// Port and bearer secret of a core's controller on 127.0.0.1.
struct ControllerEndpoint {
  std::uint16_t port = 0;
  std::string secret;
  bool operator==(const ControllerEndpoint&) const = default;
};

// One controller request, not yet sent: the caller may add a body, a time-out of its own, or
// ask for the body of an error answer.
using ControllerRequest = platform::HttpRequest;

// Agent settings of a request: the whole exchange and the answer's size bounded, no proxy from
// the environment, no redirect followed, plain http only. The connection itself is made within
// 5 s (or the whole time-out when that is shorter).
struct ControllerAgent {
  std::chrono::milliseconds total_timeout{5'000};
  std::size_t max_body_bytes = 10 * 1024 * 1024;
};

// For reads of the core's whole running state (GET /configs, /proxies, /rules): a profile with
// tens of thousands of nodes makes answers of tens of megabytes, which a core still busy loading
// it takes tens of seconds to write. Still bounded, in time and in size.
inline constexpr ControllerAgent kStateReadAgent{std::chrono::seconds(120), 64 * 1024 * 1024};

// "http://127.0.0.1:<port><path>" (the path exactly as given, a query included) with the header
// "Authorization: Bearer <secret>". The body of an error answer is read too: it holds the
// engine's reason.
ControllerRequest controller_request(const ControllerAgent& agent, std::string_view method,
                                     std::uint16_t port, std::string_view secret,
                                     std::string_view path);

// controller_request with a fresh agent of 5 s.
ControllerRequest new_controller_request(const ControllerEndpoint& endpoint,
                                         std::string_view method, std::string_view path);

// Sends a controller request: every answer of the engine goes through here, so that its body is
// text (bytes that are not UTF-8 replaced by U+FFFD), whatever the reader does with it next.
Result<platform::HttpResponse, platform::HttpFailure> send_controller_request(
    const ControllerRequest& request);

// How requests reach a controller. The loopback form sends them itself; the form through the
// privileged service (TUN mode) forwards them there and answers the same way. Any HTTP status
// is an answer; only a request that got none is a failure.
class ControllerClient {
 public:
  virtual ~ControllerClient() = default;
  // Sends `method` on `path` (a query included) with an optional body.
  virtual Result<platform::HttpResponse, platform::HttpFailure> send(
      std::string_view method, std::string_view path,
      const std::optional<std::string>& body = std::nullopt) const = 0;
};

// Talks to the controller on 127.0.0.1 directly, one connection per request.
class LoopbackControllerClient final : public ControllerClient {
 public:
  explicit LoopbackControllerClient(ControllerEndpoint endpoint, ControllerAgent agent = {})
      : endpoint_(std::move(endpoint)), agent_(agent) {}
  Result<platform::HttpResponse, platform::HttpFailure> send(
      std::string_view method, std::string_view path,
      const std::optional<std::string>& body = std::nullopt) const override;
  const ControllerEndpoint& endpoint() const { return endpoint_; }

 private:
  ControllerEndpoint endpoint_;
  ControllerAgent agent_;
};

// The client's description of a request that got no answer.
std::string controller_transport_error(const platform::HttpFailure& failure);

// The reason of an engine's error answer (both engines answer {"message": "…"}) on one line: runs
// of white space and control characters become one space, and a reason longer than 300
// characters is cut there and ends in "…". Empty when the body gives none.
std::string engine_error_reason(std::string_view body);

// An engine's reason (valid UTF-8) on one line, as engine_error_reason gives it.
std::string engine_reason_line(std::string_view text);

// Our text for a request the engine refused or could not serve, then ": " and the engine's own
// reason (engine_error_reason) when the answer's body gives one, so that a user sees why
// ("DNS section is disabled", "Must be a Selector"), not only a status code.
std::string with_engine_message(std::string text, std::string_view body);

// "<what>: HTTP <status>", with ": <reason>" after it when the answer's body gives one.
std::string controller_status_error(std::string_view what, int status, std::string_view body);

// GET `path` and parse the answer with the strict JSON reader.
Result<json::Value, std::string> controller_get_json(const ControllerClient& client,
                                                     std::string_view path);
Result<json::Value, std::string> controller_get_json(const ControllerEndpoint& endpoint,
                                                     std::string_view path);

// "/" + each segment with its leading "/" dropped and every byte other than A-Z a-z 0-9 - . _ ~
// written as %XX (upper-case hex). A segment that is exactly "." or ".." has its dots escaped
// too ("%2E", "%2E%2E"): the HTTP client and the core would otherwise read it as a step in the
// path, and a node named ".." would address another resource.
std::string encode_path_segments(const std::vector<std::string_view>& segments);

}  // namespace korvalen::desktop
