// The controller's REST answers: secrets, configs and reloads, proxies, delays, rules and DNS.

#include <signal.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "../../../libs/korvalen-platform/tests/support/temp_dir.h"
#include "engine_fixtures.h"

namespace korvalen::test_engine::testing {
namespace {

using korvalen::platform::testing::LoopbackServer;
using korvalen::platform::testing::Response;
using Json = nlohmann::json;

TEST(TestEngineController, BearerSecretIsChecked) {
  RunningMihomo engine;
  ASSERT_TRUE(engine.ready) << engine.process->output();
  const HttpReply version = engine.get("/version");
  // The pinned release's tag, and the content type mihomo's JSON replies carry.
  EXPECT_EQ(version.json(),
            Json({{"meta", true}, {"version", "v" KORVALEN_PINNED_MIHOMO_VERSION}}));
  EXPECT_EQ(version.headers.at("Content-Type"), "application/json");

  // These requests go through the client directly so that the test picks the secret. Each refusal
  // must have the same status and body, down to the line break at the end.
  for (const std::string secret : {"", "wrong"}) {
    const HttpReply refused = engine.client.get(engine.controller, "/version", secret);
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.body, "{\"message\":\"Unauthorized\"}\n");
  }
  // No secret is passed here, yet the answer is 404 and not 401: an unknown path is reported as
  // such before the secret matters.
  const HttpReply unknown = engine.client.get(engine.controller, "/nowhere");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, "404 page not found\n");
  // The path exists but does not take POST, which gives 405 rather than 404.
  EXPECT_EQ(engine.send(http::verb::post, "/version", "").status, 405u);
  EXPECT_NE(engine.process->output().find("msg=\"RESTful API listening at: 127.0.0.1:" +
                                          std::to_string(engine.controller) + "\""),
            std::string::npos);
}

TEST(TestEngineController, ConfigsPatchAndReload) {
  // The knob concerns reloads by PUT; the PATCH requests below must work in spite of it.
  RunningMihomo engine(Json{{"reject_reload", "reload refused by test"}});
  ASSERT_TRUE(engine.ready) << engine.process->output();
  Json configs = engine.get("/configs").json();
  EXPECT_EQ(configs["mixed-port"], engine.mixed);
  EXPECT_EQ(configs["mode"], "rule");

  // The mode is accepted in capitals and reported back in small letters.
  EXPECT_EQ(engine.send(http::verb::patch, "/configs", R"({"mode":"GLOBAL"})").status, 204u);
  EXPECT_EQ(engine.get("/configs").json()["mode"], "global");
  // An unknown mode and a port given as text instead of a number get the same answer, which does
  // not say what was wrong.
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
  EXPECT_NO_THROW(engine.client.connect(moved));

  // The path is checked before the knob applies, so a relative one gets its own message although
  // reloads are set to be refused.
  const HttpReply relative = engine.send(http::verb::put, "/configs", R"({"path":"config.yaml"})");
  EXPECT_EQ(relative.status, 400u);
  EXPECT_EQ(relative.json()["message"], "path is not a absolute path");
  // This body gets past the path check and so reaches the configured refusal.
  const HttpReply rejected = engine.send(http::verb::put, "/configs", R"({"path":""})");
  EXPECT_EQ(rejected.status, 400u);
  EXPECT_EQ(rejected.json()["message"], "reload refused by test");
}

TEST(TestEngineController, ReloadReplacesProxiesAndKeepsTheController) {
  RunningMihomo engine;
  ASSERT_TRUE(engine.ready) << engine.process->output();
  const HttpReply broken = engine.send(http::verb::put, "/configs",
                                       Json({{"payload", "rules:\n  - MATCH,Gone\n"}}).dump());
  EXPECT_EQ(broken.status, 400u);
  // The same text as at start-up but without "Parse config error: ", which belongs to the fatal
  // log line.
  EXPECT_EQ(broken.json()["message"], "rules[0] [MATCH,Gone] error: proxy [Gone] not found");

  // The payload also names another secret. The reads below still succeed with the old one, which
  // shows that a reload leaves the controller's access as it was.
  const std::string payload = "secret: other\nproxies:\n  - {name: NEW-1, type: http}\n";
  EXPECT_EQ(engine.send(http::verb::put, "/configs?force=true", Json({{"payload", payload}}).dump())
                .status,
            204u);
  const Json proxies = engine.get("/proxies").json()["proxies"];
  EXPECT_TRUE(proxies.contains("NEW-1"));
  EXPECT_FALSE(proxies.contains("HK-01"));
  // GLOBAL is rebuilt from the new configuration: the built-in DIRECT and REJECT first, then its
  // proxies.
  EXPECT_EQ(proxies["GLOBAL"]["all"], Json({"DIRECT", "REJECT", "NEW-1"}));
}

