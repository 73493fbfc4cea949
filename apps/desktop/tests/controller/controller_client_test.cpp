/*
 * Checks how the program talks to the engine's local controller, from the text of a path to the
 * error a caller sees. The first tests examine path encoding and the finished request without a
 * network. The next ones send to a loopback server that records requests and plays broken answers,
 * and one runs against the test engine. The last shows when an engine's state yields an endpoint
 * at all.
 */
#include "controller/controller_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "controller/outbound_state.h"
#include "controller_test_support.h"
#include "engine/controller_endpoint.h"
#include "engine/engine_manager.h"
#include "korvalen/json/json_reader.h"

namespace korvalen::desktop {
namespace {

using platform::testing::LoopbackServer;
using platform::testing::Request;
using platform::testing::Response;
using testing::CannedController;
using testing::endpoint_of;
using testing::kOddNode;
using testing::RunningMihomo;

struct EncodeCase {
  std::vector<std::string_view> segments;
  std::string path;
};

TEST(EncodePathSegments, EscapesEveryByteOutsideTheUnreservedSet) {
  // Slashes at the start of a segment are dropped, while one inside it is escaped: //a/b becomes
  // /a%2Fb. Other characters are escaped byte by byte in UTF-8. Segments of one or two dots are
  // escaped too, since URL handling would otherwise resolve them and change the path; three dots
  // are an ordinary name. No segments give an empty path, one empty segment a single slash.
  const std::vector<EncodeCase> cases = {
      {{"proxies", "東 12/a", "delay"}, "/proxies/%E6%9D%B1%2012%2Fa/delay"},
      {{"/proxies"}, "/proxies"},
      {{"//a/b"}, "/a%2Fb"},
      {{"x%?#&+=", "A-z_0.9~"}, "/x%25%3F%23%26%2B%3D/A-z_0.9~"},
      {{"."}, "/%2E"},
      {{"proxies", "..", "delay"}, "/proxies/%2E%2E/delay"},
      {{"..."}, "/..."},
      {{"a.b"}, "/a.b"},
      {{""}, "/"},
      {{}, ""},
  };
  for (const EncodeCase& c : cases) EXPECT_EQ(encode_path_segments(c.segments), c.path);
}

TEST(ControllerRequest, AddressesLoopbackWithTheBearerSecretAndNoRedirect) {
  const auto request = new_controller_request({9090, "a b&c"}, "PATCH", "/proxies/x?y=1");
  EXPECT_EQ(request.method, "PATCH");
  // The path is appended as it stands, query included, so the caller has to encode it first.
  EXPECT_EQ(request.url, "http://127.0.0.1:9090/proxies/x?y=1");
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0].first, "Authorization");
  // The secret goes into the header unescaped, spaces and all.
  EXPECT_EQ(request.headers[0].second, "Bearer a b&c");
  EXPECT_EQ(request.total_timeout, std::chrono::seconds(5));
  EXPECT_EQ(request.max_redirects, 0);
  EXPECT_TRUE(request.plain_http_only);
}

