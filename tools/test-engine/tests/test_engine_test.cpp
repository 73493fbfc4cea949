/*
 * Runs the test engine as a child process, under the name mihomo or sing-box, and checks from
 * outside that its output, exit status, controller API and proxy port look as expected. One-shot
 * cases write files into an EngineDir and let run_engine collect the output and status.
 * Long-running mihomo cases go through RunningMihomo, which writes the files, starts the process
 * and normally waits for the controller before the test sends requests. Knobs passed as JSON to
 * behaviour() select canned delays, stream data, failures and crashes, and have to be written
 * before the engine starts. Expected texts are compared literally, down to newlines and chunk
 * sizes.
 */
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "engine_harness.h"

namespace korvalen::test_engine::testing {
namespace {

using korvalen::platform::testing::LoopbackServer;
using korvalen::platform::testing::Response;
using Json = nlohmann::json;

// Goes into both engines' configurations and into the client's requests, so the two sides agree
// through one definition.
constexpr const char* kSecret = "s3cret";

// The tests below depend on the details here. HK-01 comes first in both groups, so it is the
// member in use at the start. `US 02/b` has a space and a slash to exercise percent-encoding.
// JP-03 belongs to Auto but not to Proxy, which makes it a name that exists yet cannot be selected
// there. Loopback targets miss the example.com rule and fall through to MATCH, hence to Proxy.
std::string mihomo_config(std::uint16_t controller, std::uint16_t mixed) {
  return "mixed-port: " + std::to_string(mixed) + "\n" +
         "external-controller: 127.0.0.1:" + std::to_string(controller) + "\n" +
         "secret: " + kSecret + "\n" +
         "proxies:\n"
         "  - {name: HK-01, type: ss, udp: true}\n"
         "  - {name: US 02/b, type: vmess}\n"
         "  - {name: JP-03, type: trojan}\n"
         "proxy-groups:\n"
         "  - {name: Proxy, type: select, proxies: [HK-01, US 02/b, DIRECT]}\n"
         "  - {name: Auto, type: url-test, proxies: [HK-01, JP-03], url: 'http://probe.test/204'}\n"
         "rules:\n"
         "  - DOMAIN-SUFFIX,example.com,Auto\n"
         "  - MATCH,Proxy\n";
}

// A mihomo copy with a configuration, started and ready.
struct RunningMihomo {
  // With await_ready false the constructor returns right after the start and `ready` stays false,
  // so the test must find its own sign of progress in the output.
  explicit RunningMihomo(const Json& knobs = Json::object(), bool await_ready = true)
      : dir("mihomo"), controller(free_port()), mixed(free_port()) {
    if (!knobs.empty()) dir.behaviour(knobs);
    // Both files have to be in the directory before the process is created, since the command line
    // already points at config.yaml.
    dir.write("config.yaml", mihomo_config(controller, mixed));
    process.emplace(dir, std::vector<std::string>{"-d", dir.path().string(), "-f",
                                                  (dir.path() / "config.yaml").string()});
    if (await_ready) ready = client.wait_ready(controller, kSecret);
  }
  // These two helpers present kSecret on each request; tests of a refused secret call `client`
  // directly instead.
  HttpReply get(const std::string& target) { return client.get(controller, target, kSecret); }
  HttpReply send(http::verb method, const std::string& target, const std::string& body) {
    return client.request(controller, method, target, kSecret, body);
  }

