// The mixed port: CONNECT, forwarding and SOCKS5 to loopback targets, and the addresses listened
// on.

#include <signal.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "engine_fixtures.h"

namespace korvalen::test_engine::testing {
namespace {

using korvalen::platform::testing::LoopbackServer;
using korvalen::platform::testing::Response;
using Json = nlohmann::json;

// Drives a mihomo engine through its mixed port with plain sockets and checks what comes back,
// what the target site received and what the controller reports. Every test starts its own engine;
// the tests that pass traffic also run a LoopbackServer as the target. The first test reads
// /connections while its tunnel is still open, since a closed one would no longer be there to
// find. The last test works from outside the engine: listening_addresses() reads the kernel's
// socket tables, which show the address bound and not the one claimed in the log.
TEST(TestEngineMixedPort, ConnectForwardAndSocksReachLoopbackOnly) {
  RunningMihomo engine;
  ASSERT_TRUE(engine.ready) << engine.process->output();
  LoopbackServer site;
  site.set_handler([](const auto&) { return Response::text(200, "hello from the site"); });

  // CONNECT, then a plain request through the tunnel; the connection is listed while open.
  beast::tcp_stream tunnel = engine.client.connect(engine.mixed);
  const std::string authority = "127.0.0.1:" + std::to_string(site.port());
  // The buffer only points at the temporary string. Waiting with .get() in the same statement
  // keeps that string alive until the write has finished.
  asio::async_write(
      tunnel, asio::buffer("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"),
      asio::use_future)
      .get();
  std::string head;
  asio::async_read_until(tunnel, asio::dynamic_buffer(head), "\r\n\r\n", asio::use_future).get();
  // The read may take in bytes past the blank line, but the site speaks only after a request. The
  // whole head can therefore be compared, which also rules out extra headers.
  EXPECT_EQ(head, "HTTP/1.1 200 Connection established\r\n\r\n");
  http::request<http::empty_body> inner{http::verb::get, "/", 11};
  inner.set(http::field::host, authority);
  http::async_write(tunnel, inner, asio::use_future).get();
  beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  http::async_read(tunnel, buffer, answer, asio::use_future).get();
  EXPECT_EQ(answer.body(), "hello from the site");

  const Json listed = engine.get("/connections").json();
  // Exactly one entry: the tunnel, and not the controller request that asks for the list. This is
  // an ASSERT because the next line indexes element 0.
  ASSERT_EQ(listed["connections"].size(), 1u) << listed.dump();
  const Json& connection = listed["connections"][0];
  EXPECT_EQ(connection["metadata"]["type"], "HTTPS");
  EXPECT_EQ(connection["metadata"]["destinationPort"], std::to_string(site.port()));
  // Chains run from the node that carries the traffic out to the group the rule named, so the node
  // HK-01 comes before Proxy.
  EXPECT_EQ(connection["chains"], Json({"HK-01", "Proxy"}));
  EXPECT_EQ(connection["rule"], "Match");
  EXPECT_GT(listed["uploadTotal"].get<std::uint64_t>(), 0u);

  // DELETE on the whole collection closes the open tunnel, which the client notices as a failed
  // read.
  EXPECT_EQ(engine.send(http::verb::delete_, "/connections", "").status, 204u);
  std::array<char, 16> spare{};
  // Bounds the read below, so that the test cannot hang on a silent tunnel.
  tunnel.expires_after(kDeadline);
  auto read = tunnel.async_read_some(asio::buffer(spare), asio::use_future);
  EXPECT_THROW(read.get(), boost::system::system_error);

  // Absolute-form forwarding, and a target off loopback refused.
  beast::tcp_stream proxy = engine.client.connect(engine.mixed);
  // The request target is the full URL, which is how a client asks a proxy to forward. The site
  // must see only the path, "/page".
  http::request<http::empty_body> forward{http::verb::get, site.url("/page"), 11};
  forward.set(http::field::host, authority);
  http::async_write(proxy, forward, asio::use_future).get();
  http::response<http::string_body> forwarded;
  beast::flat_buffer forward_buffer;
  http::async_read(proxy, forward_buffer, forwarded, asio::use_future).get();
  EXPECT_EQ(forwarded.body(), "hello from the site");
  EXPECT_EQ(site.requests().back().target, "/page");

  beast::tcp_stream outside = engine.client.connect(engine.mixed);
  asio::async_write(outside, asio::buffer(std::string("CONNECT 192.0.2.1:443 HTTP/1.1\r\n\r\n")),
                    asio::use_future)
      .get();
  http::response<http::string_body> refused;
  beast::flat_buffer refused_buffer;
  http::async_read(outside, refused_buffer, refused, asio::use_future).get();
  EXPECT_EQ(refused.result_int(), 502u);
}

TEST(TestEngineMixedPort, Socks5ConnectAndRefusal) {
  RunningMihomo engine;
  ASSERT_TRUE(engine.ready) << engine.process->output();
  LoopbackServer site;
  site.set_handler([](const auto&) { return Response::text(200, "via socks"); });
  // Sends the SOCKS5 greeting and the CONNECT request in one write, without waiting for the method
  // reply, then reads both replies together. The stream is returned too, so that the caller can go
  // on using the tunnel.
  const auto socks_connect = [&](std::array<unsigned char, 4> address, std::uint16_t port) {
    beast::tcp_stream stream = engine.client.connect(engine.mixed);
    // Greeting 05 01 00: version 5, one method, no authentication. Request 05 01 00 01: version 5,
    // CONNECT, reserved byte, IPv4 address. The braces keep the zero bytes, where a string literal
    // would end at the first one.
    std::string request = {'\x05', '\x01', '\x00', '\x05', '\x01', '\x00', '\x01'};
    request.append(reinterpret_cast<const char*>(address.data()), 4);
    // The port goes high byte first: 443 is 0x01BB and is sent as 01 BB.
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xFF);
    asio::async_write(stream, asio::buffer(request), asio::use_future).get();
    // Two bytes of method reply and ten of connect reply: four fixed bytes, an IPv4 address and a
    // port. A refusal must have the same length, or this read would not complete.
    std::string reply(12, '\0');
    asio::async_read(stream, asio::buffer(reply), asio::use_future).get();
    return std::make_pair(std::move(stream), reply);
  };
  auto [stream, reply] = socks_connect({127, 0, 0, 1}, site.port());
  // The explicit length 4 is needed because the literal contains zero bytes. 05 00 accepts the
  // method, and the second 05 00 reports success.
  EXPECT_EQ(reply.substr(0, 4), std::string("\x05\x00\x05\x00", 4));
  http::request<http::empty_body> inner{http::verb::get, "/", 11};
  inner.set(http::field::host, "127.0.0.1");
  http::async_write(stream, inner, asio::use_future).get();
  beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  http::async_read(stream, buffer, answer, asio::use_future).get();
  EXPECT_EQ(answer.body(), "via socks");

