/*
 * Checks the DNS diagnosis from its parts up to the whole run: cleaning the domain, reading the
 * core's answer, searching a hosts file and turning two path states into a verdict. The later
 * tests call run_dns_diagnosis, which looks a name up through both the operating system and the
 * core and joins the results. Test engines supply scripted core answers, while private namespaces
 * supply a resolver that fails in a chosen way. The last test covers state shared between runs:
 * the lock that admits one check at a time and the configuration revision that makes a result
 * stale.
 */
#include "diagnostics/dns_diagnosis.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>

#include "../../../../libs/korvalen-platform/tests/support/private_netns.h"
#include "../engine/engine_test_support.h"
#include "diagnosis_test_support.h"
#include "korvalen/platform/unique_fd.h"
#include "korvalen/store/message_language.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DiagnosisApp;
using testing::RunningMihomo;

// The test configuration with the engine's DNS section on (/dns/query answers only then).
std::string dns_config(std::uint16_t controller, std::uint16_t mixed) {
  // The section is appended as a new top-level YAML key, so the base text has to end with a line
  // break.
  return test_engine::testing::mihomo_config(controller, mixed) + "dns:\n  enable: true\n";
}

class DnsDiagnosisTest : public ::testing::Test {
 protected:
  void SetUp() override { store::set_message_language("en"); }
  void TearDown() override { store::set_message_language(""); }
};

TEST_F(DnsDiagnosisTest, NormalisesTheDomainOrRefusesItWithTheFirstRuleItBreaks) {
  const std::string l63(63, 'a');
  // Three labels of 63, three dots and a last label of 61 give 189 + 3 + 61 = 253 characters,
  // exactly the limit. One more letter makes 254 while the last label stays legal at 62, so length
  // is the sole rule broken.
  const std::string d253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'a');
  // A leading "!" marks an expected error. Several inputs break more than one rule and so fix the
  // order of the checks. 250 letters plus two three-byte characters are 252 characters but 256
  // bytes, and the answer is "too long": length is counted in bytes and tested before ASCII. One
  // trailing dot is dropped, so "1.2.3.4." is still seen as an address, while "a.b.." keeps an
  // empty last label.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" A.B. ", "a.b"},
      {"1.2.3", "1.2.3"},
      {"_srv.a-b.test", "_srv.a-b.test"},
      {d253, d253},
      {"   ", "!Enter a domain to inspect"},
      {"1.2.3.4.", "!Enter a domain, not an IP address"},
      {"::1", "!Enter a domain, not an IP address"},
      {d253 + "a", "!Domain is too long (max 253 characters)"},
      {std::string(250, 'a') + "東東", "!Domain is too long (max 253 characters)"},
      {"bücher.test", "!Only ASCII hostnames are supported; enter punycode for IDN"},
      {"a b.test", "!Domain contains unsupported characters"},
      {"a!b.test", "!Domain contains unsupported characters"},
      {"a..b", "!Domain contains an empty label"},
      {".", "!Domain contains an empty label"},
      {"a.b..", "!Domain contains an empty label"},
      {std::string(64, 'a') + ".test", "!Domain label is too long (max 63 characters per label)"},
      {"-a.test", "!Domain labels cannot start or end with a hyphen"},
      {"a-.test", "!Domain labels cannot start or end with a hyphen"},
  };
  for (const auto& [input, expected] : cases) {
    const auto result = normalise_dns_domain(input);
    EXPECT_EQ(result ? *result : "!" + result.error(), expected) << input;
  }
  // A space and a symbol share one English text but have different Chinese ones, so only this
  // language shows that the two cases stay separate.
  store::set_message_language("zh");
  EXPECT_EQ(normalise_dns_domain("a b").error(), "域名包含不支持的字符");
  EXPECT_EQ(normalise_dns_domain("a!b").error(), "域名含不支持的字符");
}