  // Declaration order matters: members are destroyed in reverse, so the process object goes before
  // the client and before the directory it was started from.
  EngineDir dir;
  std::uint16_t controller;
  std::uint16_t mixed;
  Client client;
  // Optional because construction must wait until the constructor body has written the files.
  std::optional<EngineProcess> process;
  bool ready = false;
};

// --- command lines --------------------------------------------------------------------------

TEST(TestEngineCommandLine, VersionOutputsMatchTheEngines) {
  EngineDir mihomo("mihomo");
  auto [mihomo_out, mihomo_status] = run_engine(mihomo, {"-v"});
  EXPECT_TRUE(mihomo_status.exited_with(0));
  // rfind with position 0 can match only at the start, so a result of 0 is a prefix test. It is
  // used throughout where the tail of the text, here what follows `go`, is not fixed by the test.
  EXPECT_EQ(mihomo_out.rfind("Mihomo Meta v1.19.2 linux amd64 with go", 0), 0u) << mihomo_out;
  EXPECT_NE(mihomo_out.find("\nUse tags: with_gvisor\n"), std::string::npos);

  EngineDir singbox("sing-box");
  // The knob replaces the reported version. It is given without a leading `v`, and both the long
  // and the short form below must print it unchanged.
  singbox.behaviour({{"version", "1.12.0"}});
  auto [long_out, long_status] = run_engine(singbox, {"version"});
  EXPECT_TRUE(long_status.exited_with(0));
  EXPECT_EQ(long_out.rfind("sing-box version 1.12.0\n\nEnvironment: go", 0), 0u) << long_out;
  EXPECT_NE(long_out.find("\nCGO: disabled\n"), std::string::npos);
  auto [short_out, short_status] = run_engine(singbox, {"version", "-n"});
  EXPECT_EQ(short_out, "1.12.0\n");
}

// A bad flag ends with status 2, whereas a bad configuration in the next test ends with status 1.
TEST(TestEngineCommandLine, UnknownMihomoFlagExitsTwo) {
  EngineDir dir("mihomo");
  auto [out, status] = run_engine(dir, {"-x"});
  EXPECT_TRUE(status.exited_with(2));
  EXPECT_EQ(out.rfind("flag provided but not defined: -x\n", 0), 0u) << out;
}

TEST(TestEngineCommandLine, UnreadableConfigsGiveTheEnginesFatalLines) {
  EngineDir mihomo("mihomo");
  // Well-formed YAML with an unknown mode, so the failure comes from checking the value and not
  // from the YAML parser.
  mihomo.write("config.yaml", "mode: sideways\n");
  auto [mihomo_out, mihomo_status] = run_engine(
      mihomo, {"-d", mihomo.path().string(), "-f", (mihomo.path() / "config.yaml").string()});
  EXPECT_TRUE(mihomo_status.exited_with(1));
  EXPECT_NE(mihomo_out.find(" level=fatal msg=\"Parse config error: invalid mode\"\n"),
            std::string::npos)
      << mihomo_out;

  // Overwrites the same file. The message must carry the zero-based rule index and the rule's own
  // text, with `Nope` undefined in a configuration that has no proxies.
  mihomo.write("config.yaml", "rules:\n  - MATCH,Nope\n");
  auto [rule_out, rule_status] = run_engine(
      mihomo, {"-d", mihomo.path().string(), "-f", (mihomo.path() / "config.yaml").string()});
  EXPECT_NE(rule_out.find(
                "msg=\"Parse config error: rules[0] [MATCH,Nope] error: proxy [Nope] not found\""),
            std::string::npos)
      << rule_out;

  EngineDir singbox("sing-box");
  // JSON cut off after the key makes decoding fail once the file has been read, unlike the missing
  // file further down, which fails on opening.
  singbox.write("config.yaml", "{\"log\": ");
  auto [singbox_out, singbox_status] =
      run_engine(singbox, {"run", "-D", singbox.path().string(), "-c", "config.yaml"});
  EXPECT_TRUE(singbox_status.exited_with(1));
  // Without --disable-color the level is wrapped in escape sequences: `\x1b[31m` switches to red
  // and `\x1b[0m` resets. The decoder's own wording after the colon is left unchecked.
  EXPECT_EQ(singbox_out.rfind("\x1b[31mFATAL\x1b[0m[0000] decode config at config.yaml: ", 0), 0u)
      << singbox_out;
  // The whole output can be compared here because the colour codes are off and the path is echoed
  // as it was given, relative, not resolved against the -D directory.
  auto [plain_out, plain_status] = run_engine(
      singbox, {"run", "-D", singbox.path().string(), "-c", "missing.json", "--disable-color"});
  EXPECT_EQ(
      plain_out,
      "FATAL[0000] read config at missing.json: open missing.json: no such file or directory\n");
}

TEST(TestEngineCommandLine, MihomoTestModeReportsTheConfigFile) {
  EngineDir dir("mihomo");
  const std::string path = (dir.path() / "config.yaml").string();
  dir.write("config.yaml", "mixed-port: 0\n");
  auto [good_out, good_status] = run_engine(dir, {"-t", "-d", dir.path().string(), "-f", path});
  EXPECT_TRUE(good_status.exited_with(0));
  EXPECT_NE(good_out.find("configuration file " + path + " test is successful\n"),
            std::string::npos);
  // An unclosed bracket is a YAML syntax error. In test mode it is logged at level=error and
  // followed by the summary line, where a normal run logs level=fatal.
  dir.write("config.yaml", "mode: [\n");
  auto [bad_out, bad_status] = run_engine(dir, {"-t", "-d", dir.path().string(), "-f", path});
  EXPECT_TRUE(bad_status.exited_with(1));
  EXPECT_NE(bad_out.find(" level=error msg=\"yaml: "), std::string::npos) << bad_out;
  EXPECT_NE(bad_out.find("configuration file " + path + " test failed\n"), std::string::npos);
}

// --- controller ---------------------------------------------------------------------------

TEST(TestEngineController, BearerSecretIsChecked) {
  RunningMihomo engine;
  ASSERT_TRUE(engine.ready) << engine.process->output();
  const HttpReply version = engine.get("/version");
  EXPECT_EQ(version.json(), Json({{"meta", true}, {"version", "v1.19.2"}}));
  EXPECT_EQ(version.headers.at("Content-Type"), "application/json; charset=utf-8");

  for (const std::string secret : {"", "wrong"}) {
    const HttpReply refused = engine.client.get(engine.controller, "/version", secret);
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.body, "{\"message\":\"Unauthorized\"}\n");
  }
  // No secret argument is passed here, and the answer is still 404 rather than 401: an unknown
  // path is reported as such before authorization comes into play.
  const HttpReply unknown = engine.client.get(engine.controller, "/nowhere");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, "404 page not found\n");
  // The path exists but does not take POST, so the answer is 405 and not the 404 of an unknown
  // path.
  EXPECT_EQ(engine.send(http::verb::post, "/version", "").status, 405u);
  EXPECT_NE(engine.process->output().find("msg=\"RESTful API listening at: 127.0.0.1:" +
                                          std::to_string(engine.controller) + "\""),
            std::string::npos);
}

