#include "controller_proxy/request_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace korvalen::service {
namespace {

constexpr std::string_view kSecret = "user-secret-0123456789";
const std::string kAuth = "Authorization: Bearer " + std::string(kSecret) + "\r\n";
const std::string kWebSocket =
    "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

std::string request(const std::string& line, const std::string& headers = kAuth,
                    const std::string& body = "") {
  return line + "\r\n" + headers + "\r\n" + body;
}

struct RefusalCase {
  std::string bytes;
  std::uint16_t status;
  std::string message;
};

class ProxyRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(ProxyRefusal, IsThePlainErrorOfItsStep) {
  const ProxyVerdict verdict = evaluate_request_bytes(GetParam().bytes, kSecret);
  const auto* error = std::get_if<PlainError>(&verdict);
  ASSERT_NE(error, nullptr) << GetParam().bytes;
  EXPECT_EQ(error->status, GetParam().status) << GetParam().bytes;
  EXPECT_EQ(error->message, GetParam().message) << GetParam().bytes;
  const std::string reason = error->status == 400   ? "Bad Request"
                             : error->status == 401 ? "Unauthorized"
                                                    : "Forbidden";
  EXPECT_EQ(error->reason, reason);
}

const std::string kSelection = "{\"name\":\"" + std::string(513, 'n') + "\"}";

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyRefusal,
    testing::Values(
        RefusalCase{request("GET /version? HTTP/1.1"), 403, "endpoint not allowed"},
        RefusalCase{request("GET /proxies/ HTTP/1.1"), 400, "empty path segment"},
        RefusalCase{request("GET //configs HTTP/1.1"), 400, "invalid request target"},
        RefusalCase{request("GET /proxies/a%00b HTTP/1.1"), 403, "unsafe character in path segment"},
        RefusalCase{request("GET /proxies/a%0Ab HTTP/1.1"), 403, "unsafe character in path segment"},
        RefusalCase{request("GET /proxies/%2e%2e HTTP/1.1"), 403, "path traversal is not allowed"},
        RefusalCase{request("GET /proxies/. HTTP/1.1"), 403, "path traversal is not allowed"},
        RefusalCase{request("GET /proxies/a%2F..%2Fconfigs HTTP/1.1"), 403,
                    "path traversal is not allowed"},
        RefusalCase{request("GET /proxies/..%5Cx/delay?timeout=1 HTTP/1.1"), 403,
                    "path traversal is not allowed"},
        RefusalCase{request("GET /proxies//delay?url=http://x HTTP/1.1"), 400,
                    "invalid request target"},
        RefusalCase{request("GET /proxies/a\\b HTTP/1.1"), 400, "invalid request target"},
        RefusalCase{request("GET /proxies/a%2Fb?x=1 HTTP/1.1"), 403, "endpoint not allowed"},
        RefusalCase{request("GET /proxies/%E8%8A HTTP/1.1"), 400, "non-utf8 path segment"},
        RefusalCase{request("GET /proxies/%4 HTTP/1.1"), 400, "truncated percent escape"},
        RefusalCase{request("GET /proxies/%zz HTTP/1.1"), 400, "invalid percent escape"},
        RefusalCase{request("PUT /configs?force=true HTTP/1.1"), 403, "endpoint not allowed"},
        RefusalCase{request("DELETE /connections HTTP/1.1"), 403, "endpoint not allowed"},
        RefusalCase{request("DELETE /connections/a.b HTTP/1.1"), 403, "endpoint not allowed"},
        RefusalCase{request("PATCH /configs HTTP/1.1", kAuth + "Content-Length: 15\r\n",
                            "{\"mode\":\"Rule\"}"),
                    403, "only mode changes are permitted"},
        RefusalCase{request("PATCH /configs HTTP/1.1", kAuth + "Content-Length: 28\r\n",
                            "{\"mode\":\"rule\",\"tun\":\"on\"}  "),
                    403, "only single-key mode patch is allowed"},
        RefusalCase{request("PATCH /configs HTTP/1.1", kAuth + "Content-Length: 257\r\n"), 403,
                    "config patch too large"},
        RefusalCase{request("PATCH /configs HTTP/1.1", kAuth + "Content-Length: 3\r\n", "{}xy"),
                    400, "unexpected pipelined request data"},
        RefusalCase{request("PATCH /configs HTTP/1.1", kAuth + "Content-Length: 9\r\n", "{}"), 400,
                    "incomplete request body"},
        RefusalCase{request("PUT /proxies/GLOBAL HTTP/1.1",
                            kAuth + "Content-Length: " + std::to_string(kSelection.size()) + "\r\n",
                            kSelection),
                    403, "missing valid node name"},
        RefusalCase{request("GET /logs?level=INFO HTTP/1.1", kAuth + kWebSocket), 403,
                    "unexpected query parameter"},
        RefusalCase{request("GET /connections?interval=1234567 HTTP/1.1", kAuth + kWebSocket), 403,
                    "unexpected query parameter"},
        RefusalCase{request("GET /traffic?token=user-secret-0123456789 HTTP/1.1",
                            "Authorization: Bearer wrong\r\n" + kWebSocket),
                    401, "invalid credentials"},
        RefusalCase{request("GET /traffic?token=a&token=b HTTP/1.1", kWebSocket), 401,
                    "duplicate token parameter"},
        RefusalCase{request("GET /traffic HTTP/1.1", kWebSocket), 401, "missing credentials"},
        RefusalCase{request("GET /version?token=user-secret-0123456789 HTTP/1.1", ""), 401,
                    "missing Authorization header"},
        RefusalCase{request("GET /version HTTP/1.1", "Authorization: Basic abc\r\n"), 401,
                    "expected Bearer authorization"},
        RefusalCase{request("GET /version HTTP/1.1", "Authorization: Bearer\r\n"), 401,
                    "malformed Authorization header"},
        RefusalCase{
            request("GET /version HTTP/1.1", "Authorization: Bearer user-secret-012345678X\r\n"),
            401, "invalid credentials"},
        RefusalCase{request("GET /version HTTP/1.1", kAuth + "Upgrade: h2c\r\n"), 400,
                    "invalid websocket handshake"},
        RefusalCase{request("GET /version HTTP/1.1", kAuth + "Content-Length: +5\r\n"), 400,
                    "invalid content-length"},
        RefusalCase{
            request("GET /version HTTP/1.1", kAuth + "Content-Length: 99999999999999999999\r\n"),
            400, "content-length overflow"},
        RefusalCase{request("GET /version HTTP/1.1", kAuth + "Content-Length: 1\r\n"), 400,
                    "unexpected request body"},
        RefusalCase{request("GET /version HTTP/1.1", kAuth + "Bad Name: x\r\n"), 400,
                    "invalid header name"},
        RefusalCase{request("GET /version HTTP/1.1", kAuth + " folded\r\n"), 400,
                    "invalid header line"},
        RefusalCase{request("GET /version HTTP/1.1", kAuth + "NoColon\r\n"), 400,
                    "malformed header"},
        RefusalCase{request("GET /version HTTP/1.1", kAuth + kAuth), 400,
                    "duplicate authorization header"},
        RefusalCase{request("GET /version HTTP/1.1", kAuth + "Transfer-Encoding: chunked\r\n"), 400,
                    "transfer-encoding is not permitted"},
        RefusalCase{request("GET /version HTTP/2"), 400, "malformed request line"},
        RefusalCase{request("GET"), 400, "missing target"},
        RefusalCase{request("GET /version"), 400, "missing HTTP version"},
        RefusalCase{request("GET /ver\xff HTTP/1.1"), 400, "non-utf8 request headers"},
        RefusalCase{"GET /version HTTP/1.1\r\n" + std::string(16400, 'a'), 400,
                    "request headers too large"}));