TEST(TestEngineController, ProxiesAndSelectorSwitch) {
  RunningMihomo engine;
  ASSERT_TRUE(engine.ready) << engine.process->output();
  const Json proxies = engine.get("/proxies").json()["proxies"];
  for (const char* name : {"DIRECT", "REJECT", "GLOBAL", "HK-01", "US 02/b", "Proxy", "Auto"}) {
    EXPECT_TRUE(proxies.contains(name)) << name;
  }
  EXPECT_EQ(proxies["HK-01"]["type"], "Shadowsocks");
  EXPECT_EQ(proxies["Proxy"]["now"], "HK-01");
  EXPECT_EQ(proxies["Auto"]["testUrl"], "http://probe.test/204");

  // Names travel percent-encoded segment by segment.
  EXPECT_EQ(engine.send(http::verb::put, "/proxies/Proxy", R"({"name":"US 02/b"})").status, 204u);
  EXPECT_EQ(engine.get("/proxies/Proxy").json()["now"], "US 02/b");
  // %20 is the blank and %2F the slash of "US 02/b". The path must be split before it is decoded,
  // or the name would fall into two segments.
  EXPECT_EQ(engine.get("/proxies/US%2002%2Fb").json()["type"], "Vmess");

  // JP-03 is a proxy of this configuration, as Auto accepts it below, but not a member of Proxy,
  // so the switch is refused.
  const HttpReply stranger = engine.send(http::verb::put, "/proxies/Proxy", R"({"name":"JP-03"})");
  EXPECT_EQ(stranger.status, 400u);
  EXPECT_EQ(stranger.json()["message"], "Selector update error: proxy not exist");
  // HK-01 is a single proxy and not a group, so there is nothing to select in it, not even itself.
  const HttpReply leaf = engine.send(http::verb::put, "/proxies/HK-01", R"({"name":"HK-01"})");
  EXPECT_EQ(leaf.json()["message"], "Must be a Selector");
  const HttpReply missing = engine.get("/proxies/Nope");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.json()["message"], "Resource not found");

  // Auto picks its member by itself, but a PUT can pin one. The pin shows under "fixed", and
  // DELETE lifts it.
  EXPECT_EQ(engine.send(http::verb::put, "/proxies/Auto", R"({"name":"JP-03"})").status, 204u);
  EXPECT_EQ(engine.get("/proxies/Auto").json()["fixed"], "JP-03");
  EXPECT_EQ(engine.send(http::verb::delete_, "/proxies/Auto", "").status, 204u);
  EXPECT_EQ(engine.get("/proxies/Auto").json()["fixed"], "");
}

TEST(TestEngineController, DelaysFollowTheBehaviourFile) {
  // A number is the delay to report, a word the way the test fails. Names without an entry, such
  // as DIRECT below, get `default_delay`.
  RunningMihomo engine(
      Json{{"delays", {{"HK-01", 120}, {"US 02/b", "timeout"}, {"JP-03", "error"}}},
           {"default_delay", 33}});
  ASSERT_TRUE(engine.ready) << engine.process->output();
  const std::string query = "/delay?url=http%3A%2F%2Fprobe.test%2F&timeout=2000";
  EXPECT_EQ(engine.get("/proxies/HK-01" + query).json(), Json({{"delay", 120}}));
  // A group tests the member it uses now.
  EXPECT_EQ(engine.get("/proxies/Proxy" + query).json(), Json({{"delay", 120}}));
  // This request has its own query because the time-out is really waited for: 50 ms instead of
  // 2000.
  const HttpReply timed_out =
      engine.get("/proxies/US%2002%2Fb/delay?url=http%3A%2F%2Fp%2F&timeout=50");
  EXPECT_EQ(timed_out.status, 504u);
  EXPECT_EQ(timed_out.json()["message"], "Timeout");
  const HttpReply failed = engine.get("/proxies/JP-03" + query);
  EXPECT_EQ(failed.status, 503u);
  EXPECT_EQ(failed.json()["message"], "An error occurred in the delay test");
  // Without a timeout parameter the request is refused with 400 before a test is made.
  EXPECT_EQ(engine.get("/proxies/HK-01/delay?url=http%3A%2F%2Fp%2F").status, 400u);
  EXPECT_EQ(engine.get("/proxies/DIRECT" + query).json(), Json({{"delay", 33}}));

  const Json hk = engine.get("/proxies/HK-01").json();
  // One entry, from the direct test: the test through Proxy returned HK-01's delay without adding
  // to this history, and the refused request left no trace.
  ASSERT_EQ(hk["history"].size(), 1u);
  EXPECT_EQ(hk["history"][0]["delay"], 120);
  // Results are also kept per tested URL, under its decoded form.
  EXPECT_EQ(hk["extra"]["http://probe.test/"]["alive"], true);
  EXPECT_EQ(engine.get("/proxies/JP-03").json()["alive"], false);

  // A group test answers with the members that replied: JP-03 belongs to Auto but fails, so it is
  // left out. It comes last because it tests HK-01 again and could change the history checked
  // above.
  EXPECT_EQ(engine.get("/group/Auto/delay?url=http%3A%2F%2Fx%2F&timeout=2000").json(),
            Json({{"HK-01", 120}}));
}