TEST(TestEngineController, ConfigsPatchAndReload) {
  // The knob makes reloads through PUT fail with the given text; changes through PATCH must go on
  // working under it.
  RunningMihomo engine(Json{{"reject_reload", "reload refused by test"}});
  ASSERT_TRUE(engine.ready) << engine.process->output();
  Json configs = engine.get("/configs").json();
  EXPECT_EQ(configs["mixed-port"], engine.mixed);
  EXPECT_EQ(configs["mode"], "rule");

  // The mode is accepted in any letter case and reported back in lower case: `GLOBAL` goes in,
  // `global` comes out.
  EXPECT_EQ(engine.send(http::verb::patch, "/configs", R"({"mode":"GLOBAL"})").status, 204u);
  EXPECT_EQ(engine.get("/configs").json()["mode"], "global");
  // An unknown mode and a port sent as a string get the same answer, so a client cannot tell from
  // the message which field was at fault.
  for (const std::string body : {"", "{\"mode\":\"sideways\"}", "{\"mixed-port\":\"80\"}"}) {
    const HttpReply refused = engine.send(http::verb::patch, "/configs", body);
    EXPECT_EQ(refused.status, 400u) << body;
    EXPECT_EQ(refused.json(), Json({{"message", "Body invalid"}}));
  }

  // A new mixed port is listened on at once.
  const std::uint16_t moved = free_port();
  EXPECT_EQ(engine.send(http::verb::patch, "/configs", Json({{"mixed-port", moved}}).dump()).status,
            204u);
  EXPECT_EQ(engine.get("/configs").json()["mixed-port"], moved);
  // connect() throws when nothing is listening, so the lack of an exception shows that the new
  // port is open, not merely stored.
  EXPECT_NO_THROW(engine.client.connect(moved));

  // The path check runs before the knob has its say: although reloads are set to be refused, the
  // message is about the path. The next request gets past that check and meets the knob's text.
  const HttpReply relative = engine.send(http::verb::put, "/configs", R"({"path":"config.yaml"})");
  EXPECT_EQ(relative.status, 400u);
  EXPECT_EQ(relative.json()["message"], "path is not a absolute path");
  const HttpReply rejected = engine.send(http::verb::put, "/configs", R"({"path":""})");
  EXPECT_EQ(rejected.status, 400u);
  EXPECT_EQ(rejected.json()["message"], "reload refused by test");
}

TEST(TestEngineController, ReloadReplacesProxiesAndKeepsTheController) {
  RunningMihomo engine;
  ASSERT_TRUE(engine.ready) << engine.process->output();
  // `payload` carries the configuration inline, in place of a path. It goes through the same rule
  // check as a file at start-up, but a failure becomes a 400 reply and the engine keeps running,
  // as the next requests need.
  const HttpReply broken = engine.send(http::verb::put, "/configs",
                                       Json({{"payload", "rules:\n  - MATCH,Gone\n"}}).dump());
  EXPECT_EQ(broken.status, 400u);
  EXPECT_EQ(broken.json()["message"], "rules[0] [MATCH,Gone] error: proxy [Gone] not found");

  // The payload names another secret, yet the following get() still presents kSecret and must
  // succeed: a reload replaces the proxies but leaves the controller's secret as it was at the
  // start.
  const std::string payload = "secret: other\nproxies:\n  - {name: NEW-1, type: http}\n";
  EXPECT_EQ(engine.send(http::verb::put, "/configs?force=true", Json({{"payload", payload}}).dump())
                .status,
            204u);
  const Json proxies = engine.get("/proxies").json()["proxies"];
  EXPECT_TRUE(proxies.contains("NEW-1"));
  EXPECT_FALSE(proxies.contains("HK-01"));
  // The built-in DIRECT and REJECT come first, then the proxies of the new configuration.
  EXPECT_EQ(proxies["GLOBAL"]["all"], Json({"DIRECT", "REJECT", "NEW-1"}));
}