TEST_F(DnsDiagnosisTest, ReadsTheCoresAnswerByStatusTypeAndTtl) {
  const json six_a = {{"name", "six.test"},
                      {"type", "A"},
                      {"rcode", 0},
                      {"answers",
                       {{{"data", "10.0.0.1"}, {"ttl", 300}},
                        {{"data", "10.0.0.1"}, {"ttl", 300}},
                        {{"data", "::1"}, {"ttl", 5}, {"type", "A"}},
                        {{"data", "10.0.0.2"}, {"ttl", 60}},
                        {{"data", "10.0.0.3"}, {"ttl", 120}},
                        {{"data", "10.0.0.4"}, {"ttl", 90}},
                        {{"data", "10.0.0.5"}, {"ttl", 30}},
                        {{"data", "10.0.0.6"}, {"ttl", 600}}}}};
  // The canned body is valid JSON but not an object, and it serves one request. The first query
  // has to use it up before the scripted names can answer, so the order of the queries below
  // matters.
  RunningMihomo engine(
      {{"dns",
        {six_a,
         {{"name", "gone.test"}, {"type", "A"}, {"rcode", 3}, {"answers", json::array()}},
         {{"name", "alias.test"},
          {"type", "A"},
          {"rcode", 0},
          {"answers", {{{"data", "x.test."}, {"ttl", 60}, {"type", "CNAME"}}}}},
         {{"name", "odd.test"}, {"type", "A"}, {"rcode", 1}},
         {{"name", "broken.test"}, {"type", "A"}, {"status", 500}, {"message", "boom"}}}},
       {"answers", {{{"path", "/dns/query"}, {"body", "[1]"}, {"times", 1}}}}},
      true, dns_config);
  ASSERT_TRUE(engine.ready);
  const ControllerEndpoint endpoint{engine.controller, test_engine::testing::kSecret};
  const auto query = [&](const std::string& name) {
    return query_core_dns_at(endpoint, name, "A");
  };

  const DnsPathResult unrecognised = query("six.test");  // the canned answer goes first
  EXPECT_EQ(unrecognised.state, "error");
  EXPECT_EQ(unrecognised.note, "Core returned an unrecognized DNS response");

  const DnsPathResult six = query("six.test");
  EXPECT_EQ(six.state, "ok");
  EXPECT_EQ(six.rcode, 0);
  EXPECT_EQ(six.answers,
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}));
  EXPECT_EQ(six.ttl, 5u);  // from the IPv6 text whose type says A
  EXPECT_EQ(six.note, std::nullopt);

  const DnsPathResult gone = query("gone.test");
  EXPECT_EQ(gone.state, "nxdomain");
  EXPECT_EQ(gone.rcode, 3);
  EXPECT_TRUE(gone.answers.empty());
  EXPECT_EQ(gone.note, std::nullopt);

  // RCODE 0 is not enough for "ok": the one record is a CNAME, so neither its data nor its TTL of
  // 60 is taken over.
  const DnsPathResult alias = query("alias.test");
  EXPECT_EQ(alias.state, "no_record");
  EXPECT_EQ(alias.note, "Core returned RCODE 0 without any A answer");
  EXPECT_EQ(alias.ttl, std::nullopt);

  // For this failure the code appears in the note only; the rcode field stays empty.
  const DnsPathResult odd = query("odd.test");
  EXPECT_EQ(odd.state, "error");
  EXPECT_EQ(odd.rcode, std::nullopt);
  EXPECT_EQ(odd.note, "Core returned RCODE 1");

  // HTTP status 500 from the controller is a failed query, unlike the DNS failure codes above,
  // which arrive inside a successful reply.
  const DnsPathResult broken = query("broken.test");
  EXPECT_EQ(broken.state, "error");
  // The engine's reason follows our text.
  EXPECT_EQ(broken.note, "DNS query failed: controller request failed: boom");
}

TEST_F(DnsDiagnosisTest, CapsTheCoresAnswerAtTwoHundredFiftySixKibibytes) {
  const std::string body = R"({"Status":3})";
  // 262144 is 256 * 1024, the largest body accepted, and 262145 is one byte over. The first entry
  // serves a single request, so the second query gets the larger body. Both carry the same short
  // answer plus padding; reading "nxdomain" from the first shows that a body at the limit is still
  // parsed.
  const json knobs = {
      {"answers",
       {{{"path", "/dns/query"}, {"body", body}, {"pad_to_bytes", 262144}, {"times", 1}},
        {{"path", "/dns/query"}, {"body", body}, {"pad_to_bytes", 262145}}}}};
  RunningMihomo engine(knobs, true, dns_config);
  ASSERT_TRUE(engine.ready);
  const ControllerEndpoint endpoint{engine.controller, test_engine::testing::kSecret};
  EXPECT_EQ(query_core_dns_at(endpoint, "a.test", "A").state, "nxdomain");
  const DnsPathResult large = query_core_dns_at(endpoint, "a.test", "A");
  EXPECT_EQ(large.state, "error");
  EXPECT_EQ(large.note, "DNS query response too large");
}