TEST(TestEngineController, RulesAndDns) {
  RunningMihomo engine;
  ASSERT_TRUE(engine.ready) << engine.process->output();
  const Json rules = engine.get("/rules").json()["rules"];
  // The count is asserted first, as the next line indexes into the list.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(
      rules[0],
      Json(
          {{"type", "DomainSuffix"}, {"payload", "example.com"}, {"proxy", "Auto"}, {"size", -1}}));
  // The default configuration does not enable DNS, so even localhost is answered with an error.
  const HttpReply dns = engine.get("/dns/query?name=localhost");
  EXPECT_EQ(dns.status, 500u);
  EXPECT_EQ(dns.json()["message"], "DNS section is disabled");
}

// Outcomes per target URL and per attempt; a time scale makes a 5000 ms time-out cheap.
TEST(TestEngineController, DelayOutcomesPerUrlAndAttempt) {
  // At a scale of 0.01 the 5000 ms time-out takes about 50 ms. HK-01 has outcomes per URL, with
  // "*" for the others; JP-03 has one list that applies to whichever URL is tested. Lists are used
  // up attempt by attempt, and the last outcome repeats.
  RunningMihomo engine(Json{{"time_scale", 0.01},
                            {"delays",
                             {{"HK-01", {{"http://a.test/", {"timeout", 80}}, {"*", 50}}},
                              {"JP-03", {"error", 0, 70}}}}});
  ASSERT_TRUE(engine.ready) << engine.output();
  const auto delay = [&](const std::string& node, const std::string& url) {
    return engine.get("/proxies/" + node + "/delay?url=" + url + "&timeout=5000");
  };
  EXPECT_EQ(delay("HK-01", "http%3A%2F%2Fa.test%2F").status, 504u);
  // This test of another URL falls under "*" and must not use up an attempt of a.test, whose
  // second outcome, 80, is still due next.
  EXPECT_EQ(delay("HK-01", "https%3A%2F%2Fb.test%2F").json(), Json({{"delay", 50}}));
  EXPECT_EQ(delay("HK-01", "http%3A%2F%2Fa.test%2F").json(), Json({{"delay", 80}}));
  EXPECT_EQ(delay("HK-01", "http%3A%2F%2Fa.test%2F").json(), Json({{"delay", 80}}));
  // Attempts count per URL: error, then a zero delay (a failed test), then 70 for good.
  EXPECT_EQ(delay("JP-03", "http%3A%2F%2Fa.test%2F").status, 503u);
  EXPECT_EQ(delay("JP-03", "http%3A%2F%2Fa.test%2F").status, 503u);
  EXPECT_EQ(delay("JP-03", "http%3A%2F%2Fa.test%2F").json(), Json({{"delay", 70}}));
  // A new URL starts JP-03's list from the beginning, so it fails again although a.test has
  // already reached 70.
  EXPECT_EQ(delay("JP-03", "http%3A%2F%2Fc.test%2F").status, 503u);
  const Json history = engine.get("/proxies/HK-01").json()["extra"]["http://a.test/"]["history"];
  // Three tests of a.test: the time-out recorded as 0, then 80 twice. The one of b.test is not
  // among them.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0]["delay"], 0);
  EXPECT_EQ(history[2]["delay"], 80);
}