TEST(TestEngineController, ProxiesAndSelectorSwitch) {
  RunningMihomo engine;
  ASSERT_TRUE(engine.ready) << engine.process->output();
  const Json proxies = engine.get("/proxies").json()["proxies"];
  // DIRECT, REJECT and GLOBAL appear nowhere as definitions in the configuration; the engine adds
  // them itself.
  for (const char* name : {"DIRECT", "REJECT", "GLOBAL", "HK-01", "US 02/b", "Proxy", "Auto"}) {
    EXPECT_TRUE(proxies.contains(name)) << name;
  }
  EXPECT_EQ(proxies["HK-01"]["type"], "Shadowsocks");
  // A selector that nobody has switched yet uses its first listed member.
  EXPECT_EQ(proxies["Proxy"]["now"], "HK-01");
  EXPECT_EQ(proxies["Auto"]["testUrl"], "http://probe.test/204");

  // Names travel percent-encoded segment by segment.
  EXPECT_EQ(engine.send(http::verb::put, "/proxies/Proxy", R"({"name":"US 02/b"})").status, 204u);
  EXPECT_EQ(engine.get("/proxies/Proxy").json()["now"], "US 02/b");
  // `%20` is the space and `%2F` the slash of `US 02/b`. A bare slash would split the name into
  // two path segments, so the engine must split the path first and decode afterwards. In a JSON
  // body, as above, the name is sent as it is.
  EXPECT_EQ(engine.get("/proxies/US%2002%2Fb").json()["type"], "Vmess");

  // JP-03 is a defined proxy, but not a member of this group, so the switch is refused. A plain
  // proxy as the target, next, fails differently because it has no members to choose from.
  const HttpReply stranger = engine.send(http::verb::put, "/proxies/Proxy", R"({"name":"JP-03"})");
  EXPECT_EQ(stranger.status, 400u);
  EXPECT_EQ(stranger.json()["message"], "Selector update error: proxy not exist");
  const HttpReply leaf = engine.send(http::verb::put, "/proxies/HK-01", R"({"name":"HK-01"})");
  EXPECT_EQ(leaf.json()["message"], "Must be a Selector");
  const HttpReply missing = engine.get("/proxies/Nope");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.json()["message"], "Resource not found");

  // A url-test group normally picks by itself, but it also accepts a PUT, which pins a member and
  // reports it in `fixed`. DELETE on the same path removes the pin.
  EXPECT_EQ(engine.send(http::verb::put, "/proxies/Auto", R"({"name":"JP-03"})").status, 204u);
  EXPECT_EQ(engine.get("/proxies/Auto").json()["fixed"], "JP-03");
  EXPECT_EQ(engine.send(http::verb::delete_, "/proxies/Auto", "").status, 204u);
  EXPECT_EQ(engine.get("/proxies/Auto").json()["fixed"], "");
}

