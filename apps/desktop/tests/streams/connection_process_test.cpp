/*
 * Exercises finding the local program behind a proxy connection, from the port fields of one
 * connection's metadata up to the rows sent to a page. Parsing and request building are fed JSON
 * texts, while the lookup is run on real loopback sockets opened by this process, so the expected
 * owner is this very executable. The row tests share a ConnectionProcessCache between calls: one
 * build_connection_rows call starts a lookup and leaves it pending, and a later call collects its
 * answer. The last test follows the whole path, with a child program holding a connection through
 * a running engine.
 */
#include "streams/connection_process.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <filesystem>

#include "../engine/engine_test_support.h"
#include "../support/announcing_child.h"
#include "korvalen/json/json_reader.h"
#include "korvalen/text/utf8.h"
#include "stream_test_support.h"
#include "streams/connection_rows.h"
#include "streams/traffic_streams.h"

namespace korvalen::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::eventually;

// Dereferences the parse result without a check, so the text given has to be valid JSON.
json::Value parsed(const std::string& text) { return *json::parse(text); }

TEST(ReadPortField, AcceptsPortsAsNumbersAndPlainDecimalTexts) {
  // The first member is raw JSON, so the quoted forms are texts and the bare ones numbers. Usable
  // ports run from 1 to 65535: 65536 has to be refused rather than wrap to 0 in the 16-bit result.
  // A leading plus is accepted in a text, but needs digits after it.
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {R"("8080")", 8080}, {R"("+8080")", 8080}, {"8080", 8080}, {"65535", 65535},
      {R"("0")", std::nullopt}, {R"("-1")", std::nullopt}, {R"("65536")", std::nullopt},
      {R"("+")", std::nullopt}, {R"("")", std::nullopt}, {"70000", std::nullopt},
      {"0", std::nullopt}, {"-1", std::nullopt}, {"80.5", std::nullopt},
      {R"(" 80")", std::nullopt}, {"true", std::nullopt},
  };
  for (const auto& [value, port] : cases) {
    EXPECT_EQ(read_port_field(parsed(R"({"p": )" + value + "}"), "p"), port) << value;
  }
  // An array has no named fields, so the reader has to answer with nothing here too.
  EXPECT_EQ(read_port_field(parsed("[1]"), "p"), std::nullopt);
}

// The source port is written as a text and the inbound port as a number, so each request built
// from this covers both forms. The arguments are pasted in without escaping.
std::string metadata(const std::string& source, const std::string& inbound,
                     const std::string& network, const std::string& type) {
  return R"({"sourceIP": ")" + source + R"(", "sourcePort": "50000", "inboundIP": ")" + inbound +
         R"(", "inboundPort": 7890, "network": ")" + network + R"(", "type": ")" + type + R"("})";
}

TEST(ConnectionProcessRequest, AsksOnlyForLoopbackConnectionsToTheProxyInbounds) {
  // The key is seen from the client's socket: the source address and port become the local end,
  // the inbound ones the remote end.
  const auto tcp = connection_process_request("c1", parsed(metadata("127.0.0.1", "127.0.0.1",
                                                                    "tcp", "HTTP")));
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->connection_id, "c1");
  EXPECT_EQ(tcp->key.kind, ConnectionProcessKey::Kind::Tcp);
  EXPECT_EQ(tcp->key.local, socket_address_from("127.0.0.1", 50000));
  EXPECT_EQ(tcp->key.remote, socket_address_from("127.0.0.1", 7890));

  // An IPv4-mapped source is reduced to plain IPv4 while ::1 stays IPv6, so the two ends of one
  // key can differ in family.
  const auto mapped = connection_process_request(
      "c2", parsed(metadata("::ffff:127.0.0.1", "::1", "tcp", "Socks5")));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->key.local, socket_address_from("127.0.0.1", 50000));
  EXPECT_FALSE(mapped->key.local.ipv6);
  EXPECT_TRUE(mapped->key.remote.ipv6);

  const auto udp = connection_process_request("c3", parsed(metadata("127.0.0.2", "127.0.0.1",
                                                                    "udp", "Socks5")));
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->key.kind, ConnectionProcessKey::Kind::Udp);

  // Each text breaks one condition and meets the others: UDP on an HTTP inbound, a Tun inbound, a
  // source outside loopback, a wildcard inbound address, an empty source, and a source port of 0.
  for (const auto& refused : {metadata("127.0.0.1", "127.0.0.1", "udp", "HTTP"),
                              metadata("127.0.0.1", "127.0.0.1", "tcp", "Tun"),
                              metadata("10.0.0.1", "127.0.0.1", "tcp", "HTTP"),
                              metadata("::ffff:127.0.0.1", "0.0.0.0", "tcp", "HTTP"),
                              metadata("", "127.0.0.1", "tcp", "HTTP"),
                              std::string(R"({"sourceIP": "127.0.0.1", "inboundIP": "127.0.0.1",)"
                                          R"( "sourcePort": 0, "inboundPort": 1,)"
                                          R"( "network": "tcp", "type": "HTTP"})")}) {
    EXPECT_FALSE(connection_process_request("c", parsed(refused))) << refused;
  }
}