// Extends the usual configuration with a DNS section; without it the queries would be answered
// with "DNS section is disabled".
std::string dns_config(std::uint16_t controller, std::uint16_t mixed) {
  return mihomo_config(controller, mixed) + "dns:\n  enable: true\n";
}

TEST(TestEngineController, DnsAnswersFromTheTable) {
  // An entry is found by name and type together. "rcode" sets the DNS status inside a normal
  // reply, whereas "status" makes the HTTP request itself fail.
  const Json table =
      Json::array({{{"name", "example.com"},
                    {"type", "A"},
                    {"answers",
                     {{{"data", "93.184.216.34"}, {"ttl", 300}},
                      {{"data", "93.184.216.34"}, {"ttl", 60}},
                      {{"data", "alias.test."}, {"ttl", 30}, {"type", "CNAME"}}}}},
                   {{"name", "Empty.Test."}, {"type", "AAAA"}, {"answers", Json::array()}},
                   {{"name", "servfail.test"}, {"type", "A"}, {"rcode", 2}},
                   {{"name", "refused.test"}, {"type", "A"}, {"rcode", 5}},
                   {{"name", "slow.test"},
                    {"type", "A"},
                    {"delay_ms", 400},
                    {"answers", {{{"data", "10.0.0.1"}, {"ttl", 5}}}}},
                   {{"name", "broken.test"},
                    {"type", "A"},
                    {"status", 500},
                    {"message", "all DNS requests failed"}}});
  RunningMihomo engine(Json{{"dns", table}}, true, dns_config);
  ASSERT_TRUE(engine.ready) << engine.output();
  const Json found = engine.get("/dns/query?name=example.com&type=A").json();
  EXPECT_EQ(found["Status"], 0);
  // The question repeats the name with its closing dot; type 1 is A and class 1 is IN.
  EXPECT_EQ(found["Question"], Json::parse(R"([{"Name":"example.com.","Qtype":1,"Qclass":1}])"));
  // Two answers have the same address but different TTLs, and both must be kept, in the table's
  // order.
  ASSERT_EQ(found["Answer"].size(), 3u);
  EXPECT_EQ(found["Answer"][1],
            Json({{"name", "example.com."}, {"type", 1}, {"TTL", 60}, {"data", "93.184.216.34"}}));
  // An answer may have a type of its own: CNAME is 5, although the query was for A.
  EXPECT_EQ(found["Answer"][2]["type"], 5);

  // The table spells this name "Empty.Test.", so neither case nor the closing dot counts. Known
  // but without answers means status 0 and no "Answer" key, in contrast to the unknown name below.
  const Json empty = engine.get("/dns/query?name=empty.test&type=AAAA").json();
  EXPECT_EQ(empty["Status"], 0);
  EXPECT_FALSE(empty.contains("Answer"));
  // No type is given, so A is assumed. The codes are the DNS standard's: 2 server failure, 5
  // refused, 3 no such name.
  EXPECT_EQ(engine.get("/dns/query?name=servfail.test").json()["Status"], 2);
  EXPECT_EQ(engine.get("/dns/query?name=refused.test").json()["Status"], 5);
  EXPECT_EQ(engine.get("/dns/query?name=unknown.test").json()["Status"], 3);
  // The name is in the table, but for A alone; another type counts as an unknown name.
  EXPECT_EQ(engine.get("/dns/query?name=example.com&type=AAAA").json()["Status"], 3);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(engine.get("/dns/query?name=slow.test").json()["Answer"][0]["TTL"], 5);
  // A lower bound is all that is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 400ms);
  const HttpReply broken = engine.get("/dns/query?name=broken.test");
  EXPECT_EQ(broken.status, 500u);
  EXPECT_EQ(broken.json()["message"], "all DNS requests failed");
  // Types, unlike names, must be in capitals: "a" is refused.
  EXPECT_EQ(engine.get("/dns/query?name=example.com&type=a").status, 400u);
}