TEST(TestEngineController, DelaysFollowTheBehaviourFile) {
  // A number is the delay to report, while the words `timeout` and `error` select a failure. Names
  // without an entry, such as DIRECT, get default_delay, so DIRECT answers 33 below.
  RunningMihomo engine(
      Json{{"delays", {{"HK-01", 120}, {"US 02/b", "timeout"}, {"JP-03", "error"}}},
           {"default_delay", 33}});
  ASSERT_TRUE(engine.ready) << engine.process->output();
  const std::string query = "/delay?url=http%3A%2F%2Fprobe.test%2F&timeout=2000";
  EXPECT_EQ(engine.get("/proxies/HK-01" + query).json(), Json({{"delay", 120}}));
  // A group tests the member it uses now.
  EXPECT_EQ(engine.get("/proxies/Proxy" + query).json(), Json({{"delay", 120}}));
  const HttpReply timed_out =
      engine.get("/proxies/US%2002%2Fb/delay?url=http%3A%2F%2Fp%2F&timeout=50");
  EXPECT_EQ(timed_out.status, 504u);
  EXPECT_EQ(timed_out.json()["message"], "Timeout");
  const HttpReply failed = engine.get("/proxies/JP-03" + query);
  EXPECT_EQ(failed.status, 503u);
  EXPECT_EQ(failed.json()["message"], "An error occurred in the delay test");
  // The timeout parameter is missing, and that is a bad request, not a cue to use a default.
  EXPECT_EQ(engine.get("/proxies/HK-01/delay?url=http%3A%2F%2Fp%2F").status, 400u);
  EXPECT_EQ(engine.get("/proxies/DIRECT" + query).json(), Json({{"delay", 33}}));

  const Json hk = engine.get("/proxies/HK-01").json();
  // HK-01 was measured once by name and once through Proxy, yet its own history holds one entry:
  // the group's test does not add to the member's history.
  ASSERT_EQ(hk["history"].size(), 1u);
  EXPECT_EQ(hk["history"][0]["delay"], 120);
  EXPECT_EQ(hk["extra"]["http://probe.test/"]["alive"], true);
  EXPECT_EQ(engine.get("/proxies/JP-03").json()["alive"], false);

  // Auto contains HK-01 and JP-03. JP-03 is set to fail, so it is left out of the result instead
  // of failing the whole request.
  EXPECT_EQ(engine.get("/group/Auto/delay?url=http%3A%2F%2Fx%2F&timeout=2000").json(),
            Json({{"HK-01", 120}}));
}

TEST(TestEngineController, RulesAndDns) {
  RunningMihomo engine;
  ASSERT_TRUE(engine.ready) << engine.process->output();
  const Json rules = engine.get("/rules").json()["rules"];
  ASSERT_EQ(rules.size(), 2u);
  // The rule is reported with its type respelled, from `DOMAIN-SUFFIX` to `DomainSuffix`, and its
  // three comma-separated parts as separate fields.
  EXPECT_EQ(
      rules[0],
      Json(
          {{"type", "DomainSuffix"}, {"payload", "example.com"}, {"proxy", "Auto"}, {"size", -1}}));
  // mihomo_config has no dns section, which is why even localhost is not resolved.
  const HttpReply dns = engine.get("/dns/query?name=localhost");
  EXPECT_EQ(dns.status, 500u);
  EXPECT_EQ(dns.json()["message"], "DNS section is disabled");
}

// --- mixed port and live streams ------------------------------------------------------------