ConnectionProcessAnswer look_up(ConnectionProcessRequests requests) {
  std::promise<ConnectionProcessAnswer> promise;
  // The future has to be taken before the promise is moved away. get() then blocks until the
  // lookup sets a value, and throws if the promise is destroyed without one.
  auto future = promise.get_future();
  lookup_connection_processes(std::move(requests), std::move(promise));
  return future.get();
}

// The link /proc/self/exe leads to the running executable. The file name comes first and the full
// path second, the order in which the row test reads them back.
ProcessIdentity this_process() {
  const auto path = std::filesystem::read_symlink("/proc/self/exe");
  return {path.filename().string(), path.string()};
}

TEST(LookupConnectionProcesses, FindsThisProcessBehindItsOwnSockets) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, so the keys below have to read the real one back from
  // the sockets.
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  // The kernel completes the handshake from the listen queue, so connect() returns before accept()
  // is called and one thread can do both.
  client.connect(listener.local_endpoint());
  asio::ip::tcp::socket accepted = listener.accept();
  asio::ip::udp::socket udp(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket wildcard(io, {asio::ip::make_address("0.0.0.0"), 0});

  const auto local_port = client.local_endpoint().port();
  ConnectionProcessKey tcp_key{ConnectionProcessKey::Kind::Tcp,
                               *socket_address_from("127.0.0.1", local_port),
                               *socket_address_from("127.0.0.1", listener.local_endpoint().port())};
  // A UDP key carries just the local end; its remote address stays empty.
  ConnectionProcessKey udp_key{ConnectionProcessKey::Kind::Udp,
                               *socket_address_from("127.0.0.1", udp.local_endpoint().port()), {}};
  ConnectionProcessKey wildcard_key{
      ConnectionProcessKey::Kind::Udp,
      *socket_address_from("127.0.0.1", wildcard.local_endpoint().port()), {}};
  // Differs from the live connection in the remote port alone, so a match on the local end without
  // the remote one would show up as an extra answer.
  ConnectionProcessKey closed_key = tcp_key;
  closed_key.remote.port = static_cast<std::uint16_t>(closed_key.remote.port + 1);

  const ConnectionProcessAnswer answer =
      look_up({{"a", tcp_key}, {"b", tcp_key}, {"u", udp_key}, {"w", wildcard_key},
               {"x", closed_key}});
  EXPECT_EQ(answer.size(), 3u);
  for (const char* id : {"a", "b"}) {
    const auto found = answer.find({id, tcp_key});
    ASSERT_NE(found, answer.end()) << id;
    EXPECT_EQ(found->second, this_process());
  }
  EXPECT_EQ(answer.count({"u", udp_key}), 1u);
  EXPECT_EQ(answer.count({"w", wildcard_key}), 0u);
  // An empty request list still has to fulfil the promise, or get() would not return normally.
  EXPECT_TRUE(look_up({}).empty());
}