// Slow, replaced and oversized answers, for the client's time-outs and caps.
TEST(TestEngineController, AnswersCanBeSlowOddOrOversized) {
  // Entries are matched by path, where "*" stands for the rest of it. One may pad, replace or
  // delay the answer, and "times" limits how often it applies.
  RunningMihomo engine(Json{{"answers",
                             {{{"path", "/proxies"}, {"pad_to_bytes", 300000}},
                              {{"path", "/rules"},
                               {"method", "GET"},
                               {"status", 503},
                               {"body", {{"message", "busy"}}},
                               {"times", 1}},
                              {{"path", "/group/*"}, {"delay_ms", 300}}}}});
  ASSERT_TRUE(engine.ready) << engine.output();
  const HttpReply padded = engine.get("/proxies");
  // The size is that of the whole body, filling included, and the padded text must still parse as
  // JSON.
  EXPECT_EQ(padded.body.size(), 300000u);
  EXPECT_TRUE(padded.json()["proxies"].contains("HK-01"));
  const HttpReply busy = engine.get("/rules");
  EXPECT_EQ(busy.status, 503u);
  EXPECT_EQ(busy.json(), Json({{"message", "busy"}}));
  // The replacement was good for one request, so the real rules are back.
  EXPECT_EQ(engine.get("/rules").status, 200u);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(engine.get("/group/Proxy").status, 200u);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  // A request without the secret is still refused while answers are being altered.
  EXPECT_EQ(engine.client.get(engine.controller, "/rules").status, 401u);
}

// Reloads by turn: refused once then accepted, answered late, and the engine dying mid-way.
TEST(TestEngineController, ReloadsTakeTheirTurns) {
  // The entries are taken in order, one per reload. The test sends the same payload three times,
  // so the different outcomes come from the knobs.
  RunningMihomo engine(
      Json{{"reloads", {{{"reject", "not now"}}, {{"delay_ms", 300}}, {{"crash", true}}}},
           {"crash_exit_code", 7}});
  ASSERT_TRUE(engine.ready) << engine.output();
  const std::string payload =
      Json({{"payload", "proxies:\n  - {name: NEW-1, type: http}\n"}}).dump();
  const HttpReply refused = engine.send(http::verb::put, "/configs", payload);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.json()["message"], "not now");
  // A refused reload must leave the old proxies in place.
  EXPECT_TRUE(engine.get("/proxies").json()["proxies"].contains("HK-01"));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(engine.send(http::verb::put, "/configs", payload).status, 204u);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  EXPECT_TRUE(engine.get("/proxies").json()["proxies"].contains("NEW-1"));
  // The engine dies before it replies, so the client sees a broken connection and no status.
  EXPECT_THROW(engine.send(http::verb::put, "/configs", payload), boost::system::system_error);
  const auto status = engine.process->wait_exit();
  ASSERT_TRUE(status.has_value());
  // The code set by `crash_exit_code` applies to a crash during a reload as well.
  EXPECT_TRUE(status->exited_with(7));
}

// A reload held while its file exists: the engine keeps answering reads from the old
// configuration meanwhile, and applies the new one once the file is gone.
TEST(TestEngineController, AHeldReloadWaitsForItsFileToGo) {
  platform::testing::TempDir gate;
  const auto loading = gate.path() / "loading";
  // The temporary stream is closed at the end of this statement, so the file exists before the
  // engine starts.
  std::ofstream(loading).put('\n');
  RunningMihomo engine(Json{{"reloads", {{{"hold_while_exists", loading.string()}}}}});
  ASSERT_TRUE(engine.ready) << engine.output();
  const std::string payload =
      Json({{"payload", "proxies:\n  - {name: NEW-1, type: http}\n"}}).dump();
  // The PUT does not return until the file is gone, so it needs a thread of its own. The explicit
  // policy matters: a deferred task would not start before get(), and wait_for would not report a
  // time-out.
  auto reload = std::async(std::launch::async,
                           [&] { return engine.send(http::verb::put, "/configs", payload).status; });
  EXPECT_TRUE(engine.get("/proxies").json()["proxies"].contains("HK-01"));
  // Waiting for zero seconds just polls: a time-out means the reload has not been answered yet.
  EXPECT_EQ(reload.wait_for(0s), std::future_status::timeout);
  std::filesystem::remove(loading);
  // Collecting the status waits for the reload to finish, so the proxies read next must be the new
  // ones.
  EXPECT_EQ(reload.get(), 204u);
  EXPECT_TRUE(engine.get("/proxies").json()["proxies"].contains("NEW-1"));
}

}  // namespace
}  // namespace korvalen::test_engine::testing