TEST(TestEngineMixedPort, ConnectForwardAndSocksReachLoopbackOnly) {
  RunningMihomo engine;
  ASSERT_TRUE(engine.ready) << engine.process->output();
  LoopbackServer site;
  site.set_handler([](const auto&) { return Response::text(200, "hello from the site"); });

  // CONNECT, then a plain request through the tunnel; the connection is listed while open.
  beast::tcp_stream tunnel = engine.client.connect(engine.mixed);
  const std::string authority = "127.0.0.1:" + std::to_string(site.port());
  // The request string is a temporary and asio::buffer does not copy it. It lives to the end of
  // the full expression, so get() has to stay in the same statement; keeping the future and
  // waiting later would leave the write reading freed memory.
  asio::async_write(
      tunnel, asio::buffer("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"),
      asio::use_future)
      .get();
  std::string head;
  asio::async_read_until(tunnel, asio::dynamic_buffer(head), "\r\n\r\n", asio::use_future).get();
  // async_read_until may read beyond the blank line, so full equality also shows that nothing
  // followed the header, not even a body.
  EXPECT_EQ(head, "HTTP/1.1 200 Connection established\r\n\r\n");
  http::request<http::empty_body> inner{http::verb::get, "/", 11};
  inner.set(http::field::host, authority);
  http::async_write(tunnel, inner, asio::use_future).get();
  beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  http::async_read(tunnel, buffer, answer, asio::use_future).get();
  EXPECT_EQ(answer.body(), "hello from the site");

  // The tunnel is still open at this point, and it is the sole entry: the controller's own
  // requests are not listed.
  const Json listed = engine.get("/connections").json();
  ASSERT_EQ(listed["connections"].size(), 1u) << listed.dump();
  const Json& connection = listed["connections"][0];
  EXPECT_EQ(connection["metadata"]["type"], "HTTPS");
  EXPECT_EQ(connection["metadata"]["destinationPort"], std::to_string(site.port()));
  // The chain runs from the proxy that carried the traffic outwards to the group the rule named.
  EXPECT_EQ(connection["chains"], Json({"HK-01", "Proxy"}));
  EXPECT_EQ(connection["rule"], "Match");
  EXPECT_GT(listed["uploadTotal"].get<std::uint64_t>(), 0u);

  EXPECT_EQ(engine.send(http::verb::delete_, "/connections", "").status, 204u);
  std::array<char, 16> spare{};
  tunnel.expires_after(kDeadline);
  auto read = tunnel.async_read_some(asio::buffer(spare), asio::use_future);
  // With use_future a failed read does not return an error code; get() throws it as a
  // system_error.
  EXPECT_THROW(read.get(), boost::system::system_error);

  // Absolute-form forwarding, and a target off loopback refused.
  beast::tcp_stream proxy = engine.client.connect(engine.mixed);
  // The request line carries the full URL, as clients send it to a proxy. The site must see just
  // `/page`, so the engine has to rewrite the target before passing the request on.
  http::request<http::empty_body> forward{http::verb::get, site.url("/page"), 11};
  forward.set(http::field::host, authority);
  http::async_write(proxy, forward, asio::use_future).get();
  http::response<http::string_body> forwarded;
  beast::flat_buffer forward_buffer;
  http::async_read(proxy, forward_buffer, forwarded, asio::use_future).get();
  EXPECT_EQ(forwarded.body(), "hello from the site");
  EXPECT_EQ(site.requests().back().target, "/page");

  // The engine answers with an ordinary HTTP error in place of the tunnel, so the reply can be
  // read as a normal response.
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
  // Performs the SOCKS5 handshake and hands back the stream together with the raw reply. The
  // stream is moved out so that the connection stays open for the caller to send a request through
  // it.
  const auto socks_connect = [&](std::array<unsigned char, 4> address, std::uint16_t port) {
    beast::tcp_stream stream = engine.client.connect(engine.mixed);
    // The first three bytes are the greeting: version 5, one method, no authentication. The other
    // four open the request: version 5, CONNECT, reserved, IPv4 address. Both go out in one write
    // without waiting for the method reply, so the engine must not drop bytes that arrive early.
    // The character list keeps the zero bytes, at which a plain string literal would end.
    std::string request = {'\x05', '\x01', '\x00', '\x05', '\x01', '\x00', '\x01'};
    request.append(reinterpret_cast<const char*>(address.data()), 4);
    // The port goes high byte first: 443 is sent as 1 and then 187, since 1 * 256 + 187 = 443.
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xFF);
    asio::async_write(stream, asio::buffer(request), asio::use_future).get();
    // Two bytes answer the greeting and ten the request: four of header, four of address and two
    // of port. async_read waits until the 12 are complete.
    std::string reply(12, '\0');
    asio::async_read(stream, asio::buffer(reply), asio::use_future).get();
    return std::make_pair(std::move(stream), reply);
  };
  auto [stream, reply] = socks_connect({127, 0, 0, 1}, site.port());
  // The length is given because the text contains zero bytes. The fourth byte is the result of the
  // request, and 0 means success.
  EXPECT_EQ(reply.substr(0, 4), std::string("\x05\x00\x05\x00", 4));
  http::request<http::empty_body> inner{http::verb::get, "/", 11};
  inner.set(http::field::host, "127.0.0.1");
  http::async_write(stream, inner, asio::use_future).get();
  beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  http::async_read(stream, buffer, answer, asio::use_future).get();
  EXPECT_EQ(answer.body(), "via socks");

  auto [outside, refused] = socks_connect({192, 0, 2, 1}, 443);
  // The greeting is still accepted; the request then fails with code 2, which in SOCKS5 means that
  // the rules do not allow the connection.
  EXPECT_EQ(refused.substr(0, 4), std::string("\x05\x00\x05\x02", 4));
}