TEST(ControllerRequest, SendsExactlyThePathMethodBodyAndHeaderPastAnEnvironmentProxy) {
  LoopbackServer server;
  server.set_handler([](const Request&) { return Response::text(204, ""); });
  // A proxy from the environment would swallow the request: the controller is reached directly.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  // Created and used while the proxy variables are set; they are removed before the checks, so a
  // failing ASSERT cannot leave them behind.
  const LoopbackControllerClient client({server.port(), "s3/cr et"});
  const std::string path = encode_path_segments({"proxies", kOddNode});
  const auto answer = client.send("PUT", path, std::string(R"({"name":"HK-01"})"));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(answer) << answer.error().detail;
  EXPECT_EQ(answer->status, 204);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  // The target arrives still encoded, so the slash in the node's name did not split the path.
  EXPECT_EQ(requests[0].target, "/proxies/%E6%9D%B1%2001%2Fx");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer s3/cr et");
  EXPECT_EQ(requests[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(requests[0].body, R"({"name":"HK-01"})");
}

TEST(ControllerGetJson, FormsItsFourErrorTexts) {
  LoopbackServer server;
  // Each path plays one kind of failure; paths not named here get a 200 whose trailing comma makes
  // the JSON invalid.
  server.set_handler([](const Request& request) {
    if (request.target == "/gone") return Response::text(503, "busy");
    if (request.target == "/refused") {
      return Response::text(400, "{\"message\": \"  yaml: line 3:\\n\\tbad key  \"}");
    }
    if (request.target == "/moved") return Response::redirect(302, "/configs");
    if (request.target == "/cut") {
      // Announces 50 bytes and sends 4, so the status is fine but the body ends early.
      return Response::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"a\"");
    }
    if (request.target == "/slow") return Response::never_answer();
    return Response::text(200, "{\"a\": 1,}");
  });
  const ControllerEndpoint endpoint{server.port(), "x"};

  // The body is not JSON with a message, so the text stops at the status.
  EXPECT_EQ(controller_get_json(endpoint, "/gone").error(), "GET /gone: HTTP 503");
  // The engine's reason follows, on one line.
  EXPECT_EQ(controller_get_json(endpoint, "/refused").error(),
            "GET /refused: HTTP 400: yaml: line 3: bad key");
  // rfind with position 0 tests for a prefix; the parser's own wording after it is left open.
  EXPECT_EQ(controller_get_json(endpoint, "/bad").error().rfind("decode /bad: ", 0), 0u);
  // A redirect is not followed: its empty body is what was read.
  EXPECT_EQ(controller_get_json(endpoint, "/moved").error().rfind("decode /moved: ", 0), 0u);
  EXPECT_EQ(controller_get_json(endpoint, "/cut").error().rfind("read /cut: ", 0), 0u);
  // Five calls, five requests: following the redirect would have made a sixth.
  EXPECT_EQ(server.request_count(), 5u);

  // The whole-request limit surfaces as a transport error (shortened here from 5 s).
  auto slow = controller_request({std::chrono::milliseconds(300)}, "GET", server.port(), "x",
                                 "/slow");
  // Sent one level lower, because controller_get_json offers no way to shorten its limit.
  const auto timed_out = platform::http_send(slow);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, platform::HttpFailureKind::Io);

  // Nothing listens on this port, so the error has the GET prefix but no HTTP status.
  const ControllerEndpoint refused{test_engine::testing::free_port(), "x"};
  const auto error = controller_get_json(refused, "/configs").error();
  EXPECT_EQ(error.rfind("GET /configs: ", 0), 0u) << error;
  EXPECT_EQ(error.find("HTTP"), std::string::npos) << error;
}

TEST(ControllerGetJson, ReadsTheTestEngineAndRefusesAWrongSecret) {
  RunningMihomo engine;
  ASSERT_TRUE(engine.ready);
  const auto configs = controller_get_json(endpoint_of(engine), "/configs");
  ASSERT_TRUE(configs) << configs.error();
  // find() gives null for a missing key, so this has to stop the test before the pointer is used.
  ASSERT_NE(configs->find("mode"), nullptr);
  EXPECT_EQ(configs->find("mode")->string, "rule");

  const ControllerEndpoint wrong{engine.controller, "not-the-secret"};
  EXPECT_EQ(controller_get_json(wrong, "/configs").error(),
            "GET /configs: HTTP 401: Unauthorized");
  // A refused login says nothing about the outbound connection, so the probe must not report it as
  // down.
  EXPECT_EQ(probe_default_outbound_delay(LoopbackControllerClient(wrong), kPrimaryProbeUrl),
            ProbeOutcome::Inconclusive);
}

TEST(ControllerEndpointRecord, IsPresentOnlyWithASecret) {
  auto manager = new_engine_manager("/nonexistent/mihomo", "/nonexistent/runtime");
  // A new manager has no secret recorded yet, which is what makes the endpoint absent.
  EXPECT_EQ(controller_endpoint(*manager), std::nullopt);
  {
    // The block ends the guard before controller_endpoint reads the same state.
    auto record = manager->state.lock();
    record->controller_port = 9097;
    record->controller_secret = "abc";
  }
  EXPECT_EQ(controller_endpoint(*manager), (ControllerEndpoint{9097, "abc"}));
}

}  // namespace
}  // namespace korvalen::desktop