TEST(LookupConnectionProcesses, ReadsIpv6RowsWordByWord) {
  asio::io_context io;
  // The error_code overloads keep a machine without IPv6 from throwing. Each step runs if the ones
  // before it succeeded, and the first error skips the test.
  boost::system::error_code error;
  asio::ip::tcp::acceptor listener(io);
  listener.open(asio::ip::tcp::v6(), error);
  if (!error) listener.bind({asio::ip::make_address("::1"), 0}, error);
  if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
  if (error) GTEST_SKIP() << "no IPv6 loopback here: " << error.message();
  asio::ip::tcp::socket client(io);
  client.connect(listener.local_endpoint());
  asio::ip::tcp::socket accepted = listener.accept();
  // All bytes of ::1 are zero but the last, so an address read with its bytes in the wrong order
  // would not equal this key.
  const ConnectionProcessKey key{
      ConnectionProcessKey::Kind::Tcp,
      *socket_address_from("::1", client.local_endpoint().port()),
      *socket_address_from("::1", listener.local_endpoint().port())};
  const auto answer = look_up({{"v6", key}});
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer.begin()->second, this_process());
}

TEST(ConnectionRowsAttribution, NamesTheLocalProgramOnceTheLookupAnswered) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(listener.local_endpoint());
  asio::ip::tcp::socket accepted = listener.accept();
  // Both process fields are empty, so a name in the row can come from the lookup alone.
  const nlohmann::json connection = {
      {"id", "c1"},
      {"metadata",
       {{"sourceIP", "127.0.0.1"}, {"sourcePort", std::to_string(client.local_endpoint().port())},
        {"inboundIP", "127.0.0.1"}, {"inboundPort", listener.local_endpoint().port()},
        {"network", "tcp"}, {"type", "HTTP"}, {"process", ""}, {"processPath", ""}}}};
  const std::string snapshot = nlohmann::json{{"connections", {connection}}}.dump();

  ConnectionProcessCache cache;
  // The first call cannot name the program yet: it starts the lookup, leaves it in cache.pending
  // and returns the row with an empty name instead of waiting.
  auto rows = build_connection_rows(snapshot, &cache);
  EXPECT_EQ((*rows)["rows"][0]["process"], "");
  EXPECT_TRUE(cache.pending);
  // Every retry builds the rows again, because the answer is taken up inside that call. The result
  // is kept in rows for the check of the name below.
  EXPECT_TRUE(eventually([&] {
    rows = build_connection_rows(snapshot, &cache);
    return (*rows)["rows"][0]["process_path"] == this_process().second;
  }, 10s));
  EXPECT_EQ((*rows)["rows"][0]["process"], this_process().first);
  EXPECT_EQ(cache.miss_counter, 0);

  // The connection closed: the entry goes, and no lookup is asked for.
  build_connection_rows(R"({"connections": []})", &cache);
  EXPECT_TRUE(cache.entries.empty());
  // No "connections" array: the cache is left as it is.
  cache.miss_counter = 2;
  build_connection_rows(R"({"memory": 1})", &cache);
  EXPECT_EQ(cache.miss_counter, 2);
}