TEST(TestEngineStreams, WebSocketTrafficLogsAndToken) {
  // The extra pair of braces around the traffic and log_lines entries makes each value an array
  // with one object. With one pair fewer, JSON's initializer rules would turn it into the object
  // itself.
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
  // With no connection open the field is null, not an empty array, so a reader of this stream has
  // to accept both null and a list.
  EXPECT_EQ(Json::parse(Client::read_frame(*connections))["connections"], nullptr);

  // Without an upgrade the stream is a chunked response of one JSON object per line.
  beast::tcp_stream plain = engine.client.connect(engine.controller);
  const std::string request = std::string("GET /traffic HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                              "Authorization: Bearer " + kSecret + "\r\n\r\n";
  asio::async_write(plain, asio::buffer(request), asio::use_future).get();
  std::string chunked;
  asio::async_read_until(plain, asio::dynamic_buffer(chunked), "}\n", asio::use_future).get();
  EXPECT_EQ(chunked.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << chunked;
  EXPECT_NE(chunked.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  // Chunk sizes are hexadecimal. The JSON line has 22 characters plus the newline, 23 bytes, which
  // is 17 in hex. The check stops at the newline because the read above may end there, before the
  // chunk's closing line break has arrived.
  EXPECT_NE(chunked.find("\r\n\r\n17\r\n{\"up\":100,\"down\":2000}\n"), std::string::npos)
      << chunked;

  // A wrong token makes the upgrade fail, which the client reports as an exception and not as a
  // reply with a status.
  EXPECT_THROW(engine.client.open_websocket(engine.controller, "/traffic?token=wrong"),
               boost::system::system_error);
  // The level is matched by its full name: `warning` was accepted above, `warn` is not.
  EXPECT_EQ(engine.get("/logs?level=warn").status, 400u);
}

// --- behaviours -----------------------------------------------------------------------------

TEST(TestEngineBehaviour, FatalKnobPrintsTheEngineLineAndExits) {
  EngineDir dir("mihomo");
  dir.behaviour({{"fatal", "Parse config error: rules[0] [MATCH,X] error: proxy [X] not found"},
                 {"exit_code", 3}});
  // This configuration is valid, so the fatal line and the status can come only from the knobs.
  // exit_code overrides the 1 that a real configuration error ends with.
  dir.write("config.yaml", "mixed-port: 0\n");
  auto [out, status] =
      run_engine(dir, {"-d", dir.path().string(), "-f", (dir.path() / "config.yaml").string()});
  EXPECT_TRUE(status.exited_with(3));
  EXPECT_NE(out.find(" level=fatal msg=\"Parse config error: rules[0] [MATCH,X] error: proxy [X] "
                     "not found\"\n"),
            std::string::npos)
      << out;
}

TEST(TestEngineBehaviour, UnknownKnobIsRefused) {
  EngineDir dir("mihomo");
  // A misspelt knob must stop the engine even for -v, or a test could pass without the behaviour
  // it asked for. Status 125 keeps this apart from the engine's own statuses 1 and 2.
  dir.behaviour({{"crash_after_sec", 1}});
  auto [out, status] = run_engine(dir, {"-v"});
  EXPECT_TRUE(status.exited_with(125));
  EXPECT_NE(out.find("unknown key `crash_after_sec`"), std::string::npos) << out;
}

TEST(TestEngineBehaviour, SlowStartStillBecomesReady) {
  // wait_ready, called in the constructor, has to sit out the requested delay and not give up on
  // the first failed attempt.
  RunningMihomo engine(Json{{"start_delay_ms", 300}});
  EXPECT_TRUE(engine.ready) << engine.process->output();
}

TEST(TestEngineBehaviour, NeverReadyKeepsRunningWithoutController) {
  RunningMihomo engine(
      Json{{"never_ready", true}, {"log", {{{"level", "info"}, {"message", "started quietly"}}}}},
      false);
  // The controller never opens, so readiness cannot be awaited. The mixed port's log line takes
  // its place as the sign that start-up has got far enough for the checks below.
  ASSERT_TRUE(engine.process->wait_for_output("Mixed(http+socks) proxy listening at"));
  // try_wait returns a result around an optional status: the arrow unwraps the result, and an
  // empty optional means that the process has not exited.
  EXPECT_FALSE(engine.process->child().try_wait()->has_value());
  EXPECT_NE(engine.process->output().find("msg=\"started quietly\""), std::string::npos);
  EXPECT_THROW(engine.client.connect(engine.controller), boost::system::system_error);
}

TEST(TestEngineBehaviour, CrashAfterReadiness) {
  RunningMihomo engine(Json{{"crash_after_ms", 200}, {"crash_exit_code", 2}});
  // Readiness is asserted first so that the exit below counts as a crash of a working engine and
  // not as a failed start.
  ASSERT_TRUE(engine.ready) << engine.process->output();
  const auto status = engine.process->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited_with(2));
  EXPECT_NE(engine.process->output().find("panic: test engine crash\n"), std::string::npos);
}

TEST(TestEngineBehaviour, SigtermStopsUnlessIgnored) {
  RunningMihomo polite;
  ASSERT_TRUE(polite.ready) << polite.process->output();
  ASSERT_TRUE(polite.process->child().send_signal(SIGTERM).has_value());
  const auto status = polite.process->wait_exit();
  ASSERT_TRUE(status.has_value());
  // The engine catches SIGTERM and exits by itself with 0. Dying from the signal would give a
  // killed-by status, as in the SIGKILL case below.
  EXPECT_TRUE(status->exited_with(0));
  EXPECT_NE(polite.process->output().find("level=warning msg=\"Mihomo shutting down\""),
            std::string::npos);

  RunningMihomo stubborn(Json{{"ignore_sigterm", true}});
  ASSERT_TRUE(stubborn.ready) << stubborn.process->output();
  ASSERT_TRUE(stubborn.process->child().send_signal(SIGTERM).has_value());
  // Signals are handled asynchronously. Without waiting for this line, the request below could be
  // answered before SIGTERM was handled and would prove nothing.
  ASSERT_TRUE(stubborn.process->wait_for_output("ignoring SIGTERM"));
  EXPECT_EQ(stubborn.get("/version").status, 200u);
  // SIGKILL cannot be caught or ignored, so it ends even this engine, and the status names the
  // signal instead of an exit code.
  const auto killed = stubborn.process->child().kill_and_wait();
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(*killed, platform::ExitStatus::killed_by(SIGKILL));
}

// --- sing-box -------------------------------------------------------------------------------

TEST(TestEngineSingBox, RunServesTheCompatibleController) {
  EngineDir dir("sing-box");
  const std::uint16_t controller = free_port();
  const std::uint16_t mixed = free_port();
  // In these initializers a list of key-value pairs becomes an object, and one more level of
  // braces makes an array of such objects. That is why `inbounds`, `outbounds` and `rules` open
  // with three braces, even where they hold a single entry.
  const Json config = {
      {"log", {{"level", "info"}}},
      {"inbounds",
       {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixed}}}},
      {"outbounds",
       {{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", {"node-a", "node-b"}}},
        {{"type", "vmess"}, {"tag", "node-a"}},
        {{"type", "trojan"}, {"tag", "node-b"}},
        {{"type", "direct"}, {"tag", "direct"}}}},
      {"route",
       {{"final", "proxy"}, {"rules", {{{"clash_mode", "Direct"}, {"outbound", "direct"}}}}}},
      {"experimental",
       {{"clash_api",
         {{"external_controller", "127.0.0.1:" + std::to_string(controller)},
          {"secret", kSecret}}}}}};
  // The client names the file config.yaml for both engines.
  dir.write("config.yaml", config.dump());
  EngineProcess process(
      dir, {"run", "-D", dir.path().string(), "-c", (dir.path() / "config.yaml").string()});
  Client client;
  ASSERT_TRUE(client.wait_ready(controller, kSecret)) << process.output();
  EXPECT_EQ(client.get(controller, "/version", kSecret).json(),
            Json({{"version", "sing-box 1.13.3"}, {"premium", true}, {"meta", true}}));

  const HttpReply proxies = client.get(controller, "/proxies", kSecret);
  // Compared as text because the order of keys matters here: parsing into Json sorts them, which
  // would lose the fact that `type` comes first.
  EXPECT_EQ(proxies.body.rfind("{\"proxies\":{\"GLOBAL\":{\"type\":\"Fallback\"", 0), 0u)
      << proxies.body;
  // The `direct` outbound is left out of this list, unlike under mihomo, where the built-in DIRECT
  // heads it.
  EXPECT_EQ(proxies.json()["proxies"]["GLOBAL"]["all"], Json({"proxy", "node-a", "node-b"}));
  EXPECT_EQ(proxies.json()["proxies"]["node-a"]["type"], "VMess");
  // GLOBAL appears in the listing but cannot be fetched by name.
  EXPECT_EQ(client.get(controller, "/proxies/GLOBAL", kSecret).status, 404u);
  // `direct` is a configured outbound but not a member of the selector. The refusal ends in `not
  // found`, where mihomo says `proxy not exist`.
  const HttpReply stranger = client.request(controller, http::verb::put, "/proxies/proxy", kSecret,
                                            R"({"name":"direct"})");
  EXPECT_EQ(stranger.json()["message"], "Selector update error: not found");

  EXPECT_EQ(
      client.request(controller, http::verb::patch, "/configs", kSecret, R"({"mode":"direct"})")
          .status,
      204u);
  const Json configs = client.get(controller, "/configs", kSecret).json();
  // The mode is matched without regard to case and reported in the spelling of the route rule's
  // clash_mode: `direct` goes in, `Direct` comes out. The list also holds `Rule`, which the
  // configuration does not mention.
  EXPECT_EQ(configs["mode"], "Direct");
  EXPECT_EQ(configs["mode-list"], Json({"Rule", "Direct"}));
  // The inbound was given a real port, yet the controller reports 0, so a client cannot learn the
  // port of this engine from here.
  EXPECT_EQ(configs["mixed-port"], 0);
  EXPECT_EQ(client.request(controller, http::verb::put, "/configs", kSecret, "").status, 204u);
  EXPECT_NE(process.output().find("INFO[0000] clash-api: restful api listening at 127.0.0.1:"),
            std::string::npos)
      << process.output();
}

}  // namespace
}  // namespace korvalen::test_engine::testing
