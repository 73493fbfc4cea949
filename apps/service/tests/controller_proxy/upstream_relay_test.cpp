/*
 * Checks three parts of the controller relay against exact text. The chunked-body decoder and the
 * /configs scrubber are fed fixed strings, with no socket involved. The proxy tests start a real
 * proxy on a free loopback port, in front of a controller socket path that does not exist, and
 * read what a plain TCP client gets back. That missing socket is enough for them, because the
 * answers they expect (502, 503 and 401) need no working core.
 */
#include "controller_proxy/upstream_relay.h"

#include "controller_proxy/controller_proxy.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "service_harness.h"

namespace korvalen::service {
namespace {

// Hands out `rest` in pieces of at most `step` bytes, then the end of the stream.
ReceiveMore pieces(std::string rest, std::size_t step) {
  // Copies of the returned callable share this one string, so reading goes on where the last call
  // stopped whichever copy is called.
  auto remaining = std::make_shared<std::string>(std::move(rest));
  return [remaining, step](char* buffer, std::size_t size) -> Result<std::size_t, int> {
    // Once `remaining` is empty the count is 0, which is how the end of the stream is told.
    const std::size_t count = std::min({size, step, remaining->size()});
    std::memcpy(buffer, remaining->data(), count);
    remaining->erase(0, count);
    return count;
  };
}

std::string decoded_or_error(const std::string& buffered, const std::string& rest) {
  // Pieces of 3 bytes make line ends straddle reads: given room for them, "+2\r\nef\r\n" arrives
  // as "+2\r", "\nef", "\r\n" and what follows.
  auto body = read_chunked_body(buffered, pieces(rest, 3));
  return body ? *body : "error: " + body.error().message;
}

TEST(ChunkedBody, Table) {
  // "+2" counts as the length 2, and an extension after ";" is ignored. The 17-digit length is
  // 2^64, one more than 64 bits hold. 1000001 is 16777217 in decimal, one byte over 16 MiB, and is
  // refused although no payload follows it.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"4;ext=1\r\nabcd\r\n", "+2\r\nef\r\n0\r\n\r\n", "abcdef"},
      {"", "4\r\nabcdXY0\r\n\r\n", "error: malformed chunk terminator"},
      {"zz\r\n", "", "error: invalid chunk hex length"},
      {"\r\n", "", "error: invalid chunk hex length"},
      {"10000000000000000\r\n", "", "error: invalid chunk hex length"},
      {"4\r\nab", "", "error: truncated chunk payload"},
      {"4", "", "error: truncated chunked response"},
      {"1000001\r\n", "", "error: chunked response too large"},
  };
  for (const auto& [buffered, rest, expected] : cases) {
    EXPECT_EQ(decoded_or_error(buffered, rest), expected) << buffered;
  }
}

TEST(ConfigsScrub, DropsControllerKeysAndSortsMembers) {
  // 18446744073709551615 is 2^64 - 1; passing it through a double would change its digits.
  auto scrubbed = scrub_configs_body(
      R"({"secret":"s","mode":"rule","external-controller":"127.0.0.1:1","external-controller-tls":"x","allow-lan":false,"big":18446744073709551615})");
  ASSERT_TRUE(scrubbed.has_value());
  EXPECT_EQ(*scrubbed, R"({"allow-lan":false,"big":18446744073709551615,"mode":"rule"})");
  EXPECT_EQ(scrub_configs_body("[]").error().message, "upstream /configs is not a JSON object");
  EXPECT_EQ(scrub_configs_body("{").error().message, "upstream /configs is not valid JSON");
}

// Nothing listens on the controller socket yet (or any more): the client hears 502; a socket path
// that does not fit a socket address is refused at start.
TEST(UpstreamSocket, AMissingCoreIsABadGatewayAndAnOverlongPathIsRefused) {
  using namespace testing;
  const std::uint16_t port = free_port();
  auto proxy =
      ControllerProxy::start({"127.0.0.1", port, false}, kUserSecret,
                             "/nonexistent/controller.sock", std::string(64, 'a'), ::geteuid());
  ASSERT_TRUE(proxy.has_value()) << proxy.error();
  const UniqueFd client = connect_tcp(port);
  // The bearer secret is needed here: a request without it is answered 401, as the connection cap
  // test shows, and would say nothing about the upstream.
  send_bytes(client.get(), "GET /version HTTP/1.1\r\nAuthorization: Bearer " +
                               std::string(kUserSecret) + "\r\n\r\n");
  const std::string answer = read_until_closed(client.get());
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("upstream controller unreachable"));

  // 121 characters, while sun_path on Linux holds 108 bytes.
  const std::string overlong = "/" + std::string(120, 'x');
  EXPECT_EQ(ControllerProxy::start({"127.0.0.1", free_port(), false}, kUserSecret, overlong,
                                   std::string(64, 'a'), ::geteuid())
                .error(),
            "controller socket path too long: " + overlong);
}

}  // namespace
}  // namespace korvalen::service

namespace korvalen::service {
namespace {

TEST(ConnectionCap, The129thConnectionIsToldToComeBackAndTheNextIsServed) {
  using namespace testing;
  const std::uint16_t port = free_port();
  auto proxy =
      ControllerProxy::start({"127.0.0.1", port, false}, kUserSecret,
                             "/nonexistent/controller.sock", std::string(64, 'a'), ::geteuid());
  ASSERT_TRUE(proxy.has_value()) << proxy.error();
  // Connections that send nothing hold their thread until the 5 s head deadline.
  std::vector<UniqueFd> idle;
  for (std::size_t i = 0; i < kMaxControllerConnections; ++i) idle.push_back(connect_tcp(port));
  // connect() returns once the kernel has finished the handshake, possibly before the proxy has
  // counted the connection, so the count is waited for.
  ASSERT_TRUE(wait_for([&] { return (*proxy)->live_connections() == kMaxControllerConnections; }));

  const UniqueFd refused = connect_tcp(port);
  EXPECT_EQ(
      read_until_closed(refused.get(), 3s),
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 38\r\nConnection: close\r\n\r\ntoo many active controller connections");

  idle.pop_back();
  // The slot is free only once the proxy has noticed the close. "Less than" rather than an exact
  // count, as other idle connections may reach their deadline meanwhile.
  ASSERT_TRUE(wait_for([&] { return (*proxy)->live_connections() < kMaxControllerConnections; }));
  const UniqueFd served = connect_tcp(port);
  // Sent without a secret: a 401 already proves that the connection was served.
  send_bytes(served.get(), "GET /version HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(read_until_closed(served.get(), 3s).starts_with("HTTP/1.1 401 Unauthorized\r\n"));
}

}  // namespace
}  // namespace korvalen::service