TEST_F(DnsDiagnosisTest, FindsTheDomainInTheHostsFile) {
  testing::TempDir dir;
  const auto hosts = dir.path() / "hosts";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // lookup opens the file. Matching ignores case (A.B is found as a.b) and text after "#". The
  // first field of a line is not a name, so localhost is not found, and "c.d." with its dot does
  // not match c.d.
  std::ofstream(hosts)
      << "localhost a.b\n127.0.0.1   A.B  # comment\r\n::1 c.d. e.f\n# 1.1.1.1 g.h\n";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.b", true}, {"e.f", true}, {"c.d", false}, {"g.h", false}, {"localhost", false}};
  for (const auto& [domain, found] : cases)
    EXPECT_EQ(lookup_hosts_override(domain, hosts), found) << domain;
  std::ofstream(dir.path() / "big") << std::string(1048577, '#');
  EXPECT_FALSE(lookup_hosts_override("a.b", dir.path() / "big"));
  // A file that cannot be read counts as having no override and is not reported as an error.
  EXPECT_FALSE(lookup_hosts_override("a.b", dir.path() / "missing"));
}

TEST_F(DnsDiagnosisTest, VerdictComparesThePaths) {
  // Each case is the system state, the core state and the verdict. An unavailable core decides
  // first, whatever the system says. After that only "ok" counts as success, so nxdomain on one
  // side weighs the same as an error or a timeout.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"ok", "unavailable", "kernel_unavailable"},
      {"unavailable", "unavailable", "kernel_unavailable"},
      {"ok", "ok", "both_ok"},
      {"ok", "nxdomain", "system_only"},
      {"unavailable", "ok", "kernel_only"},
      {"error", "timeout", "both_fail"}};
  for (const auto& [system, kernel, verdict] : cases) {
    EXPECT_EQ(dns_verdict(system, kernel), verdict) << system << "/" << kernel;
  }
}

TEST_F(DnsDiagnosisTest, WithTheCoreStoppedRecordsOnlyTheSystemLookup) {
  DiagnosisApp app;
  // Both arguments are cleaned before use: the domain is trimmed, lowered and loses its final dot,
  // and " a " becomes the record type A.
  const auto result = run_dns_diagnosis(*app.state, " LOCALHOST. ", " a ");
  ASSERT_TRUE(result) << result.error();
  const json answer = dns_diagnosis_json(*result);
  EXPECT_EQ(answer["domain"], "localhost");
  EXPECT_EQ(answer["record_type"], "A");
  EXPECT_EQ(answer["core_running"], false);
  EXPECT_EQ(answer["core_version"], nullptr);
  EXPECT_EQ(answer["system"]["state"], "ok");
  EXPECT_EQ(answer["system"]["answers"], json::array({"127.0.0.1"}));
  EXPECT_EQ(answer["kernel"],
            json::parse(R"({"state":"unavailable","ms":0,"rcode":null,"answers":[],
      "ttl":null,"note":"Core is not running; recorded only the OS lookup"})"));
  EXPECT_EQ(answer["verdict"], "kernel_unavailable");
  EXPECT_EQ(answer["unknown_fields"], json::parse(R"(["upstream","cache","kernel_time"])"));
  // The record type is checked before any lookup, so a.test is never asked for.
  EXPECT_EQ(run_dns_diagnosis(*app.state, "a.test", "MX").error(),
            "Only A or AAAA records are supported");
  // The request itself is valid; the flag alone makes the run refuse. It is set last because
  // nothing in this test clears it.
  app.state->change_in_progress = true;
  EXPECT_EQ(run_dns_diagnosis(*app.state, "a.test", "A").error(),
            "Configuration is changing; try again shortly");
}

// The system resolver of this process pointed at 127.0.0.1 of a network namespace of its own
// (nothing leaves it), through a resolv.conf bound over the system's in a mount namespace of
// its own. None when set up; else why not, for GTEST_SKIP.
std::optional<std::string> private_resolver(const fs::path& resolv_conf) {
  // Nothing here undoes the namespaces: the calling thread, and threads it starts later, stay in
  // them after the test ends.
  if (::geteuid() != 0) return std::string("private namespaces need root");
  if (auto refused = platform::testing::enter_private_network_namespace()) return refused;
  // The file has to exist before it can be bound over the system's. One attempt of one second
  // bounds how long an unanswered question can take.
  testing::write_file(resolv_conf, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  // The order matters: first a mount namespace of its own, then private propagation for the whole
  // tree, then the bind. Without the middle step a shared mount could pass the new resolv.conf on
  // to the rest of the system. The chain stops at the first failure, so errno belongs to the call
  // that failed.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("cannot bind a resolv.conf of its own: ") + std::strerror(errno);
  }
  return std::nullopt;
}

