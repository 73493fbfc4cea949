// The streams: traffic, logs and connections over WebSocket and chunked HTTP, with the behaviour
// file's closes, stalls and odd frames.

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include "../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "engine_fixtures.h"

namespace korvalen::test_engine::testing {
namespace {

using korvalen::platform::testing::LoopbackServer;
using korvalen::platform::testing::Response;
using Json = nlohmann::json;

// Opens the controller's streams on a running mihomo engine and compares the frames with the
// behaviour JSON it was started with. That JSON sets canned values, the interval between messages
// and faults for single streams, such as an early close or a late upgrade. Frames are read one by
// one in the order sent, so the sequence of reads in a test is part of what it checks. The last
// test takes snapshots of /connections instead, to see how canned connections are routed and
// removed.
TEST(TestEngineStreams, WebSocketTrafficLogsAndToken) {
  // The additional pair of braces makes each value an array of one object. The short interval
  // keeps the waits between frames small.
  RunningMihomo engine(
      Json{{"traffic", {{{"up", 100}, {"down", 2000}}}},
           {"stream_interval_ms", 50},
           {"log_lines", {{{"level", "warning"}, {"message", "canned warning"}}}}});
  ASSERT_TRUE(engine.ready) << engine.process->output();
  auto traffic = engine.client.open_websocket(engine.controller, "/traffic", kSecret);
  EXPECT_EQ(Client::read_frame(*traffic), "{\"up\":100,\"down\":2000}\n");

  // Browsers pass the secret as ?token= on an upgrade.
  auto logs = engine.client.open_websocket(engine.controller,
                                           std::string("/logs?level=warning&token=") + kSecret);
  EXPECT_EQ(Client::read_frame(*logs), "{\"type\":\"warning\",\"payload\":\"canned warning\"}\n");

  auto connections = engine.client.open_websocket(engine.controller, "/connections", kSecret);
  // With nothing connected the list is null and not an empty array, so a client has to accept
  // both.
  EXPECT_EQ(Json::parse(Client::read_frame(*connections))["connections"], nullptr);

  // Without an upgrade the stream is a chunked response of one JSON object per line.
  beast::tcp_stream plain = engine.client.connect(engine.controller);
  // Written by hand and read as raw bytes, because an HTTP parser would strip the chunk sizes
  // checked below.
  const std::string request = std::string("GET /traffic HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                              "Authorization: Bearer " + kSecret + "\r\n\r\n";
  asio::async_write(plain, asio::buffer(request), asio::use_future).get();
  std::string chunked;
  // No header contains "}\n", so the read stops once the first object has arrived.
  asio::async_read_until(plain, asio::dynamic_buffer(chunked), "}\n", asio::use_future).get();
  EXPECT_EQ(chunked.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << chunked;
  EXPECT_NE(chunked.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  // The chunk size is hexadecimal: 17 is 23 bytes, 22 for the object and one for the newline. The
  // blank line in front shows that this is the first chunk.
  EXPECT_NE(chunked.find("\r\n\r\n17\r\n{\"up\":100,\"down\":2000}\n"), std::string::npos)
      << chunked;

  // No secret is passed here, so the token alone decides. The refusal comes during the handshake
  // and is thrown from the open.
  EXPECT_THROW(engine.client.open_websocket(engine.controller, "/traffic?token=wrong"),
               boost::system::system_error);
  // The level is spelled `warning`; the short form is answered with an error and no stream.
  EXPECT_EQ(engine.get("/logs?level=warn").status, 400u);
}

// Closed after two messages: two frames, then the close.
// A blocking client of the Unix socket controller; reads give up after the deadline.
asio::local::stream_protocol::socket unix_connect(asio::io_context& io,
                                                  const std::filesystem::path& path) {
  asio::local::stream_protocol::socket socket(io);
  socket.connect(asio::local::stream_protocol::endpoint(path.string()));
  const timeval limit{static_cast<time_t>(kDeadline.count()), 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return socket;
}

// A directory of its own for a socket, removed with everything in it.
struct SocketDir {
  SocketDir() {
    // mkdtemp replaces the six X in place, so it needs a writable string. The name is short
    // because a Unix socket's path has to fit a small fixed field, 108 bytes on Linux.
    std::string pattern = (std::filesystem::temp_directory_path() / "kv-sock-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  // Takes the overload with an error code, since a destructor must not throw. Keep one object per
  // directory, as destroying it removes the directory.
  ~SocketDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

TEST(TestEngineStreams, UnixSocketControllerServesTheSameApiWithoutTheSecret) {
  // The socket is in the configuration from the first start: a restart would free the TCP ports
  // for a moment, and under load another test's connection can take one of them meanwhile.
  const SocketDir sockets;
  // `sockets` is declared before the engine and so destroyed after it: the directory outlives the
  // engine that listens in it.
  const std::filesystem::path socket_path = sockets.path / "controller.sock";
  RunningMihomo engine(Json{{"traffic", {{{"up", 7}, {"down", 9}}}}, {"stream_interval_ms", 50}},
                       true, [&](std::uint16_t controller, std::uint16_t mixed) {
                         // The added key starts right where the base text stops, so
                         // mihomo_config() has to end with a newline.
                         return mihomo_config(controller, mixed) +
                                "external-controller-unix: " + socket_path.string() + "\n";
                       });
  ASSERT_TRUE(engine.ready) << engine.output();
  EXPECT_NE(line_with(engine.output(), "RESTful API unix listening at: " + socket_path.string()), "")
      << engine.output();
  // The TCP controller still asks for the secret.
  EXPECT_EQ(engine.client.get(engine.controller, "/version").status, 401u);

  // Only blocking calls are made on these sockets, so the context is never run.
  asio::io_context io;
  auto socket = unix_connect(io, socket_path);
  // The request carries no Authorization header, yet it must get 200 where the TCP port gave 401.
  http::request<http::empty_body> request{http::verb::get, "/version", 11};
  request.set(http::field::host, "localhost");
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  EXPECT_EQ(response.result_int(), 200u);
  EXPECT_EQ(Json::parse(response.body())["meta"], true);

  // A second connection, used for the upgrade. The handshake sends no secret either.
  websocket::stream<asio::local::stream_protocol::socket> traffic(unix_connect(io, socket_path));
  traffic.handshake("localhost", "/traffic");
  beast::flat_buffer frame;
  traffic.read(frame);
  EXPECT_EQ(beast::buffers_to_string(frame.data()), "{\"up\":7,\"down\":9}\n");
}

TEST(TestEngineStreams, CloseAfterMessages) {
  RunningMihomo engine(
      Json{{"stream_interval_ms", 20}, {"streams", {{"traffic", {{"close_after", 2}}}}}});
  ASSERT_TRUE(engine.ready) << engine.output();
  auto traffic = engine.client.open_websocket(engine.controller, "/traffic", kSecret);
  EXPECT_NO_THROW(Client::read_frame(*traffic));
  EXPECT_NO_THROW(Client::read_frame(*traffic));
  try {
    Client::read_frame(*traffic);
    ADD_FAILURE() << "a third frame arrived";
  } catch (const boost::system::system_error& error) {
    // The code must be `closed`, which means a proper WebSocket close. A connection that was
    // merely dropped would give a different error.
    EXPECT_EQ(error.code(), websocket::error::closed);
  }
}

// Silent after one message, with pings only: the connection stays open, no text comes.
TEST(TestEngineStreams, StallWithPings) {
  RunningMihomo engine(
      Json{{"stream_interval_ms", 20},
           {"streams", {{"traffic", {{"stall_after", 1}, {"ping_while_stalled", true}}}}}});
  ASSERT_TRUE(engine.ready) << engine.output();
  auto traffic = engine.client.open_websocket(engine.controller, "/traffic", kSecret);
  // Atomic because the callback runs on the thread that drives the client's connections, while the
  // test thread waits and then reads the count.
  std::atomic<int> pings{0};
  // Control frames are handled only while a read is in progress, so the callback is set before the
  // first read.
  traffic->control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++pings;
  });
  EXPECT_NO_THROW(Client::read_frame(*traffic));
  beast::flat_buffer buffer;
  // One second is fifty intervals of 20 ms. A stream that had not stalled would deliver a frame
  // well within it, and the read would then not throw.
  beast::get_lowest_layer(*traffic).expires_after(1s);
  EXPECT_THROW(traffic->async_read(buffer, asio::use_future).get(), boost::system::system_error);
  // Counted during the read that timed out, which shows that the connection was alive while no
  // message came.
  EXPECT_GT(pings.load(), 0);
}

// A text frame that is no JSON and a binary frame, between the messages.
TEST(TestEngineStreams, OddFramesBetweenMessages) {
  // `after` counts the regular messages and not the injected frames. The order is therefore
  // message, "not json", message, binary frame; if injected frames counted, the binary one would
  // follow the text at once.
  RunningMihomo engine(
      Json{{"stream_interval_ms", 20},
           {"streams",
            {{"memory",
              {{"inject",
                {{{"after", 1}, {"data", "not json"}},
                 {{"after", 2}, {"data", "\u0001\u0002"}, {"binary", true}}}}}}}}});
  ASSERT_TRUE(engine.ready) << engine.output();
  auto memory = engine.client.open_websocket(engine.controller, "/memory", kSecret);
  EXPECT_EQ(Client::read_frame(*memory), "{\"inuse\":0,\"oslimit\":0}\n");
  EXPECT_EQ(Client::read_frame(*memory), "not json");
  // got_text() and got_binary() describe the message read last, so each check stands directly
  // after its read.
  EXPECT_TRUE(memory->got_text());
  EXPECT_TRUE(Json::parse(Client::read_frame(*memory)).contains("inuse"));
  // The characters U+0001 and U+0002 take one byte each in UTF-8, so the frame is two bytes long.
  EXPECT_EQ(Client::read_frame(*memory), std::string("\x01\x02"));
  EXPECT_TRUE(memory->got_binary());
}

// The upgrade refused with a status, or answered late.
TEST(TestEngineStreams, UpgradeRefusedOrLate) {
  RunningMihomo engine(
      Json{{"streams",
            {{"logs", {{"refuse_upgrade", 503}}}, {"connections", {{"upgrade_delay_ms", 300}}}}}});
  ASSERT_TRUE(engine.ready) << engine.output();
  try {
    engine.client.open_websocket(engine.controller, "/logs", kSecret);
    ADD_FAILURE() << "the upgrade went through";
  } catch (const boost::system::system_error& error) {
    // Any answer to the upgrade other than 101 is reported with this code; the status 503 itself
    // is not looked at.
    EXPECT_EQ(error.code(), websocket::error::upgrade_declined);
  }
  const auto before = std::chrono::steady_clock::now();
  auto connections = engine.client.open_websocket(engine.controller, "/connections", kSecret);
  // Only a lower bound is checked: a busy machine can make the upgrade slower, but never faster
  // than the delay.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  EXPECT_NO_THROW(Client::read_frame(*connections));
}

std::string routed_config(std::uint16_t controller, std::uint16_t mixed) {
  // Rules are tried from the top and the first match decides. Some name the node JP-03 directly,
  // which gives a chain of one, while others name the group Proxy, whose first member HK-01 is
  // then added in front. The suffix is written in mixed case to show that case does not matter.
  return "mixed-port: " + std::to_string(mixed) +
         "\nexternal-controller: 127.0.0.1:" + std::to_string(controller) + "\nsecret: " + kSecret +
         "\n" +
         "proxies:\n  - {name: HK-01, type: ss}\n  - {name: JP-03, type: trojan}\n"
         "proxy-groups:\n  - {name: Proxy, type: select, proxies: [HK-01, JP-03]}\n"
         "rule-providers:\n  ads: {type: inline, behavior: domain, payload: [+.ads.test]}\n"
         "rules:\n"
         "  - DOMAIN,exact.test,JP-03\n"
         "  - DOMAIN-SUFFIX,Example.COM,Proxy\n"
         "  - RULE-SET,ads,REJECT\n"
         "  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve\n"
         "  - PROCESS-NAME,curl,JP-03\n"
         "  - MATCH,Proxy\n";
}

// Connections from the behaviour file, routed by the configuration's rules, with process
// fields, UDP entries and thousands of them.
TEST(TestEngineStreams, ListedConnectionsAreRoutedByTheRules) {
  // Five single entries and one with a count of 2000 make the 2005 connections expected below.
  const Json listed =
      Json::array({{{"host", "exact.test"}},
                   {{"host", "www.example.com"},
                    {"process", "firefox"},
                    {"process_path", "/usr/bin/firefox"},
                    {"uid", 1000}},
                   {{"host", "x.ads.test"}},
                   {{"destination_ip", "10.1.2.3"},
                    {"destination_port", 53},
                    {"network", "udp"},
                    {"type", "Socks5"}},
                   {{"host", "other.test"}, {"process", "curl"}},
                   {{"host", "bulk.test"}, {"upload", 5}, {"download", 7}, {"count", 2000}}});
  RunningMihomo engine(Json{{"connections", listed}}, true, routed_config);
  ASSERT_TRUE(engine.ready) << engine.output();
  const Json snapshot = engine.get("/connections").json();
  ASSERT_EQ(snapshot["connections"].size(), 2005u);
  std::map<std::string, Json> by_host;
  for (const Json& connection : snapshot["connections"]) {
    const std::string key = connection["metadata"]["host"].get<std::string>() + "|" +
                            connection["metadata"]["destinationIP"].get<std::string>();
    by_host[key] = connection;
  }
  const auto routed = [&](const std::string& key) {
    // at() throws for a missing key, where operator[] would quietly add an empty entry.
    const Json& c = by_host.at(key);
    return Json({c["rule"], c["rulePayload"], c["chains"]});
  };
  EXPECT_EQ(routed("exact.test|"), Json({"Domain", "exact.test", {"JP-03"}}));
  // The payload is reported in lower case: Example.COM in the rule comes back as example.com.
  EXPECT_EQ(routed("www.example.com|"), Json({"DomainSuffix", "example.com", {"HK-01", "Proxy"}}));
  EXPECT_EQ(routed("x.ads.test|"), Json({"RuleSet", "ads", {"REJECT"}}));
  EXPECT_EQ(routed("|10.1.2.3"), Json({"IPCIDR", "10.0.0.0/8", {"DIRECT"}}));
  // other.test matches no domain rule, and `no-resolve` keeps the address rule from looking the
  // name up, so the process name decides.
  EXPECT_EQ(routed("other.test|"), Json({"ProcessName", "curl", {"JP-03"}}));
  EXPECT_EQ(routed("bulk.test|"), Json({"Match", "", {"HK-01", "Proxy"}}));
  const Json& firefox = by_host.at("www.example.com|")["metadata"];
  EXPECT_EQ(firefox["process"], "firefox");
  EXPECT_EQ(firefox["processPath"], "/usr/bin/firefox");
  EXPECT_EQ(firefox["uid"], 1000);
  const Json& udp = by_host.at("|10.1.2.3")["metadata"];
  EXPECT_EQ(udp["network"], "udp");
  EXPECT_EQ(udp["type"], "Socks5");
  // The port was given as the number 53 but is listed as text.
  EXPECT_EQ(udp["destinationPort"], "53");

  // DELETE takes listed connections away.
  const std::string id = by_host.at("exact.test|")["id"];
  EXPECT_EQ(engine.send(http::verb::delete_, "/connections/" + id, "").status, 204u);
  // One of 2005 is gone. The DELETE without an id then takes the rest, and the list becomes null
  // again.
  EXPECT_EQ(engine.get("/connections").json()["connections"].size(), 2004u);
  EXPECT_EQ(engine.send(http::verb::delete_, "/connections", "").status, 204u);
  EXPECT_EQ(engine.get("/connections").json()["connections"], nullptr);
}

}  // namespace
}  // namespace korvalen::test_engine::testing