TEST(ConnectionRowsAttribution, WaitsLongerAfterThreeLookupsThatBroughtNothing) {
  // The addresses pass the conditions for a lookup, but no connection between ports 1 and 2 is
  // expected to exist, so each lookup comes back empty.
  const std::string snapshot =
      R"({"connections": [{"id": "gone", "metadata": {"sourceIP": "127.0.0.1",
          "sourcePort": 1, "inboundIP": "127.0.0.1", "inboundPort": 2, "network": "tcp",
          "type": "HTTP"}}]})";
  ConnectionProcessCache cache;
  build_connection_rows(snapshot, &cache);
  // Each round's build call first counts the finished lookup as a miss and then decides on the
  // next one. After misses 1 and 2 a new lookup is pending; after the third, 5 s is no longer
  // enough and none is started.
  for (int miss = 1; miss <= 3; ++miss) {
    ASSERT_TRUE(cache.pending);
    // Waits without taking the result, which leaves it for the build call below to collect.
    cache.pending->wait();
    *cache.last_lookup_start -= 5s;  // the interval has passed
    build_connection_rows(snapshot, &cache);
    EXPECT_EQ(cache.miss_counter, miss);
    EXPECT_EQ(cache.pending.has_value(), miss < 3) << miss;
  }
  // After three misses a lookup waits 10 s.
  *cache.last_lookup_start -= 5s;
  // No lookup began in the last round, so the two shifts of 5 s add up to the 10 s now needed.
  build_connection_rows(snapshot, &cache);
  EXPECT_TRUE(cache.pending);
}

// A program started from a folder whose name is Latin-1, not UTF-8 ("café" with byte 0xE9), holds
// a connection through the engine's mixed port while the connections stream runs with
// attribution: the row names the program with U+FFFD for the bytes, and the reader lives on.
TEST(ConnectionsStreamAttribution, NamesAProgramWhosePathIsNotUtf8WithReplacementCharacters) {
  testing::RunningMihomo engine(nlohmann::json{{"stream_interval_ms", 50}});
  ASSERT_TRUE(engine.ready) << engine.output();
  asio::io_context io;
  asio::ip::tcp::acceptor target(io, {asio::ip::make_address("127.0.0.1"), 0});
  testing::TempDir dir;
  // The escape ends after E9 because the next character is no hex digit; the same holds for
  // "sh\xE9ll" below.
  const std::filesystem::path folder = dir.path() / "caf\xE9";
  std::filesystem::create_directories(folder);
  const std::filesystem::path program = folder / "sh\xE9ll";
  // Copying the shell gives the child an executable path inside the folder. It has to be bash, as
  // the script relies on its /dev/tcp redirection.
  std::filesystem::copy_file("/bin/bash", program);
  // The shell opens the proxy connection on descriptor 5, asks for the target, announces the
  // proxy's answer on descriptor 3 and then holds the connection until it is ended (the target
  // never sends anything).
  const std::string script =
      "exec 5<>/dev/tcp/127.0.0.1/" + std::to_string(engine.mixed) +
      "; printf 'CONNECT 127.0.0.1:" + std::to_string(target.local_endpoint().port()) +
      " HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n' >&5; read -r answer <&5; echo \"$answer\" >&3;"
      " while read -r rest <&5; do :; done";
  testing::AnnouncingChild client(program, {"-c", script});
  // A 200 in the announced answer shows that the tunnel stands before the stream is started.
  ASSERT_NE(client.announcement().find(" 200"), std::string::npos) << client.announcement();

  testing::RecordedStreams recorded;
  start_connections_worker(
      recorded.streams,
      stream_url(engine.controller, "/connections", test_engine::testing::kSecret), true);
  const std::string path = text::to_utf8_lossy(program.native());
  // Makes sure that each 0xE9 byte became one U+FFFD, so the comparison below cannot pass on an
  // unconverted path.
  ASSERT_NE(path.find("caf\uFFFD/sh\uFFFDll"), std::string::npos);
  EXPECT_TRUE(eventually([&] {
    // Looks through all recorded events, since early ones may have been sent before the lookup
    // answered and still lack the name.
    for (const auto& event : recorded.recorder->events(kConnectionsDataEvent)) {
      for (const auto& row : event.payload["rows"]) {
        if (row["process"] == "sh\uFFFDll" && row["process_path"] == path) return true;
      }
    }
    return false;
  }, 20s)) << [&] {
    // Runs on failure only, because the assertion evaluates its streamed message just then.
    const auto events = recorded.recorder->events(kConnectionsDataEvent);
    return events.empty() ? std::string("no rows") : events.back().payload.dump();
  }();
}

}  // namespace
}  // namespace korvalen::desktop