  auto [outside, refused] = socks_connect({192, 0, 2, 1}, 443);
  // The greeting is still accepted; only the request fails, with reply code 02, not allowed by the
  // rules.
  EXPECT_EQ(refused.substr(0, 4), std::string("\x05\x00\x05\x02", 4));
}

// The port's listening sockets from /proc/net/tcp and tcp6: their local addresses in the
// kernel's hexadecimal form.
std::vector<std::string> listening_addresses(std::uint16_t port) {
  // A colon, four hexadecimal digits and the terminator take six bytes. Port 7890 gives ":1ED2".
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::vector<std::string> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_text(table));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // State 0A is listening, so established connections on the same port are passed over, as is
      // the table's heading line. The size check keeps the subtraction in substr from wrapping.
      if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == wanted) {
        found.push_back(local.substr(0, local.size() - 5));
      }
    }
  }
  return found;
}

// Addresses are honoured as written: loopback by default, every address with allow-lan and a
// controller without host, so that a configuration that opens them to the LAN shows.
TEST(TestEngineMixedPort, ListensWhereTheConfigurationSays) {
  RunningMihomo closed;
  ASSERT_TRUE(closed.ready) << closed.output();
  // Comparing the whole vector also shows that there is no second listener, such as one on IPv6.
  EXPECT_EQ(listening_addresses(closed.mixed), std::vector<std::string>{"0100007F"});
  EXPECT_EQ(listening_addresses(closed.controller), std::vector<std::string>{"0100007F"});

  // Nothing runs until start(), so the file can be written with the ports this object has already
  // picked.
  RunningEngine open("mihomo", {});
  open.dir.write("config.yaml", "mixed-port: " + std::to_string(open.mixed) +
                                    "\nallow-lan: true\nexternal-controller: ':" +
                                    std::to_string(open.controller) + "'\nsecret: " + kSecret +
                                    "\n");
  open.start({"-d", open.dir.path().string(), "-f", (open.dir.path() / "config.yaml").string()});
  ASSERT_TRUE(open.ready) << open.output();
  // Thirty-two zeros are the IPv6 wildcard address. One such socket is expected and no row in the
  // IPv4 table.
  const std::vector<std::string> everywhere = {"00000000000000000000000000000000"};
  EXPECT_EQ(listening_addresses(open.mixed), everywhere);
  EXPECT_EQ(listening_addresses(open.controller), everywhere);
  EXPECT_NE(open.output().find("Mixed(http+socks) proxy listening at: [::]:" +
                               std::to_string(open.mixed)),
            std::string::npos)
      << open.output();
  EXPECT_EQ(open.get("/configs").json()["allow-lan"], true);

  // PATCH closes it again.
  EXPECT_EQ(open.send(http::verb::patch, "/configs", R"({"allow-lan":false})").status, 204u);
  // The table is read straight after the 204, so the engine has to move its listener before it
  // answers.
  EXPECT_EQ(listening_addresses(open.mixed), std::vector<std::string>{"0100007F"});
}

}  // namespace
}  // namespace korvalen::test_engine::testing