struct ForwardCase {
  std::string bytes;
  ForwardRequest expected;
};

class ProxyForward : public testing::TestWithParam<ForwardCase> {};

TEST_P(ProxyForward, RebuildsTheUpstreamRequest) {
  const ProxyVerdict verdict = evaluate_request_bytes(GetParam().bytes, kSecret);
  const auto* forward = std::get_if<ForwardRequest>(&verdict);
  ASSERT_NE(forward, nullptr) << std::get<PlainError>(verdict).message;
  EXPECT_EQ(*forward, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyForward,
    testing::Values(
        ForwardCase{request("GET /version HTTP/1.1", kAuth + "Content-Length: 0\r\n"),
                    {"GET", "/version", "", false}},
        ForwardCase{request("GET /configs HTTP/1.0",
                            "authorization: bearer " + std::string(kSecret) + "\r\n"),
                    {"GET", "/configs", "", true}},
        ForwardCase{request("GET /proxies/%E8%8A%82 HTTP/1.1"),
                    {"GET", "/proxies/%E8%8A%82", "", false}},
        ForwardCase{request("GET /proxies/a%20b/delay?url=http%3A%2F%2Fx&timeout=5000 HTTP/1.1"),
                    {"GET", "/proxies/a%20b/delay?url=http%3A%2F%2Fx&timeout=5000", "", false}},
        // Names holding "/" or "\\" travel as one escaped segment, passed on byte for byte.
        ForwardCase{request("GET /proxies/%2F HTTP/1.1"), {"GET", "/proxies/%2F", "", false}},
        ForwardCase{request("GET /proxies/HK%2F01%5Cb/delay?url=http%3A%2F%2Fx&timeout=5000 "
                            "HTTP/1.1"),
                    {"GET", "/proxies/HK%2F01%5Cb/delay?url=http%3A%2F%2Fx&timeout=5000", "",
                     false}},
        ForwardCase{request("GET /group/a%2F.b/delay?url=http://x/y&timeout=5000 HTTP/1.1"),
                    {"GET", "/group/a%2F.b/delay?url=http://x/y&timeout=5000", "", false}},
        ForwardCase{request("PUT /proxies/G%2F1 HTTP/1.1", kAuth + "Content-Length: 15\r\n",
                            "{\"name\":\"a\\\\b\"}"),
                    {"PUT", "/proxies/G%2F1", "{\"name\":\"a\\\\b\"}", false}},
        ForwardCase{request("DELETE /proxies/a%5Cb HTTP/1.1"),
                    {"DELETE", "/proxies/a%5Cb", "", false}},
        ForwardCase{request("PATCH /configs HTTP/1.1", kAuth + "Content-Length: 19\r\n",
                            "{ \"mode\" : \"rule\" }"),
                    {"PATCH", "/configs", "{\"mode\":\"rule\"}", false}},
        ForwardCase{request("PUT /proxies/GLOBAL HTTP/1.1", kAuth + "Content-Length: 11\r\n",
                            "{\"name\":\"\"}"),
                    {"PUT", "/proxies/GLOBAL", "{\"name\":\"\"}", false}},
        ForwardCase{request("DELETE /connections/ab-1_2 HTTP/1.1"),
                    {"DELETE", "/connections/ab-1_2", "", false}}));

TEST(ProxyUpgrade, DropsTheTokenAndKeepsTheAllowedParameter) {
  const ProxyVerdict verdict = evaluate_request_bytes(
      request("GET /logs?level=info&token=user-secret-0123456789 HTTP/1.1", kWebSocket), kSecret);
  ASSERT_TRUE(std::holds_alternative<UpgradeRequest>(verdict));
  EXPECT_EQ(std::get<UpgradeRequest>(verdict),
            (UpgradeRequest{"/logs?level=info", "dGhlIHNhbXBsZSBub25jZQ=="}));
}

}  // namespace
}  // namespace korvalen::service