// A resolver error that came back at once says the lookup failed; only one that waited for a
// server that never answered says it timed out.
TEST_F(DnsDiagnosisTest, AResolverFailureSaysFailedUnlessItRanOutOfTime) {
  testing::TempDir dir;
  if (auto refused = private_resolver(dir.path() / "resolv.conf")) GTEST_SKIP() << *refused;
  DiagnosisApp app;
  // Both failures carry the same resolver error, EAI_AGAIN, so only the time spent can tell them
  // apart.
  const std::string reason =
      ": Temporary failure in name resolution (gai error " + std::to_string(EAI_AGAIN) + ")";
  // ASSERT macros need a function returning void, hence the EXPECT followed by an early return.
  // The result is a copy and outlives the local answer.
  const auto system_path = [&] {
    auto checked = run_dns_diagnosis(*app.state, "korvalen-check.test", "A");
    EXPECT_TRUE(checked) << checked.error();
    if (!checked) return json();
    const json answer = dns_diagnosis_json(*checked);
    return answer["system"];
  };

  // Nothing listens on port 53: the resolver is refused at once.
  const json refused = system_path();
  EXPECT_EQ(refused["state"], "error");
  EXPECT_EQ(refused["note"], "System lookup failed" + reason) << refused.dump();
  EXPECT_LT(refused["ms"].get<std::uint64_t>(), 1000u);

  // A server that takes the question and never answers: the resolver's own second runs out.
  platform::UniqueFd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding is enough: questions queue on the socket and nobody reads them, whereas a closed port
  // would refuse them at once. The descriptor stays open until the test ends.
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const json waited = system_path();
  EXPECT_EQ(waited["state"], "error");
  EXPECT_EQ(waited["note"], "System resolver timed out" + reason) << waited.dump();
  EXPECT_GE(waited["ms"].get<std::uint64_t>(), 1000u);
  std::cout << "[ measured ] refused: " << refused["ms"] << " ms, unanswered: " << waited["ms"]
            << " ms\n";
}

TEST_F(DnsDiagnosisTest, RunsOneCheckAtATimeAndDiscardsAResultAChangeOvertook) {
  // The 1500 ms delay keeps the first check inside its query long enough for the probes and the
  // revision change below.
  RunningMihomo engine({{"dns",
                         {{{"name", "slow.test"},
                           {"type", "A"},
                           {"rcode", 0},
                           {"answers", {{{"data", "10.1.1.1"}, {"ttl", 9}}}},
                           {"delay_ms", 1500}}}},
                        {"version", "v1.19.2"}},
                       true, dns_config);
  ASSERT_TRUE(engine.ready);
  DiagnosisApp app(testing::manager_reporting(engine, CoreState::Phase::Running));
  // An empty domain is refused right after the check lock is taken, so it probes the lock
  // without running a check; a first check that lost the race to a probe is started again.
  const auto probe_refused = [&] {
    const auto probe = run_dns_diagnosis(*app.state, "", "A");
    return !probe && probe.error() == "DNS check is still running; try again shortly";
  };
  // A future from std::async waits for its task when destroyed. Declared after the app, it goes
  // first, so a failed assertion cannot leave the task using a dead state.
  std::future<Result<DnsDiagnosis, std::string>> first;
  ASSERT_TRUE(testing::eventually(
      [&] {
        // A first check that met a probe holding the lock ends at once with a refusal and is ready
        // here, so it is launched again. One still waiting on the engine is left alone.
        if (!first.valid() ||
            first.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
          first = std::async(std::launch::async,
                             [&] { return run_dns_diagnosis(*app.state, "slow.test", "A"); });
        }
        return probe_refused();
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(run_dns_diagnosis(*app.state, "localhost", "A").error(),
            "DNS check is still running; try again shortly");
  // The slow query is still open when the revision moves, so its answer belongs to an older
  // configuration and must not be shown.
  ++app.state->config_revision;
  const auto discarded = first.get();
  ASSERT_FALSE(discarded);
  EXPECT_EQ(discarded.error(), "Configuration or core changed; result discarded");

  // The same question with no change in between is kept, which also shows that the discarded run
  // released the lock.
  const auto kept = run_dns_diagnosis(*app.state, "slow.test", "A");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->kernel.answers, std::vector<std::string>{"10.1.1.1"});
  EXPECT_EQ(kept->core_version, "v1.19.2");
  // The pid is the one manager_reporting writes into the record, not that of the test engine's
  // process.
  EXPECT_EQ(kept->core_pid, 4242u);
}

}  // namespace
}  // namespace korvalen::desktop
